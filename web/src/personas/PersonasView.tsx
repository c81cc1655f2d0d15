// The sidebar's personas view: the personas Ostrel keeps, filtered by the sidebar's
// search, each opening its screen, with a menu to open or delete it.
import { useEffect, useRef, useState } from "react";

import { useRoot } from "../store";
import type { PersonaSummary } from "./decode";
import { displayNameOf, foldForSearch, personaStyle } from "./identity";
import { listPersonas, openNewPersona, openPersonaDeletion, openPersonaScreen } from "./service";
import { Icon } from "../icons";
import { t } from "../texts";

export function personaMatches(persona: PersonaSummary, query: string): boolean {
  const wanted = foldForSearch(query.trim());
  if (wanted === "") return true;
  return [persona.name ?? "", persona.id, persona.description ?? ""].some((text) => foldForSearch(text).includes(wanted));
}

// How many listed personas the search leaves.
export function usePersonaMatches(query: string): number {
  return useRoot((state) => state.personas.list.personas.filter((persona) => personaMatches(persona, query)).length);
}

function PersonaRow({ persona, open }: { persona: PersonaSummary; open: boolean }) {
  const image = useRoot((state) => state.personas.images[persona.id] ?? null);
  const [menu, setMenu] = useState(false);
  const rowRef = useRef<HTMLLIElement>(null);
  const name = displayNameOf(persona);
  useEffect(() => {
    if (!menu) return;
    const onDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || rowRef.current?.contains(event.target) !== true) setMenu(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMenu(false);
    };
    window.addEventListener("pointerdown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [menu]);
  return (
    <li ref={rowRef} className="persona-row" style={personaStyle(persona.id)} aria-current={open ? "true" : undefined}>
      <button
        type="button"
        className="persona-open"
        title={persona.description ?? name}
        data-testid={`persona-row-${persona.id}`}
        onClick={() => void openPersonaScreen(persona.id)}
      >
        <span className="persona-mark">{image !== null ? <img src={image} alt="" /> : <Icon name="diamondOutline" size="1em" />}</span>
        <span className="persona-text">
          <strong>{name}</strong>
          {persona.description !== null && <small>{persona.description}</small>}
        </span>
      </button>
      <button
        type="button"
        className="persona-more"
        aria-label={t("More for {name}", { name: name })}
        title={t("More")}
        aria-expanded={menu}
        onClick={() => {
          setMenu((value) => !value);
        }}
      >
        <Icon name="more" />
      </button>
      {menu && (
        <div className="persona-menu" role="menu">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(false);
              void openPersonaScreen(persona.id);
            }}
          >
            {t("Open")}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(false);
              openPersonaDeletion(persona.id);
            }}
          >
            {t("Delete persona…")}
          </button>
        </div>
      )}
    </li>
  );
}

export function PersonasView() {
  const list = useRoot((state) => state.personas.list);
  const notice = useRoot((state) => state.personas.notice);
  const query = useRoot((state) => state.journeys.query);
  const openId = useRoot((state) => state.personas.screen?.id ?? null);
  const shown = list.personas.filter((persona) => personaMatches(persona, query));
  return (
    <section className="personas-view" aria-label={t("Personas")} data-testid="personas-view">
      <div className="persona-tools" role="group" aria-label={t("Persona tools")}>
        <button type="button" aria-label={t("New persona")} title={t("New persona")} onClick={openNewPersona}>
          <Icon name="plus" />{" "}{t("New persona")}
        </button>
      </div>
      {notice !== null && (
        <p className="personas-notice" role="status">
          {notice}
        </p>
      )}
      {list.state === "loading" && <p role="status">{t("Reading the personas from Ostrel…")}</p>}
      {list.state === "error" && (
        <p role="alert">
          {list.message}{" "}
          <button type="button" onClick={() => void listPersonas()}>
            {t("Try again")}
          </button>
        </p>
      )}
      {list.state === "ready" && list.personas.length === 0 && <p>{t("Ostrel keeps no personas yet.")}</p>}
      {list.personas.length > 0 && shown.length === 0 && query.trim() !== "" && (
        <p>{t("No persona matches “{value}”.", { value: query.trim() })}</p>
      )}
      <ul className="persona-list">
        {shown.map((persona) => (
          <PersonaRow key={persona.id} persona={persona} open={persona.id === openId} />
        ))}
      </ul>
    </section>
  );
}

// The person at the top right of the workspace: the avatar or the initial, and a popover
// with the name.
import { useEffect, useRef, useState } from "react";

import { usePerson } from "./hooks";
import { t } from "../texts";

export function PersonButton() {
  const { name, initial, avatar } = usePerson();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || ref.current?.contains(event.target) !== true) setOpen(false);
    };
    window.addEventListener("pointerdown", onDown);
    return () => {
      window.removeEventListener("pointerdown", onDown);
    };
  }, [open]);
  return (
    <div className="person" ref={ref}>
      <button
        type="button"
        className="person-button"
        aria-label={name}
        title={name}
        aria-expanded={open}
        data-testid="person-button"
        onClick={() => {
          setOpen((value) => !value);
        }}
      >
        {avatar !== null ? <img src={avatar} alt="" /> : <span aria-hidden="true">{initial}</span>}
      </button>
      {open && (
        <div className="person-popover" role="dialog" aria-label={t("Current person")}>
          <strong>{name}</strong>
        </div>
      )}
    </div>
  );
}

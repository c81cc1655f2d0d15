// The right-hand side of the main window: the active Journey's header (its mark, name and
// status, and the folder its agent works in), the switchers of what it shows, and the
// surface chosen: the Conversation, the Agentic Field, and the surfaces other areas add.
import { useEffect, type ReactNode } from "react";

import { errorText, invoke } from "../bridge";
import {
  JourneyAppearanceMark,
  registryIndex,
  setActionMessage,
  StatusBadge,
  statusWords,
  useStatusOf,
} from "../journeys";
import type { OperationalSurface } from "../preferences";
import { useRoot } from "../store";
import { AgenticField } from "./AgenticField";
import { MemoryPanel } from "./MemoryPanel";
import { shownPath } from "./paths";
import { ALTITUDES, availableSurfaces, enabledAltitudes, setDrawnSurfaces, setSurface, shownSurface, SURFACES } from "./surfaces";
import { shownText, t } from "../texts";
import { Icon } from "../icons";

// The surfaces the frame draws, each its view. The Conversation is always there.
export type SurfaceViews = { chat: ReactNode } & Partial<Record<Exclude<OperationalSurface, "chat" | "artifacts">, ReactNode>>;

async function openWorkspaceFolder(journeyId: string): Promise<void> {
  setActionMessage(journeyId, null);
  try {
    await invoke("open_journey_workspace", { journeyId });
  } catch (failure) {
    setActionMessage(journeyId, errorText(failure));
  }
}

// "Working in" and the folder the Journey's agent works in, as the back end resolves it.
export function WorkingInLine({ journeyId }: { journeyId: string }) {
  const preview = useRoot((state) => state.journeys.workspaces[journeyId]);
  const home = useRoot((state) => state.frame.homeFolder);
  if (preview === undefined) return null;
  const shown = shownPath(preview.path, home);
  const open = t("Open {shown} in the file manager", { shown });
  return (
    <p className="working-in" data-testid="working-in">
      {t("Working in")}{" "}
      <button
        type="button"
        title={preview.note === null ? open : `${shownText(preview.note)}\n${open}`}
        onClick={() => void openWorkspaceFolder(journeyId)}
      >
        {shown}
      </button>
      {preview.note !== null && <span>{" "}{t("· this Journey's folder is unavailable")}</span>}
    </p>
  );
}

function Header({ journeyId, person }: { journeyId: string; person: ReactNode }) {
  const journey = useRoot((state) => registryIndex(state.frame.registry).byId.get(journeyId)?.journey);
  const appearance = useRoot((state) => state.preferences.journeyAppearanceById[journeyId]);
  const image = useRoot((state) => state.journeys.images[journeyId]);
  const statusOf = useStatusOf();
  const status = statusOf(journeyId);
  const name = journey?.name ?? journeyId;
  return (
    <header className="workspace-header" data-testid="workspace-header">
      <JourneyAppearanceMark id={journeyId} appearance={appearance} image={image} tree={false} />
      <h1>{name}</h1>
      <StatusBadge name={name} status={status} />
      <span className="status-label">{t(statusWords[status].header)}</span>
      <WorkingInLine journeyId={journeyId} />
      {person}
    </header>
  );
}

function Switchers({ views, held }: { views: readonly OperationalSurface[]; held: boolean }) {
  const extensions = useRoot((state) => state.preferences.extensions);
  const surface = useRoot(shownSurface);
  const altitude = useRoot((state) => state.workspace.altitude);
  // Off while the Journey's agent context is being reset, and while the frame holds it.
  const resetting = useRoot((state) => state.journeys.resetRunning);
  const disabled = resetting || held;
  const altitudes = enabledAltitudes();
  const surfaces = availableSurfaces(extensions, views);
  return (
    <>
      {altitudes.length > 1 && (
        <div role="tablist" aria-label={t("Journey altitude")} className="altitude-switcher">
          {ALTITUDES.filter((entry) => altitudes.includes(entry.id)).map((entry) => (
            <button key={entry.id} type="button" role="tab" aria-selected={altitude === entry.id} disabled={disabled}>
              <Icon name={entry.icon} size="1em" /> {t(entry.label)}
            </button>
          ))}
        </div>
      )}
      {altitude === "operational" && surfaces.length > 1 && (
        <div role="tablist" aria-label={t("Operational workspace")} className="surface-switcher">
          {SURFACES.filter((entry) => surfaces.includes(entry.id)).map((entry) => (
            <button
              key={entry.id}
              type="button"
              role="tab"
              aria-selected={surface === entry.id}
              disabled={disabled}
              onClick={() => {
                setSurface(entry.id);
              }}
            >
              <Icon name={entry.icon} size="1em" /> {t(entry.label)}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

// `person` is the button of the person at the top right of the workspace.
// `switchersHeld`: the frame keeps the switchers waiting (while the Journey's projections
// are read).
export function JourneyWorkspace({ surfaces, person, switchersHeld }: { surfaces: SurfaceViews; person: ReactNode; switchersHeld: boolean }) {
  const journeyId = useRoot((state) => state.frame.activeJourneyId);
  const surface = useRoot(shownSurface);
  const views: OperationalSurface[] = ["chat", "artifacts", ...(Object.keys(surfaces) as OperationalSurface[]).filter((id) => id !== "chat")];
  const key = views.join(",");
  useEffect(() => {
    setDrawnSurfaces(key.split(",") as OperationalSurface[]);
  }, [key]);
  if (journeyId === null) {
    return (
      <>
        <header className="workspace-header">{person}</header>
        {surfaces.chat}
      </>
    );
  }
  return (
    <>
      <Header journeyId={journeyId} person={person} />
      <Switchers views={views} held={switchersHeld} />
      {surface === "artifacts" ? (
        <AgenticField journeyId={journeyId} />
      ) : surface === "chat" ? (
        <>
          <MemoryPanel />
          {surfaces.chat}
        </>
      ) : (
        (surfaces[surface] ?? surfaces.chat)
      )}
    </>
  );
}

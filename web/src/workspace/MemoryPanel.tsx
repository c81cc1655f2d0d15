// The Journey memory panel, at the top of the conversation stream: what the companion
// remembers for the Journey, grouped by kind, newest first.
import { useMemo } from "react";

import { registryIndex } from "../journeys";
import { useRoot } from "../store";
import {
  closeMemoryPanel,
  countPhrase,
  cutContent,
  dateText,
  destinationOf,
  groupMemories,
  loadMemories,
  openDestination,
  openMemoryPanel,
  summaryOf,
  toggleWholeText,
} from "./memory";
import type { JourneyMemory } from "./state";
import { showConversation } from "./surfaces";
import { shownText, t } from "../texts";

// The Journey conversation menu's item that opens and closes the panel.
export function MemoryMenuItem() {
  const open = useRoot((state) => state.workspace.memory.open);
  return (
    <button
      type="button"
      role="menuitem"
      data-testid="view-journey-memory"
      onClick={() => {
        if (open) closeMemoryPanel();
        else openMemoryPanel();
      }}
    >
      {t("View Journey Memory…")}
    </button>
  );
}

function MemoryItem({ journeyId, memory, showKind }: { journeyId: string; memory: JourneyMemory; showKind: boolean }) {
  const whole = useRoot((state) => state.workspace.memory.expanded.includes(memory.id));
  // Read with the lists so a new catalog entry is found.
  useRoot((state) => state.journeys.lists[journeyId]);
  const cut = cutContent(memory.content);
  const destination = destinationOf(journeyId, memory);
  return (
    <li className="memory" data-testid="memory">
      <h5>{memory.title}</h5>
      <p className="memory-content">{whole ? memory.content.trim() : cut.text}</p>
      <p className="memory-line">
        <span>{dateText(memory.createdAt)}</span>
        {showKind && memory.memoryType !== "" && <span className="memory-tag">{memory.memoryType}</span>}
        {memory.persona !== null && <span className="memory-tag">{memory.persona}</span>}
        {cut.cut && (
          <button
            type="button"
            onClick={() => {
              toggleWholeText(memory.id);
            }}
          >
            {whole ? t("Less") : t("Whole text")}
          </button>
        )}
        {destination !== null && (
          <button
            type="button"
            onClick={() => {
              openDestination(journeyId, destination, showConversation);
            }}
          >
            {t("Open the conversation")}
          </button>
        )}
      </p>
    </li>
  );
}

export function MemoryPanel() {
  const panel = useRoot((state) => state.workspace.memory);
  const journeyId = useRoot((state) => state.frame.activeJourneyId);
  const name = useRoot((state) =>
    journeyId === null ? null : (registryIndex(state.frame.registry).byId.get(journeyId)?.journey.name ?? journeyId),
  );
  const list = panel.journeyId === journeyId ? panel.list : null;
  const groups = useMemo(() => (list === null ? [] : groupMemories(list.memories)), [list]);
  if (!panel.open || journeyId === null) return null;
  // The list belongs to one Journey and reads as loading for any other.
  const status = panel.journeyId === journeyId ? panel.status : "loading";
  const summary = status === "loading" ? t("Reading what Ostrel kept…") : status === "failed" ? t("Could not be read") : summaryOf(groups);
  return (
    <section className="memory-panel" aria-label={t("Memory of {name}", { name: name ?? journeyId })} data-testid="memory-panel">
      <header>
        <h4>{t("Journey memory")}</h4>
        <p data-testid="memory-summary">{summary}</p>
        <button type="button" aria-label={t("Close Journey memory")} title={t("Close")} onClick={closeMemoryPanel}>
          ×
        </button>
      </header>
      {status === "failed" && (
        <div role="alert">
          <p>{panel.error === null ? t("Ostrel did not answer.") : shownText(panel.error)}</p>
          <button type="button" onClick={() => void loadMemories(journeyId)}>
            {t("Try again")}
          </button>
        </div>
      )}
      {status === "ready" && groups.length === 0 && (
        <p>{t("Ostrel has kept nothing from this Journey yet. It learns from Conversations after they rest.")}</p>
      )}
      {status === "ready" &&
        groups.map((group) => (
          <section
            key={group.kind.label}
            className="memory-group"
            aria-label={t("{label}, {count}", { label: t(group.kind.label), count: group.memories.length })}
          >
            <h5 className="memory-group-head">
              {t(group.kind.label)} <small>{t(group.kind.hint)}</small>
            </h5>
            <ul aria-label={countPhrase(group)}>
              {group.memories.map((memory) => (
                <MemoryItem key={memory.id} journeyId={journeyId} memory={memory} showKind={group.kind.kind === null} />
              ))}
            </ul>
          </section>
        ))}
      {status === "ready" && (
        <footer>
          {list?.truncated === true
            ? t(
                "The newest are shown; the counts above include the rest. Read from the Ostrel home. These are the memories Ostrel hands to the agent when a turn in this Journey calls for them.",
              )
            : t(
                "Read from the Ostrel home. These are the memories Ostrel hands to the agent when a turn in this Journey calls for them.",
              )}
        </footer>
      )}
    </section>
  );
}

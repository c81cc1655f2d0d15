// The Journey's briefing in the Agentic Field: what the check found, the level the Journey
// is at, and the briefing itself, with its editor.
import { checkLines, shownBody } from "../briefing";
import { registryIndex } from "../journeys";
import { useRoot } from "../store";
import { closeEditor, editText, openEditor, readinessOf, saveEditor } from "./briefings";
import { Markdown } from "./Markdown";
import { shownText, t } from "../texts";

function levelLine(level: "not_ready" | "ready_to_talk" | "complete"): string {
  if (level === "complete") return t("Level: complete.");
  return level === "not_ready" ? t("Level: not ready to talk yet.") : t("Level: ready to talk.");
}

function BriefingEditorView({ journeyId }: { journeyId: string }) {
  const editor = useRoot((state) => (state.workspace.editor?.journeyId === journeyId ? state.workspace.editor : null));
  if (editor === null) return null;
  return (
    <form
      className="briefing-editor"
      aria-label={t("Edit the Journey Briefing")}
      onSubmit={(event) => {
        event.preventDefault();
        void saveEditor();
      }}
    >
      {editor.error !== null && (
        <p role="alert" data-testid="briefing-editor-error">
          {t("{error} Your text is still here.", { error: editor.error })}
        </p>
      )}
      {editor.changes !== null && (
        <section className="briefing-changes" aria-label={t("What changed in the briefing")} data-testid="briefing-changes">
          {editor.changes.length === 0 ? (
            <p>{t("Its text is the same as when you began: it was only saved again meanwhile.")}</p>
          ) : (
            <>
              <p>{t("Meanwhile the briefing changed in Ostrel. The lines marked + are new in it, those marked − are gone from it. Saving writes your text over it.")}</p>
              <ul>
                {editor.changes.map((change, at) => (
                  <li key={at} className={`briefing-change-${change.kind}`}>
                    <span aria-hidden="true">{change.kind === "added" ? "+ " : "− "}</span>
                    <span className="visually-hidden">{change.kind === "added" ? t("Added: ") : t("Removed: ")}</span>
                    {change.text === "" ? t("(an empty line)") : change.text}
                  </li>
                ))}
              </ul>
            </>
          )}
        </section>
      )}
      <textarea
        aria-label={t("Briefing text")}
        value={editor.text}
        disabled={editor.saving}
        onChange={(event) => {
          editText(event.target.value);
        }}
      />
      <div className="briefing-editor-actions">
        <button type="submit" disabled={editor.saving || editor.text.trim() === ""}>
          {editor.saving ? t("Saving…") : t("Save the briefing")}
        </button>
        <button type="button" disabled={editor.saving} onClick={closeEditor}>
          {t("Cancel")}
        </button>
      </div>
    </form>
  );
}

export function BriefingView({ journeyId }: { journeyId: string }) {
  const read = useRoot((state) => state.workspace.briefings[journeyId]);
  const reading = useRoot((state) => readinessOf(state, journeyId));
  const editing = useRoot((state) => state.workspace.editor?.journeyId === journeyId);
  const known = useRoot((state) => registryIndex(state.frame.registry).byId.has(journeyId));
  const briefing = read?.briefing ?? null;
  const ready = read?.status === "ready" && briefing !== null;
  const body = ready ? shownBody(briefing.content) : "";
  return (
    <section className="briefing-view" aria-label={t("Journey Briefing")} data-testid="briefing-view">
      <h2>{t("Journey Briefing")}</h2>
      {ready && briefing.content.trim() !== "" && known && reading !== null && (
        <section className="briefing-check" aria-label={t("What the check found")} data-testid="briefing-check">
          {checkLines(reading.check).map((line) => (
            <p key={line}>{line}</p>
          ))}
          {reading.briefing.hasWorkingAgreement && <p data-testid="briefing-level">{levelLine(reading.readiness.level)}</p>}
        </section>
      )}
      {ready && !editing && (
        <button
          type="button"
          onClick={() => {
            openEditor(journeyId);
          }}
        >
          {t("Edit the briefing")}
        </button>
      )}
      <BriefingEditorView journeyId={journeyId} />
      {read === undefined || read.status === "loading" ? (
        <p>{t("Reading the briefing from Ostrel…")}</p>
      ) : read.status === "failed" ? (
        <p role="alert">
          {read.error === null
            ? t("Ostrel could not give this briefing. Use Reload to try again.")
            : t("Ostrel could not give this briefing. {error}", { error: shownText(read.error) })}
        </p>
      ) : body === "" ? (
        <p>{t("This Journey records no briefing text yet.")}</p>
      ) : (
        !editing && <Markdown text={body} />
      )}
    </section>
  );
}

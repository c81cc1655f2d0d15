// The Agent Canvas surface: the drawing the Journey's agent keeps in "canvas.md", rendered
// as elements and text, or why there is none; and the two requests it writes into the
// Conversation's composer for the person to send.
import { useEffect, type ReactNode } from "react";

import { languageNames, storedJourneyLanguage } from "../briefing";
import { focusComposer, putComposerText } from "../composer";
import { registryIndex } from "../journeys";
import { rootStore, useRoot } from "../store";
import { Markdown, showConversation } from "../workspace";
import { leaveCanvas, readCanvas, useCanvas, type CanvasReading } from "./canvas";
import { redrawRequest, teachRequest, type RequestInputs } from "./requests";
import "./canvas.css";
import { currentLanguage, t, tNodes, type SimpleKey } from "../texts";
import { Icon } from "../icons";

const unavailableHeadings: Readonly<Record<string, SimpleKey>> = {
  symlink: "The canvas file is a symbolic link",
  oversized: "The canvas file is larger than this app will render",
  invalid_utf8: "The canvas file is not valid UTF-8 text",
  unsupported_type: "The canvas path is not a readable text document",
  unreadable: "The canvas file could not be opened",
};

function requestInputs(journeyId: string): RequestInputs {
  const journey = registryIndex().byId.get(journeyId)?.journey;
  const language = storedJourneyLanguage(journeyId);
  return {
    name: journey?.name ?? journeyId,
    description: journey?.description ?? "",
    language,
    languageName: language === null ? null : languageNames[language],
  };
}

// Writes the request into the composer of the active Journey's conversation, and shows it.
export function composeRequest(journeyId: string, text: string): void {
  const selection = rootStore.get().journeys.selection;
  const conversationId = selection?.journeyId === journeyId && selection.kind === "desktop_conversation" ? selection.conversationId : undefined;
  putComposerText(journeyId, text, conversationId === undefined ? {} : { conversationId });
  showConversation();
  // The composer is drawn with the Conversation; it takes the focus once it is there.
  window.requestAnimationFrame(() => {
    focusComposer();
  });
}

const COMPOSER_NOTE: SimpleKey = "The request is written into the Conversation composer. Nothing is sent until you decide.";

function TeachButton({ journeyId }: { journeyId: string }) {
  return (
    <button
      type="button"
      onClick={() => {
        composeRequest(journeyId, teachRequest(requestInputs(journeyId)));
      }}
    >
      {t("Teach the agent to draw on the canvas")}
    </button>
  );
}

function Drawn({ journeyId, reading, reloading }: { journeyId: string; reading: Extract<CanvasReading, { status: "drawn" }>; reloading: boolean }) {
  const drawnAt = reading.modifiedAt === undefined ? null : new Date(reading.modifiedAt);
  return (
    <>
      <header className="canvas-header">
        <span data-testid="canvas-drawn-at">{drawnAt === null ? t("Drawn at an unknown time") : t("Drawn {time}", { time: drawnAt.toLocaleString(currentLanguage()) })}</span>
        {reloading && <span className="canvas-reloading">{t("Re-reading the canvas…")}</span>}
        <button type="button" aria-label={t("Reload the canvas")} title={t("Reload the canvas")} disabled={reloading} onClick={() => void readCanvas(journeyId)}>
          <Icon name="refresh" />
        </button>
      </header>
      <article className="canvas-drawing" data-testid="canvas-drawing">
        <Markdown text={reading.content} />
      </article>
      {!reading.instructionsPresent && (
        <section className="canvas-note" aria-label={t("This canvas has no standing instructions")}>
          <h3>{t("This canvas has no standing instructions")}</h3>
          <p>
            {tNodes(
              "Without {file} the agent has nothing durable to follow, so the next session will not know what to redraw or when.",
              { file: <code>{reading.instructionsRelativePath}</code> },
            )}
          </p>
        </section>
      )}
      <div className="canvas-actions">
        <button
          type="button"
          onClick={() => {
            composeRequest(journeyId, redrawRequest(requestInputs(journeyId)));
          }}
        >
          {t("Ask the agent to redraw the canvas")}
        </button>
        {!reading.instructionsPresent && <TeachButton journeyId={journeyId} />}
      </div>
      <p className="canvas-composer-note">{t(COMPOSER_NOTE)}</p>
    </>
  );
}

function Shown({ journeyId, reading, reloading }: { journeyId: string; reading: CanvasReading; reloading: boolean }): ReactNode {
  if (reading.status === "drawn") return <Drawn journeyId={journeyId} reading={reading} reloading={reloading} />;
  if (reading.status === "unavailable") {
    return (
      <section className="canvas-empty">
        <h2>{t(unavailableHeadings[reading.reason] ?? "The canvas cannot be shown")}</h2>
        <p>
          {tNodes(
            "Nothing is rendered in its place, because a substitute written by this app would not be the drawing this Journey keeps. The file is {file}.",
            { file: <code>{reading.relativePath}</code> },
          )}
        </p>
      </section>
    );
  }
  return (
    <section className="canvas-empty">
      <h2>{t("This Journey's agent has not drawn a canvas")}</h2>
      <p>
        {tNodes(
          "The canvas is the agent's drawing area: a durable view of what is happening in this Journey, kept in a file named {file} at the Journey root. This app renders whatever is there and decides nothing about its shape.",
          { file: <code>{reading.relativePath}</code> },
        )}
      </p>
      <p>
        {tNodes(
          "The request below asks this Journey's agent what belongs on the canvas, draws a first version, and records the practice in {file} so it survives the session.",
          { file: <code>{reading.instructionsRelativePath}</code> },
        )}
      </p>
      <TeachButton journeyId={journeyId} />
      <p className="canvas-composer-note">{t(COMPOSER_NOTE)}</p>
    </section>
  );
}

export function AgentCanvas() {
  const journeyId = useRoot((state) => state.frame.activeJourneyId);
  const ready = useRoot((state) => state.firstRun.diagnostic?.status === "validated" && state.frame.marks.preferencesLoaded);
  const shownFor = useCanvas((state) => state.journeyId);
  const view = useCanvas((state) => state.view);
  useEffect(() => {
    if (!ready || journeyId === null) return;
    void readCanvas(journeyId);
  }, [ready, journeyId]);
  useEffect(() => leaveCanvas, []);
  let body: ReactNode;
  if (journeyId === null || shownFor !== journeyId || view.kind === "idle" || view.kind === "loading") {
    body = <p className="canvas-loading">{t("Reading the canvas…")}</p>;
  } else if (view.kind === "error") {
    body = (
      <section className="canvas-empty" role="alert">
        <h2>{t("The canvas could not be read")}</h2>
        <p>{t("The Journey's folder could not be read on this computer.")}</p>
      </section>
    );
  } else {
    body = <Shown journeyId={journeyId} reading={view.reading} reloading={view.reloading} />;
  }
  return (
    <section className="agent-canvas" aria-label={t("Agent Canvas")} data-testid="agent-canvas">
      {body}
    </section>
  );
}

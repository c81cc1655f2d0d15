// What an empty conversation shows above the composer: how far the Journey is from
// ready, and a few ways to begin. Nothing here sends; it only fills the composer.
import type { ReactNode } from "react";

import { draftText } from "../drafts";
import { useRoot } from "../store";
import {
  readinessLines,
  setupMessage,
  suggestions,
  type BriefingCheck,
  type JourneyReadiness,
  type SetupFacts,
} from "./opening";
import { clearOpeningPlacement, destinationOf, putComposerText, putOpeningMessage, type PutOptions } from "./text";
import { t, type SimpleKey } from "../texts";

export interface ReadinessCardProps {
  readiness: JourneyReadiness;
  briefing: BriefingCheck;
  folderLabel: string | null;
  setup: SetupFacts;
}

export interface ArrivalProps {
  journeyId: string;
  journeyName: string;
  // The Journey's stage, shown as "Current stage" for the Journey's own conversation.
  stage: string | null;
  // The Journey's stored language code, or null.
  language: string | null;
  // The Desktop Conversation shown, or null for the Journey's own conversation.
  conversation: { id: string; title: string } | null;
  // The readiness card's facts, once the briefing check has them; null shows no card.
  readiness: ReadinessCardProps | null;
  // The transcript's conversation header and its earlier-history control.
  header: ReactNode;
  history: ReactNode;
}

function StatusLine() {
  return (
    <p className="arrival-status">
      <span className="status-dot" aria-hidden="true" /> {t("Conversation ready · the agent has this Journey's context")}
    </p>
  );
}

const freeChoice: SimpleKey = "Choose a starting point or write your own message below. Nothing is sent until you decide.";

function ReadinessCard({ card, composerBlank, put }: { card: ReadinessCardProps; composerBlank: boolean; put: () => void }) {
  const { readiness, folderLabel } = card;
  return (
    <section className="readiness-card" aria-label={t("How far this Journey is from ready")} data-testid="readiness-card">
      <h3>{readiness.level === "not_ready" ? t("Not ready to talk yet") : t("Ready to talk")}</h3>
      <ul>
        {readinessLines(readiness, folderLabel).map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      <button type="button" disabled={!composerBlank} onClick={put}>
        {t("Write the setup message")}
      </button>
    </section>
  );
}

export function Arrival(props: ArrivalProps) {
  const { journeyId, conversation, readiness } = props;
  const key = destinationOf(journeyId, conversation?.id ?? null).key;
  const blank = useRoot((state) => (key === null ? "" : draftText(state, key)).trim() === "");
  const threadReady = useRoot((state) => state.journeys.thread.kind === "ready");
  const options: PutOptions = {};
  if (conversation !== null) {
    options.conversationId = conversation.id;
  }
  const suggestionList = (
    <div className="first-suggestions" role="group" aria-label={t("First message suggestions")}>
      {suggestions(props.language).map((suggestion) => (
        <button
          key={suggestion.label}
          type="button"
          onClick={() => {
            clearOpeningPlacement();
            putComposerText(journeyId, suggestion.message, options);
          }}
        >
          {t(suggestion.label)}
        </button>
      ))}
    </div>
  );
  const card =
    readiness !== null && readiness.briefing.hasWorkingAgreement && readiness.readiness.level !== "complete" ? (
      <ReadinessCard
        card={readiness}
        composerBlank={blank}
        put={() => {
          putOpeningMessage(journeyId, setupMessage(readiness.setup), conversation?.id);
        }}
      />
    ) : null;
  if (!threadReady) {
    return null;
  }
  if (conversation !== null) {
    return (
      <div className="arrival" data-testid="arrival">
        {card}
        <section aria-label={t("{title} start", { title: conversation.title })}>
          <StatusLine />
          {props.header}
          <p>
            {t(
              "This conversation belongs to {journey}. Choose a starting point or write your own message below. Nothing is sent until you decide.",
              { journey: props.journeyName },
            )}
          </p>
          {suggestionList}
          {props.history}
        </section>
      </div>
    );
  }
  return (
    <div className="arrival" data-testid="arrival">
      {card}
      <section aria-label={t("{journey} conversation starting point", { journey: props.journeyName })}>
        <StatusLine />
        <small>{props.journeyName}</small>
        <h3>{t("Where would you like to begin?")}</h3>
        <p>{t(freeChoice)}</p>
        {suggestionList}
        {props.stage !== null && props.stage.trim() !== "" && (
          <p>
            {t("Current stage")}{" "}<span>{props.stage}</span>
          </p>
        )}
      </section>
    </div>
  );
}

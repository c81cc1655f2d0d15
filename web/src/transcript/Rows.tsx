// One row of the transcript: a user message, or an agent run drawn as one answer with
// its actions, surfaces, comments and the turn line.
import { createContext, memo, useContext, type ReactNode } from "react";

import { Icon, type IconName } from "../icons";

import { modelName, modelNamesKnown, selectionText } from "../agent";
import { personaStyle, usePerson, usePersonaImage } from "../personas";
import { useRoot } from "../store";
import { ActivityEvents } from "./ActivityEvents";
import { ActivityView } from "./ActivityView";
import { AttachmentList } from "./AttachmentList";
import { cleanMessageText, findSurfaces, sameEvent, textEvents, type ActivityEvent } from "./cleaning";
import { CopyButton, MESSAGE_COPY_LABELS } from "./CopyButton";
import { MessageText } from "./MessageText";
import { groupProjection } from "./projection";
import { projectionFor, type Row, type Speaker } from "./rowModel";
import type { ActivityProjection, Conversation, ConversationMessage, LiveRun } from "./types";
import { t, tn, useLanguage } from "../texts";

function timeOfDay(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

// Opens a persona's screen, where the personas view is there to show it.
export const PersonaOpenerContext = createContext<((personaId: string) => void) | null>(null);

// The speaker's picture: the user's avatar, a persona's image, else the speaker's mark.
function SpeakerMark({ speaker }: { speaker: Speaker }) {
  const { avatar } = usePerson();
  const personaImage = usePersonaImage(speaker.kind === "persona" ? speaker.personaId : undefined);
  const image = speaker.kind === "user" ? avatar : personaImage;
  return (
    <span className="avatar" aria-hidden="true">
      {image !== null ? <img src={image} alt="" /> : speaker.kind === "persona" ? <Icon name="diamondOutline" size="1em" /> : speaker.avatar}
    </span>
  );
}

function CorrectionMeta({ status }: { status: string }) {
  const mark = correctionMark(status);
  return (
    <>
      <Icon name="reply" size="1em" /> {t("correction")} · {mark !== null && <Icon name={mark} size="1em" />} {correctionState(status)}
    </>
  );
}

function SpeakerLine({ speaker, meta }: { speaker: Speaker; meta?: ReactNode }) {
  const openPersona = useContext(PersonaOpenerContext);
  const personaId = speaker.personaId;
  return (
    <div className="speaker">
      <SpeakerMark speaker={speaker} />
      {speaker.kind === "persona" && personaId !== undefined && openPersona !== null ? (
        <button
          type="button"
          className="text-link persona-name"
          aria-label={t("Open the persona {label}", { label: speaker.label })}
          onClick={() => {
            openPersona(personaId);
          }}
        >
          {speaker.label}
        </button>
      ) : (
        <strong>{speaker.label}</strong>
      )}
      {meta !== undefined && meta !== null && meta !== "" && <small className="meta">{meta}</small>}
    </div>
  );
}

// A message's own events merged with those found in its text, each once.
export function mergedEvents(linked: readonly ActivityEvent[], found: readonly ActivityEvent[]): ActivityEvent[] {
  const merged = [...linked];
  for (const event of found) if (!merged.some((each) => sameEvent(each, event))) merged.push(event);
  return merged;
}

const NO_EVENTS: readonly ActivityEvent[] = [];

export const UserRow = memo(function UserRow({
  message,
  speaker,
  linked = NO_EVENTS,
}: {
  message: ConversationMessage;
  speaker: Speaker;
  linked?: readonly ActivityEvent[];
}) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const text = cleanMessageText(message.content);
  const events = mergedEvents(linked, textEvents(message.id, message.createdAt, message.content));
  return (
    <article className="transcript-row user-row" data-testid="user-row" data-message-id={message.id}>
      <SpeakerLine speaker={speaker} meta={timeOfDay(message.createdAt)} />
      {text !== "" && (
        <div className="bubble user-bubble">
          <MessageText text={text} preserveLineBreaks />
          <CopyButton text={text} labels={MESSAGE_COPY_LABELS} />
        </div>
      )}
      <AttachmentList attachments={message.attachments ?? []} />
      <ActivityEvents events={events} variant="inline" />
    </article>
  );
});

interface Presentation {
  message: ConversationMessage;
  projection: ActivityProjection | null;
  trail: string[];
  closing: string | null;
}

function present(conversation: Conversation, message: ConversationMessage, live: LiveRun | null): Presentation {
  const projection = projectionFor(conversation, message, live);
  const isLive = live !== null && live.messageId === message.id;
  const content = isLive && live.streamedContent !== "" ? live.streamedContent : message.content;
  const comments = (projection?.agentComments ?? []).map(cleanMessageText).filter((comment) => comment !== "");
  if (comments.length > 0 && projection !== null) {
    if (projection.status === "completed") return { message, projection, trail: comments.slice(0, -1), closing: comments[comments.length - 1] ?? null };
    if (projection.status === "cancelled" || projection.status === "failed" || comments.length > 1) {
      return { message, projection, trail: comments, closing: null };
    }
    return { message, projection, trail: [], closing: null };
  }
  const text = cleanMessageText(content);
  if (conversation.agentCommentRoles?.[message.id] === "trail" && text !== "") return { message, projection, trail: [text], closing: null };
  return { message, projection, trail: [], closing: text === "" ? null : text };
}

// The model that gave an answer: its id pair, which tells a change of model, and its name
// and provider's name as Pi's rows give them.
function answerModel(conversation: Conversation, id: string): { key: string; name: string; full: string } | null {
  const model = conversation.responseModels?.[id];
  if (model === undefined) return null;
  const selection = { provider: model.provider, model: model.model };
  return { key: `${model.provider}/${model.model}`, name: modelName(selection), full: selectionText(selection) };
}

// A run's row reads the conversation's facts about its own messages (their evidence,
// models, roles, corrections), never the list of messages, which changes at every piece
// of a streamed answer: rows whose messages and facts stayed are not drawn again.
function sameFacts(before: Conversation, after: Conversation): boolean {
  if (before === after) return true;
  const keys = Object.keys(before) as (keyof Conversation)[];
  if (keys.length !== Object.keys(after).length) return false;
  return keys.every((key) => key === "messages" || Object.is(before[key], after[key]));
}

type AgentRunRowProps = {
  row: Extract<Row, { kind: "agent" }>;
  conversation: Conversation;
  live: LiveRun | null;
  previousModel: string | null;
  linked?: readonly ActivityEvent[];
};

const sameRunRow = (before: AgentRunRowProps, after: AgentRunRowProps) =>
  before.row === after.row &&
  before.live === after.live &&
  before.previousModel === after.previousModel &&
  before.linked === after.linked &&
  sameFacts(before.conversation, after.conversation);

export const AgentRunRow = memo(function AgentRunRow({
  row,
  conversation,
  live,
  previousModel,
  linked = NO_EVENTS,
}: AgentRunRowProps) {
  // Drawn again in the language the person chooses, and when Pi's rows name the models.
  useLanguage();
  useRoot((state) => state.providers.rows);
  const namesKnown = useRoot(modelNamesKnown);
  const parts = row.messages.map((message) => present(conversation, message, live));
  const main = parts[parts.length - 1];
  if (main === undefined) return null;
  const isActive = live !== null && row.messages.some((message) => message.id === live.messageId);
  const projections = parts.map((part) => part.projection).filter((projection) => projection !== null);
  const actionCount = projections.reduce((sum, projection) => sum + groupProjection(projection).length, 0);
  const surfaces = [...new Map(row.messages.flatMap((message) => findSurfaces(message.content)).map((surface) => [surface.content, surface])).values()];
  const notes = [...parts.slice(0, -1).flatMap((part) => [...part.trail, ...(part.closing === null ? [] : [part.closing])]), ...main.trail];
  const closing = main.closing;
  const fragments = row.messages.map((message) => conversation.interruptedFragments?.[message.id]).filter((fragment) => fragment !== undefined);
  const outcome = projections.find((projection) => projection.status === "failed" || projection.status === "cancelled")?.status ?? null;
  const model = answerModel(conversation, main.message.id);
  const counts = [actionCount > 0 ? tn("{count} actions", actionCount) : null, surfaces.length > 0 ? tn("{count} surfaces", surfaces.length) : null].filter(
    (part) => part !== null,
  );
  const events = mergedEvents(
    linked,
    row.messages.flatMap((message) => textEvents(message.id, message.createdAt, message.content)).filter((event) => event.kind === "ostrel_mode"),
  );
  const corrections = (conversation.steeringEvidence ?? [])
    .filter((request) => row.messages.some((message) => message.id === request.assistantMessageId))
    .sort((a, b) => a.sequence - b.sequence);

  const actions =
    projections.length > 0 || surfaces.length > 0 ? (
      <>
        {projections.length > 0 && (
          <section className="agent-actions" aria-label={t("Agent Actions")}>
            {projections.map((projection, index) => (
              <ActivityView key={index} projection={projection} insideAnswer />
            ))}
          </section>
        )}
        {surfaces.length > 0 && (
          <section className="system-surfaces" aria-label={t("System Surfaces")}>
            {surfaces.map((surface) => (
              <details key={surface.content} className="surface">
                <summary>{t("Velmor surface: {surfaceType}", { surfaceType: surface.surfaceType })}</summary>
                <pre>{surface.content}</pre>
              </details>
            ))}
          </section>
        )}
      </>
    ) : null;

  const bubbleText = [...notes, ...(closing === null ? [] : [closing]), ...fragments].join("\n\n");
  const bubble =
    notes.length > 0 || closing !== null || fragments.length > 0 ? (
      <div
        className={`bubble agent-bubble speaker-${row.speaker.kind}`}
        style={row.speaker.personaId !== undefined ? personaStyle(row.speaker.personaId) : undefined}
      >
        <SpeakerLine speaker={row.speaker} meta={row.previousSpeaker !== null && row.previousSpeaker !== row.speaker.label ? t("before: {name}", { name: row.previousSpeaker }) : null} />
        {notes.length > 0 && (
          <ol className="progress-notes" aria-label={t("Agent progress notes")}>
            {notes.map((note, index) => (
              <li key={index}>
                <MessageText text={note} copyCode deferReferences={isActive && live.isStreaming} />
              </li>
            ))}
          </ol>
        )}
        {closing !== null && <MessageText text={closing} copyCode deferReferences={isActive && live.isStreaming} />}
        {fragments.length > 0 && (
          <section className="interrupted" aria-label={outcome === "cancelled" ? t("Stopped response") : t("Interrupted response")}>
            <small>{outcome === "cancelled" ? t("Stopped") : t("Interrupted")}</small>
            {fragments.map((fragment, index) => (
              <MessageText key={index} text={fragment} />
            ))}
          </section>
        )}
        <CopyButton text={bubbleText} labels={MESSAGE_COPY_LABELS} />
      </div>
    ) : null;

  // No tag until the model's name is known, rather than its id.
  const badge =
    model === null || !namesKnown ? null : (
      <span className={model.key !== previousModel && previousModel !== null ? "model-badge changed" : "model-badge"} title={t("Answered by {model}", { model: model.full })}>
        {model.name}
      </span>
    );

  return (
    <article className="transcript-row agent-row" data-testid="agent-row" data-message-id={main.message.id} data-active={isActive ? "true" : undefined}>
      {corrections.map((request) => (
        <div key={request.requestId} className="correction">
          <SpeakerLine speaker={{ label: t("You"), avatar: "Y", kind: "user" }} meta={<CorrectionMeta status={request.status} />} />
          <p>{request.text}</p>
        </div>
      ))}
      {isActive ? (
        <>
          <p className="turn-line">
            {[t("Working"), ...counts].join(" · ")}
            {badge}
          </p>
          {actions}
          {bubble}
        </>
      ) : (
        <>
          {bubble}
          {actions === null && outcome === null ? (
            badge !== null && <p className="turn-line">{badge}</p>
          ) : (
            <details className="turn-details" open={outcome !== null}>
              <summary className="turn-line">
                {[outcome === "failed" ? t("Failed") : outcome === "cancelled" ? t("Stopped") : null, ...counts].filter((part) => part !== null).join(" · ")}
                {badge}
              </summary>
              {actions}
            </details>
          )}
        </>
      )}
      <ActivityEvents events={events} variant="inline" />
    </article>
  );
}, sameRunRow);

function correctionMark(status: string): IconName | null {
  if (status === "applied") return "doubleCheck";
  if (status === "delivered" || status === "accepted") return "check";
  if (status === "rejected" || status === "terminally_unconsumed") return "close";
  return null;
}

function correctionState(status: string): string {
  switch (status) {
    case "pending":
      return t("sending");
    case "accepted":
      return t("queued");
    case "delivered":
      return t("reached the agent");
    case "applied":
      return t("applied");
    case "rejected":
      return t("rejected");
    default:
      return t("not applied");
  }
}

// The turn navigator: the user's messages, newest first, each bringing its message into
// view.
import { memo } from "react";

import { usePerson } from "../personas";
import { useRoot, type RootState } from "../store";
import { cleanMessageText, loadEarlierHistory, type ConversationMessage, type TranscriptSources, type TranscriptThread } from "../transcript";
import { closeNavigator, revealMessage } from "./actions";
import { EMPTY_MESSAGE, plainSnippet } from "./snippet";
import { t, tn, useLanguage } from "../texts";

export interface TurnItem {
  messageId: string;
  ordinal: number;
  snippet: string;
}

const snippets = new WeakMap<ConversationMessage, string>();

function snippetOf(message: ConversationMessage): string {
  let snippet = snippets.get(message);
  if (snippet === undefined) {
    snippet = plainSnippet(cleanMessageText(message.content));
    snippets.set(message, snippet);
  }
  return snippet;
}

// The user messages of the loaded conversation, the same list for as long as they are the
// same messages (an answer streaming changes only the answers).
let held: { users: ConversationMessage[]; items: TurnItem[] } = { users: [], items: [] };

export function turnItemsOf(state: RootState): TurnItem[] {
  const users = (state.transcript.loaded?.conversation.messages ?? []).filter((message) => message.role === "user");
  if (users.length === held.users.length && users.every((message, index) => message === held.users[index])) return held.items;
  const items = users.map((message, index) => ({ messageId: message.id, ordinal: index + 1, snippet: snippetOf(message) })).reverse();
  held = { users, items };
  return items;
}

// The user's avatar, else the initial of their name.
const TurnList = memo(function TurnList({ items, avatar, initial }: { items: TurnItem[]; avatar: string | null; initial: string }) {
  // Drawn again in the language the person chooses.
  useLanguage();
  return (
    <ol className="turn-list">
      {items.map((item) => {
        const snippet = item.snippet === "" ? t(EMPTY_MESSAGE) : item.snippet;
        return (
        <li key={item.messageId}>
          <button
            type="button"
            aria-label={t("Go to user turn {number}: {snippet}", { number: String(item.ordinal), snippet })}
            onClick={() => {
              revealMessage(item.messageId);
            }}
          >
            <span className="avatar" aria-hidden="true">
              {avatar !== null ? <img src={avatar} alt="" /> : initial}
            </span>
            <q>{snippet}</q>
            <small className="turn-ordinal">{item.ordinal}</small>
          </button>
        </li>
        );
      })}
    </ol>
  );
});

// Turns of chapters the transcript has not loaded are not listed: the navigator says so
// and offers the load, as the search does.
export const navigatorNotLoaded = (count: number) => tn("{count} earlier chapters are not loaded, so their turns are not listed here.", count);

export function TurnNavigator({ thread, sources, agentWorkRunning }: { thread: TranscriptThread; sources: TranscriptSources; agentWorkRunning: boolean }) {
  const items = useRoot(turnItemsOf);
  const notLoaded = useRoot((state) => state.transcript.earlierNotLoaded);
  const loading = useRoot((state) => state.transcript.earlier === "loading");
  const person = usePerson();
  return (
    <section className="reading-panel turn-navigator" aria-label={t("Conversation turns")} data-testid="turn-navigator">
      <header>
        <p>{t("User turns, from newest to oldest.")}</p>
        <button type="button" className="panel-close" aria-label={t("Close turn navigator")} title={t("Close")} onClick={closeNavigator}>
          ×
        </button>
      </header>
      <div className="panel-rows">
        <TurnList items={items} avatar={person.avatar} initial={person.initial} />
        {notLoaded > 0 && (
          <p className="panel-scope" data-testid="navigator-scope">
            {navigatorNotLoaded(notLoaded)}{" "}
            <button
              type="button"
              className="text-link"
              disabled={loading || agentWorkRunning}
              onClick={() => {
                void loadEarlierHistory(thread, sources);
              }}
            >
              {loading ? t("Loading earlier history…") : t("Load earlier history")}
            </button>
          </p>
        )}
      </div>
    </section>
  );
}

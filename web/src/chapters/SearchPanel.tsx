// The search of the loaded conversation: its field, where the current match stands,
// the earlier chapters it does not reach, and moving between matches.
import { useEffect } from "react";

import { rootStore, useRoot } from "../store";
import { t, tn } from "../texts";
import type { TranscriptSources, TranscriptThread } from "../transcript";
import { closeSearch, searchEarlierHistory, searchOf, setQuery, stepMatch } from "./actions";
import { prepareSearch } from "./search";

export const searchWords = {
  label: () => t("Search loaded Conversation content"),
  placeholder: () => t("Find text in this Conversation"),
  empty: () => t("Search is scoped to loaded content in this Conversation."),
  none: () => t("No matches in loaded Conversation content."),
  match: (index: number, count: number) => t("Match {index} of {count} in loaded Conversation content.", { index, count }),
  notLoaded: (count: number) => tn("{count} earlier chapters are not loaded, so they are outside this search.", count),
};

interface SearchPanelProps {
  thread: TranscriptThread;
  sources: TranscriptSources;
  agentWorkRunning: boolean;
}

export function SearchPanel({ thread, sources, agentWorkRunning }: SearchPanelProps) {
  const query = useRoot((state) => state.chapters.query);
  const count = useRoot((state) => searchOf(state).count);
  const current = useRoot((state) => state.chapters.current);
  const notLoaded = useRoot((state) => state.transcript.earlierNotLoaded);
  const loading = useRoot((state) => state.transcript.earlier === "loading");
  // The conversation's text is made ready for the search in the task after the panel
  // opens, not in the first keystroke's.
  useEffect(() => {
    const timer = setTimeout(() => {
      const messages = rootStore.get().transcript.loaded?.conversation.messages;
      if (messages !== undefined) prepareSearch(messages);
    }, 0);
    return () => {
      clearTimeout(timer);
    };
  }, []);
  const status = query.trim() === "" ? searchWords.empty() : count === 0 ? searchWords.none() : searchWords.match(Math.min(current, count - 1) + 1, count);
  return (
    <section className="reading-panel conversation-search" aria-label={searchWords.label()} data-testid="conversation-search">
      <header>
        <input
          type="search"
          aria-label={searchWords.label()}
          placeholder={searchWords.placeholder()}
          value={query}
          // The panel is drawn when it opens, so the field takes the focus then.
          autoFocus
          onChange={(event) => {
            setQuery(event.target.value);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              stepMatch(event.shiftKey ? -1 : 1);
            }
          }}
        />
        <button type="button" className="panel-close" aria-label={t("Close conversation search")} title={t("Close")} onClick={closeSearch}>
          ×
        </button>
      </header>
      <p role="status" data-testid="search-status">
        {status}
      </p>
      {notLoaded > 0 && (
        <p className="search-scope">
          {searchWords.notLoaded(notLoaded)}{" "}
          <button
            type="button"
            className="text-link"
            disabled={loading || agentWorkRunning}
            onClick={() => {
              void searchEarlierHistory(thread, sources);
            }}
          >
            {loading ? t("Loading earlier history…") : t("Load earlier history")}
          </button>
        </p>
      )}
      <div className="search-steps">
        <button type="button" disabled={count === 0} onClick={() => { stepMatch(-1); }}>
          {t("Previous")}
        </button>
        <button type="button" disabled={count === 0} onClick={() => { stepMatch(1); }}>
          {t("Next")}
        </button>
      </div>
    </section>
  );
}

// The chapter index: every chapter of the conversation with its dates and turns, the
// last three first once there are many, each moving the reading to where it starts.
import { useRoot } from "../store";
import { currentLanguage, t, tn, type SimpleKey } from "../texts";
import type { TranscriptSources, TranscriptThread } from "../transcript";
import { closeChapterIndex, goToChapter } from "./actions";
import { chaptersOf, type Chapter } from "./chapters";

export const INDEX_INTRODUCTION: SimpleKey =
  "A long Conversation is compacted as it grows: the agent summarizes what came before and continues from that summary. Each compaction closes a chapter, named by the goal it was working on. Select one to move the reading there.";
const MOST_RECENT_FROM = 7;
const MOST_RECENT = 3;

function dateOf(iso: string | null): Date | null {
  if (iso === null) return null;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The chapter's dates in the user's locale, and its turns.
export function chapterMeta(chapter: Chapter): string {
  const format = new Intl.DateTimeFormat(currentLanguage(), { dateStyle: "medium" });
  const opened = dateOf(chapter.openedAt);
  const closed = dateOf(chapter.closedAt);
  let dates: string | null = null;
  if (opened !== null && closed !== null) dates = opened <= closed ? format.formatRange(opened, closed) : format.format(closed);
  else if (opened !== null) dates = t("Since {date}", { date: format.format(opened) });
  else if (closed !== null) dates = format.format(closed);
  const turns = chapter.turnCount > 0 ? tn("{count} turns", chapter.turnCount) : null;
  return [dates, turns].filter((part) => part !== null).join(" · ");
}

interface ChapterIndexProps {
  thread: TranscriptThread;
  sources: TranscriptSources;
  // Agent work runs in this conversation: earlier chapters wait for it.
  agentWorkRunning: boolean;
}

function ChapterRow({ chapter, loading, loadOff, thread, sources }: { chapter: Chapter; loading: boolean; loadOff: boolean } & Omit<ChapterIndexProps, "agentWorkRunning">) {
  const loaded = chapter.openingMessageId !== null;
  const label = loaded
    ? t("Go to chapter {number}: {title}", { number: String(chapter.number), title: chapter.title })
    : loading
      ? t("Loading earlier history")
      : t("Load earlier history to reach chapter {number}: {title}", { number: String(chapter.number), title: chapter.title });
  const title = loaded ? undefined : loading ? t("Loading earlier history…") : t("Not loaded yet. Select to load earlier history.");
  const meta = chapterMeta(chapter);
  return (
    <li className={chapter.status === "current" ? "chapter current" : "chapter"} aria-current={chapter.status === "current" ? "true" : undefined}>
      <button
        type="button"
        aria-label={label}
        title={title}
        disabled={!loaded && (loading || loadOff)}
        data-segment-id={chapter.segmentId}
        onClick={() => {
          void goToChapter(chapter, thread, sources);
        }}
      >
        <span className="chapter-number">{chapter.number}</span>
        <span className="chapter-title">{chapter.title}</span>
        {chapter.status === "current" && <small className="chapter-current">{t("Current")}</small>}
        {meta !== "" && <small className="chapter-meta">{meta}</small>}
      </button>
    </li>
  );
}

export function ChapterIndex({ thread, sources, agentWorkRunning }: ChapterIndexProps) {
  const chapters = useRoot(chaptersOf);
  const loading = useRoot((state) => state.transcript.earlier === "loading");
  const row = (chapter: Chapter) => (
    <ChapterRow key={chapter.segmentId} chapter={chapter} loading={loading} loadOff={agentWorkRunning} thread={thread} sources={sources} />
  );
  const recent = chapters.length >= MOST_RECENT_FROM;
  return (
    <section className="reading-panel chapter-index" aria-label={t("Conversation chapters")} data-testid="chapter-index">
      <header>
        <small>{t("Chapters")}</small>
        <button type="button" className="panel-close" aria-label={t("Close chapter index")} title={t("Close")} onClick={closeChapterIndex}>
          ×
        </button>
      </header>
      <p>{t(INDEX_INTRODUCTION)}</p>
      <div className="panel-rows">
      {chapters.length === 0 ? (
        <p>{t("This Conversation is still one chapter.")}</p>
      ) : (
        <>
          {recent && (
            <>
              <h3>{t("Most recent")}</h3>
              <ol className="chapter-list" data-testid="recent-chapters">
                {chapters.slice(-MOST_RECENT).reverse().map(row)}
              </ol>
              <h3>{t("All chapters")}</h3>
            </>
          )}
          <ol className="chapter-list" data-testid="all-chapters">
            {chapters.map(row)}
          </ol>
        </>
      )}
      </div>
    </section>
  );
}

// The chat column of a ready conversation: its header, the earlier-history control and
// the rows. Only the rows on screen (and a margin around them) are drawn, so a long
// conversation opens and scrolls at the same cost as a short one; while an answer
// streams only its own row draws again.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { useRoot, type RootState } from "../store";
import { ActivityEvents } from "./ActivityEvents";
import { readImportedEvents, type ActivityEvent } from "./cleaning";
import { loadEarlierHistory, openTranscriptLocalPath, reportOpeningFailure, type TranscriptSources, type TranscriptThread } from "./loading";
import { HighlightProvider, ReferenceScopeProvider, type ReferenceScope } from "./MessageText";
import { AgentRunRow, PersonaOpenerContext, UserRow } from "./Rows";
import { RowPasses } from "./rowLayout";
import { buildRows, userSpeaker, type Row } from "./rowModel";
import type { ChapterDivider, Conversation, LiveRun } from "./types";

import "./transcript.css";
import { joinFailure, shownText, t, tn, useLanguage } from "../texts";

// Within this distance of the bottom the view follows new content.
export const FOLLOW_DISTANCE = 48;
const ESTIMATED_ROW_HEIGHT = 160;
const OVERSCAN_PX = 1200;

export interface TranscriptViewProps {
  thread: TranscriptThread;
  sources: TranscriptSources;
  // The selected conversation's live run, from the turn area.
  liveRun: LiveRun | null;
  // Agent work runs in this conversation (earlier chapters wait for it).
  agentWorkRunning: boolean;
  projectFolder: string | null;
  userName: string | null;
  // Persona names by id, once the personas are read; null before.
  personaNames: Readonly<Record<string, string>> | null;
  // Opens a Journey document in the Journey's workspace, when that surface is on; null
  // opens it with the system.
  openJourneyDocument: ((relativePath: string) => void) | null;
  // Changing this number makes the view follow the end again (a send, a new Journey).
  followRequest: number;
  // Opens a persona's screen, when the personas view is available.
  openPersona: ((personaId: string) => void) | null;
  // The search's band above the rows, so that the rows keep the column's height (the
  // chapters and the turns stand in a column of the conversation's own, beside the rows
  // and the composer).
  panels: ReactNode;
  // What the reading tools ask of the view, read from the root state by the view itself:
  // it changes at every keystroke of a search, which redraws the view and nothing around it.
  reading: (state: RootState) => TranscriptReading;
}

export interface TranscriptReading {
  // The conversation search while its panel is open: every drawn occurrence of its text
  // is highlighted and the row of its current match marked.
  search: TranscriptSearch | null;
  // Each new request brings its message to the middle of the view.
  reveal: RevealRequest | null;
}

export interface TranscriptSearch {
  query: string;
  currentMessageId: string | null;
}

export interface RevealRequest {
  messageId: string;
  // Which highlighted occurrence inside the message to centre when the message is taller
  // than the view.
  mark: number | null;
  // A new number for each request, so the same message can be asked for again.
  request: number;
}

// How far off the view a revealed row may lie and still be reached by a smooth scroll:
// further than that the view jumps near it first, since a smooth scroll across a long
// conversation would draw every stretch of it on the way.
const SMOOTH_REVEAL_VIEWS = 1.5;
const REVEAL_FRAMES = 12;
// Within this many views of the middle a revealed row is scrolled to smoothly.
const NEAR_REVEAL_VIEWS = 0.6;

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => {
      resolve();
    });
  });
}

const NO_EVENTS: readonly ActivityEvent[] = [];

function headerLine(messages: number, notLoaded: number, loaded: number): string {
  if (notLoaded > 0) {
    const current = messages === 0 ? t("Current chapter empty") : tn("{count} messages in current chapter", messages);
    return `${current} · ${tn("{count} earlier chapters", notLoaded)}`;
  }
  if (loaded > 0) return tn("{count} messages loaded · {chapters} chapters", messages, { chapters: loaded + 1 });
  return tn("{count} messages", messages);
}

// Which of the agent's contexts the conversation runs in, said only once it has had more
// than its first.
export function AgentContextMark({ generation }: { generation: number }) {
  if (generation <= 1) return null;
  return (
    <small data-testid="conversation-generation" title={t("The agent started afresh here; earlier contexts stay readable.")}>
      {t("Agent context {number}", { number: generation })}
    </small>
  );
}

// The Desktop Conversation's heading: its title and what is loaded of it; `generation`
// adds the agent's context the conversation runs in.
export function ConversationHeader({ title, updatedAt, messages, generation }: { title: string; updatedAt: string; messages: number; generation?: number }) {
  const notLoaded = useRoot((state) => state.transcript.earlierNotLoaded);
  const loaded = useRoot((state) => state.transcript.earlierLoaded);
  const updated = new Date(updatedAt);
  return (
    <header className="conversation-header" aria-label={t("{title} Conversation details", { title: title })} data-testid="conversation-header">
      <small>{t("Desktop Conversation")}</small>
      <h2>{title}</h2>
      <p>
        {headerLine(messages, notLoaded, loaded)}
        {Number.isNaN(updated.getTime()) ? "" : ` · Updated ${updated.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })}`}
        {generation !== undefined && generation > 1 && (
          <>
            {" · "}
            <AgentContextMark generation={generation} />
          </>
        )}
      </p>
    </header>
  );
}

export function EarlierHistory({ thread, sources, disabled }: { thread: TranscriptThread; sources: TranscriptSources; disabled: boolean }) {
  const notLoaded = useRoot((state) => state.transcript.earlierNotLoaded);
  const earlier = useRoot((state) => state.transcript.earlier);
  if (notLoaded === 0 && earlier !== "error") return null;
  const loading = earlier === "loading";
  return (
    <section className="earlier-history" data-testid="earlier-history">
      <small>{t("Earlier history")}</small>
      {earlier === "error" ? (
        <p role="alert">{t("Earlier history could not be verified. The current chapter remains available.")}</p>
      ) : (
        <p>{notLoaded === 1 ? t("1 earlier chapter available.") : t("{notLoaded} earlier chapters available.", { notLoaded })}</p>
      )}
      <button
        type="button"
        disabled={loading || disabled}
        onClick={() => {
          void loadEarlierHistory(thread, sources);
        }}
      >
        {loading ? t("Loading earlier chapters…") : notLoaded === 1 ? t("Load 1 earlier chapter") : t("Load {notLoaded} earlier chapters", { notLoaded })}
      </button>
    </section>
  );
}

const mediumDate = (iso: string | null) => {
  const date = iso === null ? null : new Date(iso);
  return date === null || Number.isNaN(date.getTime()) ? null : new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(date);
};

// Where a chapter closed, before the first message of the next one.
function ChapterDividerLine({ divider }: { divider: ChapterDivider }) {
  const closed = mediumDate(divider.closedAt);
  return (
    <div className="chapter-divider" role="separator" aria-label={t("Chapter closed: {title}", { title: divider.title })} data-testid="chapter-divider">
      <small>{t("Chapter closed")}</small>
      <strong>{divider.title}</strong>
      {closed !== null && <time dateTime={divider.closedAt ?? undefined}>{closed}</time>}
    </div>
  );
}

// Said once, quietly, with the conversation: lines of its Pi session that a crash cut short
// were passed over, as Pi itself passes them over.
function SkippedLines() {
  const count = useRoot((state) => state.transcript.damagedLines);
  if (count === 0) return null;
  return (
    <p className="transcript-skipped" role="note" data-testid="transcript-skipped">
      {tn("{count} damaged lines in this conversation's session file were skipped.", count)}
    </p>
  );
}

function Notice() {
  const notice = useRoot((state) => state.transcript.notice);
  if (notice === null) return null;
  return (
    <p className="transcript-notice" role="alert" data-testid="transcript-notice">
      {joinFailure(notice.title, shownText(notice.message))}
    </p>
  );
}

// Row heights as measured; rows not measured yet count as an estimate.
function useRowHeights() {
  // One map for the view's life, changed by the observer; `version` tells of changes, and
  // the passes learn the rows they were in, so the next layout starts at the first of them.
  const [heights] = useState(() => new Map<string, number>());
  const [passes] = useState(() => new RowPasses());
  const [version, setVersion] = useState(0);
  const observer = useRef<ResizeObserver | null>(null);
  const elements = useRef(new Map<Element, string>());
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const watching = elements.current;
    observer.current = new ResizeObserver((changes) => {
      let changed = false;
      for (const change of changes) {
        const key = watching.get(change.target);
        const height = change.borderBoxSize[0]?.blockSize ?? change.contentRect.height;
        if (key !== undefined && heights.get(key) !== height) {
          heights.set(key, height);
          passes.remeasuredRow(key);
          changed = true;
        }
      }
      if (changed) setVersion((value) => value + 1);
    });
    for (const element of watching.keys()) observer.current.observe(element);
    return () => {
      observer.current?.disconnect();
      observer.current = null;
    };
  }, [heights, passes]);
  // One ref callback per row for the view's life, so a redraw does not attach it again.
  const [callbacks] = useState(() => new Map<string, (element: HTMLElement | null) => (() => void) | undefined>());
  const measure = useCallback(
    (key: string) => {
      let callback = callbacks.get(key);
      if (callback === undefined) {
        callback = (element: HTMLElement | null) => {
          if (element === null) return undefined;
          elements.current.set(element, key);
          observer.current?.observe(element);
          return () => {
            elements.current.delete(element);
            observer.current?.unobserve(element);
          };
        };
        callbacks.set(key, callback);
      }
      return callback;
    },
    [callbacks],
  );
  return { heights, passes, version, measure };
}

// While an answer streams, the conversation and the live run change with every chunk Pi
// sends, often many times between two frames, and each drawing of a long conversation
// costs more than the time between chunks: the view then draws the newest of them once a
// frame. Any other change is drawn at once.
export function useOncePerFrame<T>(value: T, coalesce: boolean): T {
  const [drawn, setDrawn] = useState(value);
  // Outside a stream the value is drawn as it comes, and kept for the first frame of the
  // next one.
  if (!coalesce && drawn !== value) setDrawn(value);
  const latest = useRef(value);
  const pending = useRef<number | null>(null);
  useEffect(() => {
    latest.current = value;
    if (!coalesce) {
      if (pending.current !== null) cancelAnimationFrame(pending.current);
      pending.current = null;
      return;
    }
    // One frame waits at a time, and draws what is newest when it comes.
    pending.current ??= requestAnimationFrame(() => {
      pending.current = null;
      setDrawn(latest.current);
    });
  }, [value, coalesce]);
  useEffect(
    () => () => {
      if (pending.current !== null) cancelAnimationFrame(pending.current);
    },
    [],
  );
  return coalesce ? drawn : value;
}

export function TranscriptView(props: TranscriptViewProps) {
  const loaded = useRoot((state) => state.transcript.loaded);
  if (loaded === null || loaded.journeyId !== props.thread.journeyId || loaded.threadId !== props.thread.threadId) return null;
  return <LoadedTranscriptView {...props} conversation={loaded.conversation} />;
}

function LoadedTranscriptView({ conversation, liveRun, ...props }: TranscriptViewProps & { conversation: Conversation }) {
  const incoming = useMemo(() => ({ conversation, liveRun }), [conversation, liveRun]);
  const drawn = useOncePerFrame(incoming, liveRun?.isStreaming ?? false);
  return <DrawnTranscriptView {...props} conversation={drawn.conversation} liveRun={drawn.liveRun} />;
}

const DrawnTranscriptView = memo(function DrawnTranscriptView({
  thread,
  sources,
  liveRun,
  agentWorkRunning,
  projectFolder,
  userName,
  personaNames,
  openJourneyDocument,
  followRequest,
  openPersona,
  panels,
  reading,
  conversation,
}: TranscriptViewProps & { conversation: Conversation }) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const { search, reveal } = useRoot(reading);
  const rows = useMemo(() => buildRows(conversation, personaNames ?? undefined), [conversation, personaNames]);
  // The row that shows each message.
  const rowOf = useMemo(() => {
    const found = new Map<string, number>();
    rows.forEach((row, index) => {
      if (row.kind === "user") found.set(row.message.id, index);
      else for (const message of row.messages) found.set(message.id, index);
    });
    return found;
  }, [rows]);
  const user = useMemo(() => userSpeaker(userName), [userName]);
  const scroller = useRef<HTMLDivElement | null>(null);
  const following = useRef(true);
  const [awayFromEnd, setAwayFromEnd] = useState(false);
  // The view opens at the end, so the rows drawn first are the ones it shows.
  const [viewport, setViewport] = useState({ top: Number.MAX_SAFE_INTEGER, height: 800 });
  const { heights, passes, version, measure } = useRowHeights();
  // The first visible row, its distance from the top, and where the view was then.
  const anchor = useRef<{ key: string; offset: number; scrollTop: number } | null>(null);
  const smoothToEnd = useRef(false);
  const lastTop = useRef(0);
  // The conversation the view has already brought to its end once.
  const openedAtEnd = useRef<string | null>(null);
  // The reveal request handled last, and whether its scroll is still on its way (the
  // first visible row is not held in place meanwhile).
  const revealed = useRef<number | null>(null);
  const revealScrolling = useRef(false);

  const scope = useMemo<ReferenceScope>(
    () => ({
      basePath: projectFolder,
      onLocalPath: (path) => {
        void openTranscriptLocalPath(
          { journeyId: thread.journeyId, projectFolder, ...(openJourneyDocument === null ? {} : { openJourneyDocument }) },
          path,
        );
      },
      onFailure: reportOpeningFailure,
    }),
    [projectFolder, thread.journeyId, openJourneyDocument],
  );

  // Where each row starts, from measured or estimated heights.
  const layout = useMemo(() => {
    return passes.layout(rows, (key) => heights.get(key) ?? ESTIMATED_ROW_HEIGHT);
    // version stands for the measured heights.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rows, version]);

  // A conversation's first drawing holds only the rows on screen, and the margin around
  // them comes a frame later: the first frame of a long conversation then waits for a
  // few rows rather than for all of the margin's.
  const shownKey = `${thread.journeyId}|${thread.threadId}`;
  const [marginFor, setMarginFor] = useState<string | null>(null);
  useEffect(() => {
    if (marginFor === shownKey) return undefined;
    const frame = requestAnimationFrame(() => {
      setMarginFor(shownKey);
    });
    return () => {
      cancelAnimationFrame(frame);
    };
  }, [marginFor, shownKey]);
  const overscan = marginFor === shownKey ? OVERSCAN_PX : 0;

  const range = useMemo(() => {
    const top = Math.min(viewport.top, Math.max(0, layout.total - viewport.height));
    const from = top - overscan;
    const to = top + viewport.height + overscan;
    let first = 0;
    while (first < rows.length - 1 && (layout.tops[first + 1] ?? 0) <= from) first++;
    let last = first;
    while (last < rows.length - 1 && (layout.tops[last + 1] ?? 0) < to) last++;
    return { first, last };
  }, [layout, rows.length, viewport, overscan]);

  const rememberAnchor = useCallback(
    (top: number) => {
      let index = 0;
      while (index < rows.length - 1 && (layout.tops[index + 1] ?? 0) <= top) index++;
      const row = rows[index];
      anchor.current = row === undefined ? null : { key: row.key, offset: (layout.tops[index] ?? 0) - top, scrollTop: top };
    },
    [layout, rows],
  );

  const onScroll = useCallback(() => {
    const element = scroller.current;
    if (element === null) return;
    const distance = element.scrollHeight - element.scrollTop - element.clientHeight;
    // A smooth scroll to the end passes through points far from it; only a move back
    // up (the user's) ends the following it was started for.
    const movingDown = element.scrollTop >= lastTop.current;
    if (revealScrolling.current && Math.abs(element.scrollTop - lastTop.current) < 1) revealScrolling.current = false;
    lastTop.current = element.scrollTop;
    if (smoothToEnd.current && movingDown && distance > FOLLOW_DISTANCE) {
      following.current = true;
    } else {
      smoothToEnd.current = false;
      following.current = distance <= FOLLOW_DISTANCE;
    }
    setAwayFromEnd(!following.current);
    rememberAnchor(element.scrollTop);
    setViewport((current) =>
      current.top === element.scrollTop && current.height === element.clientHeight ? current : { top: element.scrollTop, height: element.clientHeight || current.height },
    );
  }, [rememberAnchor]);

  const scrollToEnd = useCallback((smooth: boolean) => {
    const element = scroller.current;
    if (element === null) return;
    const top = element.scrollHeight;
    if (smooth && typeof element.scrollTo === "function") {
      smoothToEnd.current = true;
      element.scrollTo({ top, behavior: "smooth" });
    } else {
      smoothToEnd.current = false;
      element.scrollTop = top;
    }
  }, []);

  // A message asked for with the rows that hold it (a chapter just read from the index):
  // the view is placed near it before that drawing is painted, so a long conversation is
  // not drawn at its end first. A message among rows already drawn (a search's keystroke)
  // waits for the frame after, as the reveal below does.
  const rowsBefore = useRef(rowOf);
  useLayoutEffect(() => {
    const before = rowsBefore.current;
    rowsBefore.current = rowOf;
    const element = scroller.current;
    if (element === null || reveal === null || revealed.current === reveal.request || before === rowOf || before.has(reveal.messageId)) return;
    const index = rowOf.get(reveal.messageId);
    const row = index === undefined ? undefined : rows[index];
    if (index === undefined || row === undefined) return;
    following.current = false;
    const height = heights.get(row.key) ?? ESTIMATED_ROW_HEIGHT;
    element.scrollTop = Math.max(0, (layout.tops[index] ?? 0) + height / 2 - element.clientHeight / 2);
    setViewport({ top: element.scrollTop, height: element.clientHeight || 800 });
  }, [reveal, rowOf, rows, layout, heights]);

  // A send or another Journey makes the view follow the end again.
  const followKey = `${String(followRequest)}|${thread.journeyId}`;
  const [seenFollowKey, setSeenFollowKey] = useState(followKey);
  if (seenFollowKey !== followKey) {
    setSeenFollowKey(followKey);
    setAwayFromEnd(false);
  }
  const appliedFollowKey = useRef(followKey);

  const streaming = liveRun?.isStreaming ?? false;
  // Follow the end on every change while following; otherwise keep the first visible
  // row where it was.
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element === null) return;
    if (appliedFollowKey.current !== followKey) {
      appliedFollowKey.current = followKey;
      following.current = true;
    }
    if (following.current) {
      // A conversation just opened goes straight to its end: a smooth scroll from the top
      // of a long one would draw every stretch of it on the way down.
      scrollToEnd(!streaming && openedAtEnd.current === shownKey);
      openedAtEnd.current = shownKey;
      return;
    }
    const kept = anchor.current;
    if (streaming || kept === null || revealScrolling.current) return;
    // A scroll whose event has not come yet is the user's (or a jump): it wins.
    if (Math.abs(element.scrollTop - kept.scrollTop) >= 1) return;
    const index = rows.findIndex((row) => row.key === kept.key);
    if (index === -1) return;
    const wanted = (layout.tops[index] ?? 0) - kept.offset;
    if (Math.abs(wanted - element.scrollTop) >= 1) {
      element.scrollTop = wanted;
      anchor.current = { ...kept, scrollTop: element.scrollTop };
    }
  }, [rows, layout, liveRun, streaming, followKey, scrollToEnd, shownKey]);

  // What a reveal reads in the frames after its request: the rows and where they stand then.
  const placed = useRef({ rows, rowOf, layout });
  useLayoutEffect(() => {
    placed.current = { rows, rowOf, layout };
  }, [rows, rowOf, layout]);

  // A revealed message: in the next frame the view jumps near its row when that lies far
  // off; once the row is drawn and measured it scrolls smoothly until the row (or, for a
  // row taller than the view, the occurrence asked for) sits in the middle. Nothing of it
  // runs in the task of the request (a keystroke of a search).
  useEffect(() => {
    const element = scroller.current;
    if (reveal === null || element === null || revealed.current === reveal.request || !rowOf.has(reveal.messageId)) return;
    const { request, messageId, mark } = reveal;
    revealed.current = request;
    following.current = false;
    smoothToEnd.current = false;
    void (async () => {
      await nextFrame();
      const at = placed.current;
      const index = at.rowOf.get(messageId);
      const row = index === undefined ? undefined : at.rows[index];
      if (revealed.current !== request || index === undefined || row === undefined) return;
      const height = heights.get(row.key) ?? ESTIMATED_ROW_HEIGHT;
      const estimated = Math.max(0, (at.layout.tops[index] ?? 0) + height / 2 - element.clientHeight / 2);
      // The scroll's event draws the rows there.
      if (Math.abs(estimated - element.scrollTop) > element.clientHeight * SMOOTH_REVEAL_VIEWS) element.scrollTop = estimated;
      for (let frame = 0; frame < REVEAL_FRAMES; frame++) {
        await nextFrame();
        if (revealed.current !== request) return;
        const frameElement = [...element.querySelectorAll<HTMLElement>(".row-frame")].find((each) => each.dataset.rowKey === row.key);
        if (frameElement === undefined) continue;
        const marks = frameElement.querySelectorAll<HTMLElement>("mark");
        const rowBox = frameElement.getBoundingClientRect();
        const target = rowBox.height > element.clientHeight && mark !== null ? (marks[Math.min(mark, marks.length - 1)] ?? frameElement) : frameElement;
        const box = target.getBoundingClientRect();
        const view = element.getBoundingClientRect();
        const top = Math.max(0, element.scrollTop + box.top - view.top - (element.clientHeight - box.height) / 2);
        if (Math.abs(top - element.scrollTop) < 1) return;
        // The rows' heights were estimated for the jump: a row that came out far from the
        // middle is moved into the view at once, and the scroll that follows is short.
        const away = top - element.scrollTop;
        if (Math.abs(away) > element.clientHeight * NEAR_REVEAL_VIEWS) {
          element.scrollTop = top - Math.sign(away) * element.clientHeight * NEAR_REVEAL_VIEWS * 0.5;
          continue;
        }
        revealScrolling.current = true;
        if (typeof element.scrollTo === "function") element.scrollTo({ top, behavior: "smooth" });
        else element.scrollTop = top;
        return;
      }
    })();
  }, [reveal, rowOf, heights]);

  const currentRow = search?.currentMessageId === null || search === null ? undefined : rowOf.get(search.currentMessageId);

  const visible: Row[] = rows.slice(range.first, range.last + 1);
  const topSpace = layout.tops[range.first] ?? 0;
  const bottomSpace = Math.max(0, layout.total - (layout.tops[range.last] ?? 0) - (heights.get(rows[range.last]?.key ?? "") ?? ESTIMATED_ROW_HEIGHT));
  const liveKey = liveRun?.messageId;
  const imported = useMemo(() => {
    const byMessage = new Map<string, ActivityEvent[]>();
    const unlinked: ActivityEvent[] = [];
    for (const event of readImportedEvents(conversation.importedActivity)) {
      const id = event.related?.messageId;
      if (id === undefined) unlinked.push(event);
      else byMessage.set(id, [...(byMessage.get(id) ?? []), event]);
    }
    if (byMessage.size === 0) return { byRow: new Map<string, ActivityEvent[]>(), unlinked };
    // One stable list per row, so rows stay memoised.
    const byRow = new Map<string, ActivityEvent[]>();
    for (const row of rows) {
      const ids = row.kind === "user" ? [row.message.id] : row.messages.map((message) => message.id);
      const events = ids.flatMap((id) => byMessage.get(id) ?? []);
      if (events.length > 0) byRow.set(row.key, events);
    }
    return { byRow, unlinked };
  }, [conversation.importedActivity, rows]);
  // The model of the answer before each run, to mark a change of model.
  const models = useMemo(() => passes.previousModels(rows, conversation.responseModels), [passes, rows, conversation.responseModels]);

  return (
    <ReferenceScopeProvider value={scope}>
      <PersonaOpenerContext.Provider value={openPersona}>
        <div className={conversation.messages.length === 0 ? "transcript transcript-empty" : "transcript"} data-testid="transcript">
          {conversation.messages.length > 0 && <EarlierHistory thread={thread} sources={sources} disabled={agentWorkRunning} />}
          <SkippedLines />
          {panels}
          <HighlightProvider value={search?.query ?? ""}>
          <div className="transcript-main">
          <div className="transcript-scroll" data-testid="transcript-scroll" ref={scroller} onScroll={onScroll}>
            <ActivityEvents events={imported.unlinked} variant="summary" />
            <div style={{ height: topSpace }} aria-hidden="true" />
            {visible.map((row, offset) => {
              const divider = conversation.chapterDividers?.[row.kind === "user" ? row.message.id : (row.messages[0]?.id ?? "")];
              return (
                <div
                  key={row.key}
                  ref={measure(row.key)}
                  className="row-frame"
                  data-row-key={row.key}
                  data-search-current={currentRow === range.first + offset ? "true" : undefined}
                >
                  {divider !== undefined && <ChapterDividerLine divider={divider} />}
                  {row.kind === "user" ? (
                    <UserRow message={row.message} speaker={user} linked={imported.byRow.get(row.key) ?? NO_EVENTS} />
                  ) : (
                    <AgentRunRow
                      row={row}
                      conversation={conversation}
                      live={liveKey !== undefined && row.messages.some((message) => message.id === liveKey) ? liveRun : null}
                      previousModel={models[range.first + offset] ?? null}
                      linked={imported.byRow.get(row.key) ?? NO_EVENTS}
                    />
                  )}
                </div>
              );
            })}
            <div style={{ height: bottomSpace }} aria-hidden="true" />
            <div className="transcript-end" data-testid="transcript-end" />
          </div>
          </div>
          </HighlightProvider>
          {awayFromEnd && conversation.messages.length > 0 && (
            <button
              type="button"
              className="return-to-latest"
              title={t("Back to latest")}
              onClick={() => {
                following.current = true;
                setAwayFromEnd(false);
                scrollToEnd(true);
              }}
            >
              {t("Return to the latest turn")}
            </button>
          )}
          <Notice />
        </div>
      </PersonaOpenerContext.Provider>
    </ReferenceScopeProvider>
  );
});

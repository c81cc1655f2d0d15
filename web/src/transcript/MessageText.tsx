// Drawing a message text: its Markdown as elements and text nodes only (no markup from the
// text is ever parsed by the page), addresses and confirmed local paths as buttons that
// ask the back end to open them, and copy buttons.
import { createContext, memo, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { afterNextFrame } from "../bridge";
import { MarkdownPieces, plainTextOf, readMarkdown, type Block, type Inline, type MarkdownDrawing } from "../markdown";
import { CopyButton, type CopyLabels } from "./CopyButton";
import { inspectLocalReferences, openExternalUrl, openLocalReference } from "./opening";
import { codeLooksLikePath, hrefKind, referenceSegments } from "./references";
import { t, useLanguage } from "../texts";

export interface ReferenceScope {
  // The Journey's project folder, against which relative paths resolve.
  basePath: string | null;
  // The transcript's own handler for a local path; without one the path opens with the
  // system's opener.
  onLocalPath?: (path: string) => void;
  // Where a failed opening is told.
  onFailure?: (message: string) => void;
}

const ScopeContext = createContext<ReferenceScope>({ basePath: null });
const ConfirmedContext = createContext<ReadonlySet<string>>(new Set<string>());
const QueryContext = createContext<string>("");

export const ReferenceScopeProvider = ScopeContext.Provider;
// The text every drawn message highlights (the conversation search's, while it is open).
export const HighlightProvider = QueryContext.Provider;

export function useReferenceScope(): ReferenceScope {
  return useContext(ScopeContext);
}

export interface MessageTextProps {
  text: string;
  preserveLineBreaks?: boolean;
  copyCode?: boolean;
  // Highlights this text rather than the one the view around it gives.
  query?: string;
  // While an answer streams its paths are not checked yet: the check runs once the text
  // stops changing, after the frame that draws its end.
  deferReferences?: boolean;
}

// Every local path the text could link, so they are confirmed in one round.
function collectCandidates(blocks: Block[]): string[] {
  const found = new Set<string>();
  const fromText = (text: string) => {
    for (const segment of referenceSegments(text)) if (segment.kind === "candidate") found.add(segment.text);
  };
  const fromInline = (parts: Inline[]) => {
    for (const part of parts) {
      if (part.kind === "text") fromText(part.text);
      else if (part.kind === "link") {
        if (hrefKind(part.href) === "local") found.add(part.href);
      } else if (part.kind === "code") {
        if (codeLooksLikePath(part.text)) found.add(part.text.trim());
        else fromText(part.text);
      } else if (part.kind === "strong" || part.kind === "emphasis") fromInline(part.children);
    }
  };
  const fromBlocks = (list: Block[]) => {
    for (const block of list) {
      switch (block.kind) {
        case "paragraph":
        case "heading":
          fromInline(block.parts);
          break;
        case "plain":
          fromText(block.text);
          break;
        case "list":
          for (const item of block.items) fromBlocks(item.blocks);
          break;
        case "table":
          block.headers.forEach(fromInline);
          for (const row of block.rows) row.forEach(fromInline);
          break;
        case "quote":
          fromBlocks(block.blocks);
          break;
        case "code":
        case "rule":
          break;
      }
    }
  };
  fromBlocks(blocks);
  return [...found];
}

// Recent answers by text and folder: a row scrolled out of view and back asks again
// only once its answer is a minute old, so scrolling a long conversation does not queue
// a check for every row it passes.
const CONFIRMED_FOR_MS = 60_000;
const CONFIRMED_KEPT = 1000;
const recentlyConfirmed = new Map<string, { paths: ReadonlySet<string>; at: number }>();

function rememberConfirmed(key: string, paths: ReadonlySet<string>): void {
  recentlyConfirmed.delete(key);
  recentlyConfirmed.set(key, { paths, at: Date.now() });
  if (recentlyConfirmed.size > CONFIRMED_KEPT) {
    const oldest = recentlyConfirmed.keys().next().value;
    if (oldest !== undefined) recentlyConfirmed.delete(oldest);
  }
}

function recentAnswer(key: string): ReadonlySet<string> | null {
  const kept = recentlyConfirmed.get(key);
  return kept !== undefined && Date.now() - kept.at < CONFIRMED_FOR_MS ? kept.paths : null;
}

// The candidates the back end confirmed; a failed check confirms none, and an answer
// for a text or folder that has changed since is dropped.
function useConfirmed(candidates: string[], basePath: string | null): ReadonlySet<string> {
  const key = JSON.stringify([basePath, candidates]);
  const [confirmed, setConfirmed] = useState<{ key: string; paths: ReadonlySet<string> }>(() => ({
    key,
    paths: recentAnswer(key) ?? NONE_CONFIRMED,
  }));
  useEffect(() => {
    if (candidates.length === 0 || recentAnswer(key) !== null) return;
    let current = true;
    inspectLocalReferences(candidates, basePath).then(
      (paths) => {
        rememberConfirmed(key, paths);
        if (current) setConfirmed({ key, paths });
      },
      () => {
        if (current) setConfirmed({ key, paths: NONE_CONFIRMED });
      },
    );
    return () => {
      current = false;
    };
    // The key stands for both inputs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (confirmed.key === key) return confirmed.paths;
  // The same empty set every time, so the texts below are not drawn again for nothing.
  return recentAnswer(key) ?? NONE_CONFIRMED;
}

export function forgetConfirmedReferences(): void {
  recentlyConfirmed.clear();
}

const NONE_CONFIRMED: ReadonlySet<string> = new Set();

// Where the lower-cased `needle` occurs in `text`, case-insensitively, each search
// starting after the previous match: ranges of `text` itself, also where lower-casing
// changes a character's length ("İ" becomes two code units).
export function findOccurrences(text: string, needle: string): [number, number][] {
  if (needle === "") return [];
  const lower = text.toLowerCase();
  // Where each code unit of `lower` came from, only when the lengths differ.
  let from: number[] | null = null;
  if (lower.length !== text.length) {
    from = [];
    let at = 0;
    for (const character of text) {
      for (let unit = 0; unit < character.toLowerCase().length; unit++) from.push(at);
      at += character.length;
    }
    from.push(text.length);
  }
  const found: [number, number][] = [];
  let at = lower.indexOf(needle);
  while (at !== -1) {
    const end = at + needle.length;
    found.push(from === null ? [at, end] : [from[at] ?? text.length, from[end] ?? text.length]);
    at = lower.indexOf(needle, end);
  }
  return found;
}

function Highlighted({ text }: { text: string }): ReactNode {
  const query = useContext(QueryContext).trim();
  if (query === "") return text;
  const found = findOccurrences(text, query.toLowerCase());
  if (found.length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const [start, end] of found) {
    if (start > at) parts.push(text.slice(at, start));
    parts.push(<mark key={start}>{text.slice(start, end)}</mark>);
    at = end;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

function useOpeners() {
  const scope = useContext(ScopeContext);
  const fail = (failure: unknown) => {
    scope.onFailure?.(failure instanceof Error ? failure.message : String(failure));
  };
  return {
    external: (href: string) => {
      openExternalUrl(href).catch(fail);
    },
    local: (path: string) => {
      if (scope.onLocalPath !== undefined) scope.onLocalPath(path);
      else openLocalReference(path, scope.basePath).catch(fail);
    },
  };
}

function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  const open = useOpeners();
  // The real address is always shown before opening, whatever the label says.
  return (
    <button
      type="button"
      className="text-link external-link"
      title={t("Open external URL {href}", { href: href })}
      data-href={href}
      onClick={() => {
        open.external(href);
      }}
    >
      {children}
    </button>
  );
}

function LocalLink({ path, title, children }: { path: string; title: string; children: ReactNode }) {
  const open = useOpeners();
  return (
    <button
      type="button"
      className="text-link local-link"
      title={title}
      data-path={path}
      onClick={() => {
        open.local(path);
      }}
    >
      {children}
    </button>
  );
}

function Referenced({ text }: { text: string }) {
  const confirmed = useContext(ConfirmedContext);
  return referenceSegments(text).map((segment, index) => {
    switch (segment.kind) {
      case "text":
        return <Highlighted key={index} text={segment.text} />;
      case "url":
        return (
          <ExternalLink key={index} href={segment.href}>
            <Highlighted text={segment.text} />
          </ExternalLink>
        );
      case "candidate":
        return confirmed.has(segment.text) ? (
          <LocalLink key={index} path={segment.text} title={t("Open {text}", { text: segment.text })}>
            <Highlighted text={segment.text} />
          </LocalLink>
        ) : (
          <Highlighted key={index} text={segment.text} />
        );
    }
  });
}

// A link's text: marks as they are, code as code (never a path link inside a link).
function LabelParts({ parts }: { parts: Inline[] }): ReactNode {
  return parts.map((part, index) => {
    switch (part.kind) {
      case "text":
        return <Highlighted key={index} text={part.text} />;
      case "code":
        return <code key={index}>{part.text}</code>;
      case "strong":
        return (
          <strong key={index}>
            <LabelParts parts={part.children} />
          </strong>
        );
      case "emphasis":
        return (
          <em key={index}>
            <LabelParts parts={part.children} />
          </em>
        );
      case "link":
        return <LabelParts key={index} parts={part.children} />;
      case "image":
        return <Highlighted key={index} text={part.alt} />;
      case "break":
        return " ";
    }
  });
}

function MarkdownLink({ href, parts }: { href: string; parts: Inline[] }) {
  const confirmed = useContext(ConfirmedContext);
  const kind = hrefKind(href);
  if (kind === "external") {
    return (
      <ExternalLink href={href}>
        <LabelParts parts={parts} />
      </ExternalLink>
    );
  }
  if (kind === "local" && confirmed.has(href)) {
    return (
      <LocalLink path={href} title={t("Open {href}", { href: href })}>
        <LabelParts parts={parts} />
      </LocalLink>
    );
  }
  // An address the page will not open shows as the text it is.
  return (
    <span>
      <LabelParts parts={parts} />
      {kind === "local" || href !== "" ? ` (${href})` : ""}
    </span>
  );
}

function InlineCode({ text }: { text: string }) {
  const confirmed = useContext(ConfirmedContext);
  const path = text.trim();
  if (codeLooksLikePath(text) && confirmed.has(path)) {
    return (
      <LocalLink path={path} title={t("Open local path")}>
        <code>{text}</code>
      </LocalLink>
    );
  }
  return (
    <code>
      <Referenced text={text} />
    </code>
  );
}

const QUOTE_LABELS: CopyLabels = { idle: "Copy draft text", copied: "Draft text copied", failed: "Copy draft text failed; retry" };
const CODE_LABELS: CopyLabels = { idle: "Copy code block", copied: "Code block copied", failed: "Copy code block failed; retry" };

// The copy text of a quote: its paragraphs, each link as its text and its address.
function quoteCopyText(blocks: Block[]): string {
  const paragraphs: string[] = [];
  const walk = (list: Block[]) => {
    for (const block of list) {
      if (block.kind === "paragraph" || block.kind === "heading") paragraphs.push(plainTextOf(block.parts).trim());
      else if (block.kind === "plain") paragraphs.push(block.text);
      else if (block.kind === "quote") walk(block.blocks);
      else if (block.kind === "list") for (const item of block.items) walk(item.blocks);
    }
  };
  walk(blocks);
  return paragraphs.filter((paragraph) => paragraph !== "").join("\n\n");
}

function drawingWith(copyCode: boolean): MarkdownDrawing {
  return {
    text: (text) => <Referenced text={text} />,
    link: (href, _label, parts) => <MarkdownLink href={href} parts={parts} />,
    code: (text) => <InlineCode text={text} />,
    codeBlock: (language, text) => (
      <div className="code-block">
        {language !== null && <small className="code-language">{language}</small>}
        {copyCode && <CopyButton text={text} labels={CODE_LABELS} />}
        <pre>
          <code>{text}</code>
        </pre>
      </div>
    ),
    quote: (blocks, body) => {
      const copyText = quoteCopyText(blocks);
      return (
        <blockquote className={copyText === "" ? undefined : "copy-quote"}>
          {body}
          {copyText !== "" && <CopyButton text={copyText} labels={QUOTE_LABELS} />}
        </blockquote>
      );
    },
  };
}

// One drawing each way, so a piece that has not changed is not drawn again.
const WITH_CODE_COPY = drawingWith(true);
const WITHOUT_CODE_COPY = drawingWith(false);

const NO_CANDIDATES: string[] = [];

// Whether the text's paths are looked for now. A text first drawn with them deferred (a
// streaming answer) looks for them only after the frame that draws its end: reading every
// path of a long answer takes about as long as a frame, and that frame has the end of the
// stream to draw already.
function usePathsLookedFor(deferred: boolean): boolean {
  const [afterEnd, setAfterEnd] = useState(!deferred);
  useEffect(() => {
    if (deferred || afterEnd) return undefined;
    let gone = false;
    void afterNextFrame().then(() => {
      if (!gone) setAfterEnd(true);
    });
    return () => {
      gone = true;
    };
  }, [deferred, afterEnd]);
  return !deferred && afterEnd;
}

export const MessageText = memo(function MessageText({
  text,
  preserveLineBreaks = false,
  copyCode = false,
  query,
  deferReferences = false,
}: MessageTextProps) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const scope = useContext(ScopeContext);
  const lookedFor = usePathsLookedFor(deferReferences);
  const candidates = useMemo(
    () => (lookedFor ? collectCandidates(readMarkdown(text, { preserveLineBreaks })) : NO_CANDIDATES),
    [text, preserveLineBreaks, lookedFor],
  );
  const confirmed = useConfirmed(candidates, scope.basePath);
  const drawn = (
    <div className={preserveLineBreaks ? "message-text keep-lines" : "message-text"}>
      <MarkdownPieces text={text} drawing={copyCode ? WITH_CODE_COPY : WITHOUT_CODE_COPY} preserveLineBreaks={preserveLineBreaks} />
    </div>
  );
  return (
    <ConfirmedContext.Provider value={confirmed}>
      {query === undefined ? drawn : <QueryContext.Provider value={query}>{drawn}</QueryContext.Provider>}
    </ConfirmedContext.Provider>
  );
});

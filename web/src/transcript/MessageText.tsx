// Drawing a message text: blocks and inline marks as elements and text nodes only (no
// markup from the text is ever parsed by the page), addresses and confirmed local paths
// as buttons that ask the back end to open them, and copy buttons.
import { createContext, memo, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { afterNextFrame } from "../bridge";
import { CopyButton } from "./CopyButton";
import { inspectLocalReferences, openExternalUrl, openLocalReference } from "./opening";
import { codeLooksLikePath, hrefKind, referenceSegments } from "./references";
import { parseBlocks, parseInline, type Block, type Inline } from "./textBlocks";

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
      } else fromInline(part.children);
    }
  };
  const fromMarked = (text: string) => {
    fromInline(parseInline(text));
  };
  for (const block of blocks) {
    switch (block.kind) {
      case "paragraph":
      case "heading":
        fromMarked(block.text);
        break;
      case "list":
        block.items.forEach(fromMarked);
        break;
      case "table":
        block.headers.forEach(fromMarked);
        block.rows.forEach((row) => {
          row.forEach(fromMarked);
        });
        break;
      case "quote":
        block.paragraphs.forEach(fromMarked);
        break;
      case "code":
        break;
    }
  }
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
      title={`Open external URL ${href}`}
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
          <LocalLink key={index} path={segment.text} title={`Open ${segment.text}`}>
            <Highlighted text={segment.text} />
          </LocalLink>
        ) : (
          <Highlighted key={index} text={segment.text} />
        );
    }
  });
}

function LinkLabel({ label }: { label: string }) {
  const code = /^`([^`]+)`$/.exec(label);
  return code === null ? <Highlighted text={label} /> : <code>{code[1]}</code>;
}

function InlineParts({ parts }: { parts: Inline[] }) {
  const confirmed = useContext(ConfirmedContext);
  return parts.map((part, index) => {
    switch (part.kind) {
      case "text":
        return <Referenced key={index} text={part.text} />;
      case "strong":
        return (
          <strong key={index}>
            <InlineParts parts={part.children} />
          </strong>
        );
      case "emphasis":
        return (
          <em key={index}>
            <InlineParts parts={part.children} />
          </em>
        );
      case "code": {
        const path = part.text.trim();
        if (codeLooksLikePath(part.text) && confirmed.has(path)) {
          return (
            <LocalLink key={index} path={path} title="Open local path">
              <code>{part.text}</code>
            </LocalLink>
          );
        }
        return (
          <code key={index}>
            <Referenced text={part.text} />
          </code>
        );
      }
      case "link": {
        const kind = hrefKind(part.href);
        if (kind === "external") {
          return (
            <ExternalLink key={index} href={part.href}>
              <LinkLabel label={part.label} />
            </ExternalLink>
          );
        }
        if (kind === "local" && confirmed.has(part.href)) {
          return (
            <LocalLink key={index} path={part.href} title={`Open ${part.href}`}>
              <LinkLabel label={part.label} />
            </LocalLink>
          );
        }
        // An address the page will not open shows as the text it is.
        return (
          <span key={index}>
            <LinkLabel label={part.label} />
            {kind === "local" || part.href !== "" ? ` (${part.href})` : ""}
          </span>
        );
      }
    }
  });
}

function Marked({ text }: { text: string }) {
  const parts = useMemo(() => parseInline(text), [text]);
  return <InlineParts parts={parts} />;
}

const QUOTE_LABELS = { idle: "Copy draft text", copied: "Draft text copied", failed: "Copy draft text failed; retry" };
const CODE_LABELS = { idle: "Copy code block", copied: "Code block copied", failed: "Copy code block failed; retry" };

// What a block draws from; equal blocks draw the same, so a block that a streamed chunk
// left as it was is not drawn again.
function blockSource(block: Block): string {
  switch (block.kind) {
    case "paragraph":
    case "heading":
    case "code":
      return `${block.kind}\u0000${block.kind === "heading" ? String(block.level) : block.kind === "code" ? (block.language ?? "") : ""}\u0000${block.text}`;
    default:
      return JSON.stringify(block);
  }
}

const BlockView = memo(
  function BlockView({ block, copyCode }: { block: Block; copyCode: boolean }) {
    return <BlockContent block={block} copyCode={copyCode} />;
  },
  (before, after) => before.copyCode === after.copyCode && blockSource(before.block) === blockSource(after.block),
);

function BlockContent({ block, copyCode }: { block: Block; copyCode: boolean }) {
  switch (block.kind) {
    case "paragraph":
      return (
        <p>
          <Marked text={block.text} />
        </p>
      );
    case "heading":
      return block.level === 2 ? (
        <h2>
          <Marked text={block.text} />
        </h2>
      ) : (
        <h3>
          <Marked text={block.text} />
        </h3>
      );
    case "list": {
      const items = block.items.map((item, index) => (
        <li key={index}>
          <Marked text={item} />
        </li>
      ));
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case "code":
      return (
        <div className="code-block">
          {block.language !== null && <small className="code-language">{block.language}</small>}
          {copyCode && <CopyButton text={block.text} labels={CODE_LABELS} />}
          <pre>
            <code>{block.text}</code>
          </pre>
        </div>
      );
    case "quote":
      return (
        <blockquote className="copy-quote">
          {block.paragraphs.map((paragraph, index) => (
            <p key={index}>
              <Marked text={paragraph} />
            </p>
          ))}
          <CopyButton text={block.copyText} labels={QUOTE_LABELS} />
        </blockquote>
      );
    case "table":
      return (
        <div className="table-scroll">
          <table>
            <thead>
              <tr>
                {block.headers.map((header, index) => (
                  <th key={index} className={`align-${block.alignments[index] ?? "left"}`}>
                    <Marked text={header} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, index) => (
                    <td key={index} className={`align-${block.alignments[index] ?? "left"}`}>
                      <Marked text={cell} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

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
  const scope = useContext(ScopeContext);
  const blocks = useMemo(() => parseBlocks(text, { preserveLineBreaks }), [text, preserveLineBreaks]);
  const lookedFor = usePathsLookedFor(deferReferences);
  const candidates = useMemo(() => (lookedFor ? collectCandidates(blocks) : NO_CANDIDATES), [blocks, lookedFor]);
  const confirmed = useConfirmed(candidates, scope.basePath);
  const drawn = (
    <div className={preserveLineBreaks ? "message-text keep-lines" : "message-text"}>
      {blocks.map((block, index) => (
        <BlockView key={index} block={block} copyCode={copyCode} />
      ))}
    </div>
  );
  return (
    <ConfirmedContext.Provider value={confirmed}>
      {query === undefined ? drawn : <QueryContext.Provider value={query}>{drawn}</QueryContext.Provider>}
    </ConfirmedContext.Provider>
  );
});

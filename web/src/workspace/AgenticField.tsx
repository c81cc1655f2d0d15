// The Agentic Field: the Journey's briefing and the contents of its folder, browsed one
// folder at a time, with a viewer, a history of places, an item menu and a divider.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent, type PointerEvent } from "react";

import { attachPaths, focusComposer } from "../composer";
import { rootStore, useRoot, type RootState } from "../store";
import { BriefingView } from "./BriefingView";
import { readJourneyBriefing } from "./briefings";
import {
  closeMenu,
  collapseFolder,
  copyFullPath,
  expandFolder,
  fullPathOfPlace,
  goBack,
  goForward,
  NO_FOLDER,
  openMenu,
  openNode,
  parentOf,
  reloadField,
  revealNode,
  select,
  selectBriefing,
  setPreviewExpanded,
} from "./field";
import { FileMark } from "./FileMark";
import { Markdown } from "./Markdown";
import { findNode, kindText, markOf, shownPath, sizeText } from "./paths";
import type { DocNode, DocumentContent } from "./state";
import { DEFAULT_TREE_SHARE } from "./state";
import { setResizing, setTreeShare, showConversation } from "./surfaces";
import { type SimpleKey, t } from "../texts";
import { Icon } from "../icons";

const MIN_TREE_PX = 180;
const MIN_VIEWER_PX = 320;
const HIDE_BELOW_PX = 90;
const KEY_STEP = 0.02;

// The share's bounds for a width: 180 pixels and the width less 320, as fractions; 0.2 to
// 0.7 when the width is unknown or those bounds cross.
export function shareBounds(width: number | undefined): [number, number] {
  if (width === undefined || !Number.isFinite(width) || width <= 0) return [0.2, 0.7];
  const low = MIN_TREE_PX / width;
  const high = (width - MIN_VIEWER_PX) / width;
  return low < high ? [low, high] : [0.2, 0.7];
}

export function clampShare(share: number, width: number | undefined): number {
  const value = Number.isFinite(share) ? share : DEFAULT_TREE_SHARE;
  const [low, high] = shareBounds(width);
  return Math.min(high, Math.max(low, value));
}

// Why "Take to the Composer" cannot be used now, or null.
export function takeBlock(state: RootState): string | null {
  const { thread } = state.journeys;
  if (thread.kind !== "ready") return t("The conversation is not ready.");
  const busy = Object.values(state.turn.entries).some(
    (entry) =>
      entry.workspace.journeyId === thread.thread.journeyId &&
      entry.workspace.threadId === thread.thread.threadId &&
      (entry.isStreaming || entry.isFinalizingTurn || entry.agentRun.status === "running"),
  );
  if (busy) return t("A turn is running.");
  if (state.journeys.resetRunning) return t("The Journey is reloading.");
  return null;
}

// Hands the file's full path to the composer of the active Journey as an attachment, and
// shows the Conversation with the composer focused.
async function takeToComposer(relativePath: string): Promise<void> {
  const state = rootStore.get();
  const journeyId = state.workspace.field.journeyId;
  const path = fullPathOfPlace(relativePath);
  if (journeyId === null || path === null || takeBlock(state) !== null) return;
  closeMenu();
  showConversation();
  await attachPaths(journeyId, [path]);
  focusComposer();
}

function Messages() {
  const messages = useRoot((state) => state.workspace.field.messages);
  return (
    <>
      {(["routing", "artifact", "open"] as const).map((slot) =>
        messages[slot] === null ? null : (
          <p key={slot} role="alert" className="field-message" data-testid={`field-message-${slot}`}>
            {messages[slot]}
          </p>
        ),
      )}
    </>
  );
}

function ItemMenuView({ node, onClose }: { node: DocNode; onClose: (refocus: boolean) => void }) {
  const menu = useRoot((state) => state.workspace.field.menu);
  const block = useRoot(takeBlock);
  const hasPath = useRoot(() => fullPathOfPlace(node.relativePath) !== null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    const outside = (event: MouseEvent) => {
      if (list.current !== null && !list.current.contains(event.target as Node)) onClose(false);
    };
    document.addEventListener("mousedown", outside);
    return () => {
      document.removeEventListener("mousedown", outside);
    };
  }, [onClose]);
  if (menu === null) return null;
  const file = node.kind === "file";
  const items: { label: string; disabled?: string | null; run: () => void }[] = [
    { label: t("Open"), run: () => void openNode(node) },
    ...(file ? [{ label: t("Take to the Composer"), disabled: block, run: () => void takeToComposer(node.relativePath) }] : []),
    { label: t("Copy full path"), disabled: hasPath ? null : t(NO_FOLDER), run: () => void copyFullPath(node.relativePath) },
    { label: file ? t("Reveal File...") : t("Reveal Folder..."), run: () => void revealNode(node.relativePath) },
  ];
  return (
    <div
      ref={list}
      className="item-menu"
      role="menu"
      aria-label={t("{name} options", { name: node.name })}
      style={{ left: menu.x, top: menu.y }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onClose(true);
        }
      }}
    >
      {items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          disabled={item.disabled !== undefined && item.disabled !== null}
          title={item.disabled ?? undefined}
          onClick={() => {
            onClose(false);
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

function TreeItems({ nodes, depth }: { nodes: readonly DocNode[]; depth: number }) {
  const expanded = useRoot((state) => state.workspace.field.expanded);
  const selected = useRoot((state) => (state.workspace.field.briefingSelected ? null : state.workspace.field.selected));
  const loading = useRoot((state) => state.workspace.field.loadingFolders);
  const menu = useRoot((state) => state.workspace.field.menu);
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  const menuFor = (node: DocNode, element: HTMLElement, at?: { x: number; y: number }) => {
    const box = element.getBoundingClientRect();
    const place = at ?? { x: box.left + 12, y: box.bottom + 4 };
    openMenu(node.relativePath, place.x, place.y);
  };
  return (
    <>
      {nodes.map((node) => {
        const open = expanded.includes(node.relativePath);
        return (
          <li
            key={node.relativePath}
            role="treeitem"
            aria-expanded={node.kind === "folder" ? open : undefined}
            aria-selected={selected === node.relativePath}
            style={{ paddingLeft: `${String(depth * 14)}px` }}
          >
            <div className="tree-row">
              {node.kind === "folder" && (
                <button
                  type="button"
                  className="tree-toggle"
                  aria-label={open ? t("Collapse {name}", { name: node.name }) : t("Expand {name}", { name: node.name })}
                  onClick={() => {
                    if (open) collapseFolder(node.relativePath);
                    else void expandFolder(node.relativePath);
                  }}
                >
                  <Icon name={open ? "chevronDown" : "chevronRight"} size="1em" />
                </button>
              )}
              <button
                type="button"
                className="tree-item"
                title={node.relativePath}
                data-selected={selected === node.relativePath}
                ref={(element) => {
                  if (element === null) buttons.current.delete(node.relativePath);
                  else buttons.current.set(node.relativePath, element);
                }}
                onClick={() => void select(node.relativePath)}
                onDoubleClick={() => {
                  if (node.kind === "file") void openNode(node);
                }}
                onContextMenu={(event: ReactMouseEvent<HTMLButtonElement>) => {
                  event.preventDefault();
                  menuFor(node, event.currentTarget, { x: event.clientX, y: event.clientY });
                }}
                onKeyDown={(event: KeyboardEvent<HTMLButtonElement>) => {
                  if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
                    event.preventDefault();
                    menuFor(node, event.currentTarget);
                  }
                }}
              >
                <FileMark kind={markOf(node, open)} />
                <span>{node.name}</span>
              </button>
            </div>
            {menu?.relativePath === node.relativePath && (
              <ItemMenuView
                node={node}
                onClose={(refocus) => {
                  closeMenu();
                  if (refocus) buttons.current.get(node.relativePath)?.focus();
                }}
              />
            )}
            {node.kind === "folder" && open && loading.includes(node.relativePath) && (
              <p className="tree-loading">{t("Loading {name}…", { name: node.name })}</p>
            )}
            {node.kind === "folder" && open && node.children.length > 0 && (
              <ul role="group">
                <TreeItems nodes={node.children} depth={depth + 1} />
              </ul>
            )}
          </li>
        );
      })}
    </>
  );
}

function TreePanel() {
  const tree = useRoot((state) => state.workspace.field.tree);
  const treeMessage = useRoot((state) => state.workspace.field.messages.tree);
  const reloading = useRoot((state) => state.workspace.field.reloading);
  const rootSelected = useRoot((state) => !state.workspace.field.briefingSelected && state.workspace.field.selected === "");
  return (
    <section className="tree-panel" aria-label={t("Workspace structure")} data-testid="tree-panel">
      {treeMessage !== null && <p role="alert">{treeMessage}</p>}
      {reloading && <p role="status">{t("Reloading workspace…")}</p>}
      {tree.kind === "loading" ? (
        <div data-testid="tree-loading">
          <h3>{t("Reading the Journey's folder")}</h3>
          <p>{t("Reading the Journey's folder…")}</p>
        </div>
      ) : tree.kind === "error" ? (
        <div role="alert" data-testid="tree-error">
          <h3>{t("The folder is not available")}</h3>
          <p>{tree.message}</p>
        </div>
      ) : tree.status === "empty" ? (
        <div>
          <h3>{t("This Journey's folder is empty")}</h3>
          <p>{t("Files appear here once the Journey has some.")}</p>
        </div>
      ) : (
        <>
          <button type="button" className="tree-root" aria-pressed={rootSelected} onClick={() => void select("")}>
            <FileMark kind="folder-open" />
            <span>{tree.rootLabel}</span>
          </button>
          <ul role="tree" aria-label={t("Journey workspace")}>
            <TreeItems nodes={tree.items} depth={0} />
          </ul>
        </>
      )}
    </section>
  );
}

function Metadata({ node, document }: { node: DocNode; document?: DocumentContent }) {
  const size = document?.sizeBytes ?? node.sizeBytes;
  const modified = document?.modifiedAt ?? node.modifiedAt;
  return (
    <dl className="artifact-metadata" aria-label={t("Details")}>
      <dt>{t("Kind")}</dt>
      <dd>{kindText(node)}</dd>
      {size !== undefined && node.kind === "file" && (
        <>
          <dt>{t("Size")}</dt>
          <dd>{sizeText(size)}</dd>
        </>
      )}
      {modified !== undefined && (
        <>
          <dt>{t("Modified")}</dt>
          <dd>{new Date(modified).toLocaleString()}</dd>
        </>
      )}
    </dl>
  );
}

const unavailableTexts: Readonly<Record<string, SimpleKey>> = {
  unsupported_type: "Unsupported document type: this file is neither text nor an image the viewer draws.",
  oversized: "This file is larger than the viewer shows: 1 MiB for text, 20 MiB for an image.",
  invalid_utf8: "This document is not valid UTF-8 text.",
};

function DocumentBody({ node, document }: { node: DocNode; document: DocumentContent }) {
  if (document.status === "unavailable") {
    return (
      <div className="preview-unavailable">
        <h3>{t("Preview unavailable")}</h3>
        <p>{t(unavailableTexts[document.reason ?? ""] ?? "This item has nothing the viewer can show.")}</p>
      </div>
    );
  }
  const content = document.content ?? "";
  if (document.previewKind === "image") {
    // Pictures, SVG included, only ever through <img>: nothing in them runs.
    return <img className="preview-image" src={content} alt={node.name.trim() === "" ? t("Image") : node.name} />;
  }
  if (document.previewKind === "markdown") return <Markdown text={content} />;
  return <pre className="preview-text">{content}</pre>;
}

function NodeViewer() {
  const viewer = useRoot((state) => state.workspace.field.viewer);
  switch (viewer.kind) {
    case "idle":
      return (
        <div className="node-viewer" data-testid="node-viewer">
          {viewer.message !== null && <p role="status">{viewer.message}</p>}
          <h3>{t("Choose a file or folder")}</h3>
          <p>{t("What it holds and its details appear here.")}</p>
        </div>
      );
    case "loading":
      return (
        <div className="node-viewer" data-testid="node-viewer">
          <h3>{t("Reading…")}</h3>
          <p>{viewer.relativePath}</p>
        </div>
      );
    case "error":
      return (
        <div className="node-viewer" data-testid="node-viewer" role="alert">
          <h3>{t("Not available")}</h3>
          <p>{viewer.message}</p>
        </div>
      );
    case "folder":
      return (
        <div className="node-viewer" data-testid="node-viewer">
          <Metadata node={viewer.node} />
          {viewer.node.children.length === 0 ? (
            <p>{t("This folder is empty.")}</p>
          ) : (
            <ul className="folder-entries">
              {viewer.node.children.map((child) => (
                <li key={child.relativePath}>
                  <button type="button" onClick={() => void select(child.relativePath)}>
                    <FileMark kind={markOf(child)} />
                    <span>{child.name}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      );
    case "document":
      return (
        <div className="node-viewer" data-testid="node-viewer">
          <Metadata node={viewer.node} document={viewer.document} />
          <DocumentBody node={viewer.node} document={viewer.document} />
        </div>
      );
  }
}

function Divider({ panel }: { panel: React.RefObject<HTMLDivElement | null> }) {
  const share = useRoot((state) => state.workspace.treeShare);
  const [dragging, setDragging] = useState(false);
  const width = () => panel.current?.getBoundingClientRect().width;
  const move = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragging || panel.current === null) return;
    const box = panel.current.getBoundingClientRect();
    const distance = event.clientX - box.left;
    if (distance < HIDE_BELOW_PX) {
      setPreviewExpanded(true);
      return;
    }
    setTreeShare(clampShare(distance / box.width, box.width));
  };
  return (
    <div
      className="field-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label={t("Resize workspace tree")}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(share * 100)}
      title={t("Drag to resize. Double click to reset.")}
      tabIndex={0}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.currentTarget.setPointerCapture(event.pointerId);
        setDragging(true);
        setResizing(true);
      }}
      onPointerMove={move}
      onPointerUp={(event) => {
        if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
        setDragging(false);
        setResizing(false);
      }}
      onDoubleClick={() => {
        setTreeShare(DEFAULT_TREE_SHARE);
      }}
      onKeyDown={(event) => {
        const [low, high] = shareBounds(width());
        const next =
          event.key === "ArrowLeft"
            ? share - KEY_STEP
            : event.key === "ArrowRight"
              ? share + KEY_STEP
              : event.key === "Home"
                ? low
                : event.key === "End"
                  ? high
                  : null;
        if (next === null) return;
        event.preventDefault();
        setTreeShare(clampShare(next, width()));
      }}
    />
  );
}

function LocationBar() {
  const briefing = useRoot((state) => state.workspace.field.briefingSelected);
  const selected = useRoot((state) => state.workspace.field.selected);
  const tree = useRoot((state) => state.workspace.field.tree);
  const home = useRoot((state) => state.frame.homeFolder);
  if (briefing) {
    return (
      <footer className="location-bar" aria-label={t("Location")}>
        {t("Journey Briefing · kept by Ostrel for this Journey, not a file in its folder")}
      </footer>
    );
  }
  const path = selected ?? "";
  const node = tree.kind === "ready" && path !== "" ? findNode(tree.items, path) : undefined;
  const folder = path === "" || node?.kind !== "file";
  const full = fullPathOfPlace(path);
  const shown = full === null ? (path === "" ? t("Journey root") : path) : shownPath(full, home);
  return (
    <footer className="location-bar" aria-label={t("Location")}>
      <button
        type="button"
        title={`${full ?? shown}\n${folder ? t("Open this folder") : t("Open this file")}`}
        onClick={() => void openNode({ kind: folder ? "folder" : "file", relativePath: path })}
      >
        {shown}
      </button>
    </footer>
  );
}

function Toolbar({ journeyId }: { journeyId: string }) {
  const field = useRoot((state) => state.workspace.field);
  const { history, previewExpanded, reloading, tree, briefingSelected, selected } = field;
  const node = !briefingSelected && selected !== null && selected !== "" && tree.kind === "ready" ? findNode(tree.items, selected) : undefined;
  const rootShown = !briefingSelected && selected === "";
  return (
    <div className="field-toolbar" role="toolbar" aria-label={t("Agentic Field")}>
      <button
        type="button"
        aria-label={previewExpanded ? t("Show the tree") : t("Hide the tree")}
        title={previewExpanded ? t("Show the tree") : t("Hide the tree")}
        onClick={() => {
          setPreviewExpanded(!previewExpanded);
        }}
      >
        {previewExpanded ? t("Show the tree") : t("Hide the tree")}
      </button>
      <button type="button" aria-label={t("Back")} disabled={history.index <= 0} onClick={() => void goBack()}>
        ‹
      </button>
      <button type="button" aria-label={t("Forward")} disabled={history.index >= history.places.length - 1} onClick={() => void goForward()}>
        ›
      </button>
      <button
        type="button"
        aria-label={t("Reload")}
        title={t("Reload the tree and the viewer")}
        disabled={reloading || tree.kind === "loading"}
        onClick={() => void reloadField(() => readJourneyBriefing(journeyId))}
      >
        <Icon name="refresh" />
      </button>
      <button type="button" aria-label={t("Journey Briefing")} aria-pressed={briefingSelected} onClick={selectBriefing}>
        <Icon name="field" />
      </button>
      {(node !== undefined || rootShown) && (
        <span className="field-selection">
          <FileMark kind={node === undefined ? "folder-open" : markOf(node)} />
          <span>{node?.name ?? (tree.kind === "ready" ? tree.rootLabel : "")}</span>
          {node?.kind === "file" ? (
            <>
              <button type="button" onClick={() => void openNode(node)}>
                {t("Open file")}
              </button>
              <button type="button" onClick={() => void openNode({ kind: "folder", relativePath: parentOf(node.relativePath) })}>
                {t("Open containing folder")}
              </button>
            </>
          ) : (
            <button type="button" onClick={() => void openNode({ kind: "folder", relativePath: node?.relativePath ?? "" })}>
              {t("Open folder")}
            </button>
          )}
        </span>
      )}
    </div>
  );
}

export function AgenticField({ journeyId }: { journeyId: string }) {
  const previewExpanded = useRoot((state) => state.workspace.field.previewExpanded);
  const briefing = useRoot((state) => state.workspace.field.briefingSelected);
  const share = useRoot((state) => state.workspace.treeShare);
  const panel = useRef<HTMLDivElement>(null);
  return (
    <div className="agentic-field" role="tabpanel" aria-label={t("Journey workspace browser")} data-testid="agentic-field">
      <Messages />
      <Toolbar journeyId={journeyId} />
      <div className="field-body" ref={panel}>
        {!previewExpanded && (
          <>
            <div className="field-tree" style={{ flexBasis: `${String(share * 100)}%` }}>
              <TreePanel />
            </div>
            <Divider panel={panel} />
          </>
        )}
        <div className="field-viewer">{briefing ? <BriefingView journeyId={journeyId} /> : <NodeViewer />}</div>
      </div>
      <LocationBar />
    </div>
  );
}

// Dragging rows in the sidebar: a Journey moved in the tree (onto another, beside it, or
// to the root zone) and a pinned Journey placed among the pinned ones. Each gives the
// rows their handlers and drop hints, and the overlay drawn while a drag runs.
import { useCallback, useMemo, type ReactNode } from "react";

import { rootStore, useRoot } from "../store";
import { alreadyThere, movePlan, placePinned, treeDropSide, type DropSide } from "./model";
import { dropJourney, setDragHint, setPinned } from "./sidebar";
import { useIndex } from "./sidebarHooks";
import { useRowDrag, type DragState } from "./useRowDrag";
import { t, type SimpleKey } from "../texts";

const cancelText: SimpleKey = "Release here to cancel. Esc also cancels.";

export interface RowDrop<Hint> {
  onPointerDown: (id: string, event: React.PointerEvent) => void;
  clickSuppressed: () => boolean;
  // The side of the row the dragged Journey would land on, or null.
  hintOf: (id: string) => Hint | null;
  // The label (and the root zone) shown while a drag runs.
  overlay: ReactNode;
}

function DragLabel({ drag, text }: { drag: DragState; text: string | null }) {
  return (
    <div className="drag-label" data-testid="drag-label" style={{ left: drag.x + 12, top: drag.y + 12 }}>
      {text}
    </div>
  );
}

// The tree layout: a drop moves the Journey under the registry's rules, told before the
// release by the plan's words.
export function useTreeDrop(enabled: boolean): RowDrop<"before" | "after" | "into"> {
  const index = useIndex();
  const registry = useRoot((state) => state.frame.registry);
  const onDrop = useCallback((drag: DragState) => {
    if (drag.target === null) {
      setDragHint(null);
      return;
    }
    const side = drag.target.id === null ? "root" : treeDropSide(drag.target.offsetY, drag.target.height);
    void dropJourney(drag.id, drag.target.id, side);
  }, []);
  const { drag, onPointerDown, clickSuppressed } = useRowDrag("tree", enabled, onDrop);
  const plan = useMemo(() => {
    if (drag?.target == null) return null;
    const side: DropSide = drag.target.id === null ? "root" : treeDropSide(drag.target.offsetY, drag.target.height);
    return { side, plan: movePlan(index, registry.roots, drag.id, drag.target.id, side) };
  }, [drag, index, registry]);
  const hintOf = (id: string) => (drag?.target?.id === id && plan !== null && plan.side !== "root" ? plan.side : null);
  let overlay: ReactNode = null;
  if (drag !== null) {
    const planText =
      plan === null ? null : plan.plan.kind === "move" ? plan.plan.description : plan.plan.kind === "refused" ? plan.plan.text : null;
    overlay = (
      <>
        <div className="root-zone" data-root-zone="" data-testid="root-zone">
          {t("Drop here to make it a root Journey")}
        </div>
        <DragLabel drag={drag} text={drag.target === null ? t(cancelText) : (planText ?? t(alreadyThere))} />
      </>
    );
  }
  return { onPointerDown, clickSuppressed, hintOf, overlay };
}

function pinnedSide(drag: DragState): "before" | "after" | null {
  const target = drag.target;
  if (target === null) return null;
  return target.offsetY < target.height / 2 ? "before" : "after";
}

// The activity view's pinned rows: a drop places the Journey before or after another
// pinned one.
export function usePinnedDrop(enabled: boolean): RowDrop<"before" | "after"> {
  const index = useIndex();
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const onDrop = useCallback((drag: DragState) => {
    const target = drag.target;
    if (target?.id == null) return;
    const side = target.offsetY < target.height / 2 ? "before" : "after";
    const next = placePinned(rootStore.get().preferences.pinnedJourneyIds, drag.id, target.id, side);
    if (next !== null) setPinned(next);
  }, []);
  const { drag, onPointerDown, clickSuppressed } = useRowDrag("pinned", enabled, onDrop);
  const hintOf = (id: string) => (drag?.target?.id === id ? pinnedSide(drag) : null);
  let overlay: ReactNode = null;
  if (drag !== null) {
    const target = drag.target;
    const targetEntry = target?.id == null ? undefined : index.byId.get(target.id);
    const side = pinnedSide(drag);
    let text: string;
    if (target === null || targetEntry === undefined || side === null || !pinned.includes(targetEntry.journey.id)) {
      text = t(cancelText);
    } else {
      const name = targetEntry.journey.name;
      text =
        placePinned(pinned, drag.id, targetEntry.journey.id, side) === null
          ? t(alreadyThere)
          : side === "before"
            ? t("Place it before {name}", { name })
            : t("Place it after {name}", { name });
    }
    overlay = <DragLabel drag={drag} text={text} />;
  }
  return { onPointerDown, clickSuppressed, hintOf, overlay };
}

// Dragging sidebar rows: armed on a primary press on a row, dragging once the pointer
// has moved 4 pixels, ended on release, cancel, a lost pointer or Escape.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";

export interface DropTarget {
  // The row's Journey id, or null for the root zone.
  id: string | null;
  offsetY: number;
  height: number;
}

export interface DragState {
  id: string;
  x: number;
  y: number;
  target: DropTarget | null;
}

function targetAt(x: number, y: number, zone: string): DropTarget | null {
  const element = document.elementFromPoint(x, y);
  if (!(element instanceof Element)) return null;
  if (element.closest("[data-root-zone]") !== null) return { id: null, offsetY: 0, height: 0 };
  const row = element.closest<HTMLElement>(`[data-drag-zone="${zone}"]`);
  const id = row?.dataset.journeyId;
  if (row === null || id === undefined) return null;
  const rect = row.getBoundingClientRect();
  return { id, offsetY: y - rect.top, height: rect.height };
}

export function useRowDrag(zone: string, enabled: boolean, onDrop: (drag: DragState) => void) {
  const [drag, setDrag] = useState<DragState | null>(null);
  const armed = useRef<{ id: string; x: number; y: number } | null>(null);
  const dragging = useRef<DragState | null>(null);
  // A click that ends a drag does not select the row.
  const suppressClick = useRef(false);
  const dropRef = useRef(onDrop);
  useEffect(() => {
    dropRef.current = onDrop;
  }, [onDrop]);

  const end = useCallback(() => {
    armed.current = null;
    dragging.current = null;
    document.documentElement.classList.remove("dragging-journey");
    setDrag(null);
  }, []);

  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const start = armed.current;
      if (start === null) return;
      if (dragging.current === null) {
        if (Math.abs(event.clientX - start.x) < 4 && Math.abs(event.clientY - start.y) < 4) return;
        document.documentElement.classList.add("dragging-journey");
      }
      const next = { id: start.id, x: event.clientX, y: event.clientY, target: targetAt(event.clientX, event.clientY, zone) };
      dragging.current = next;
      setDrag(next);
    };
    const onUp = (event: PointerEvent) => {
      const current = dragging.current;
      if (current !== null) {
        suppressClick.current = true;
        window.setTimeout(() => {
          suppressClick.current = false;
        }, 0);
        const final = { ...current, target: targetAt(event.clientX, event.clientY, zone) };
        end();
        dropRef.current(final);
        return;
      }
      armed.current = null;
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && (armed.current !== null || dragging.current !== null)) end();
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", end);
    window.addEventListener("blur", end);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", end);
      window.removeEventListener("blur", end);
      window.removeEventListener("keydown", onKey);
    };
  }, [zone, end]);

  const onPointerDown = useCallback(
    (id: string, event: ReactPointerEvent) => {
      if (!enabled || event.button !== 0) return;
      if (event.target instanceof Element && event.target.closest("button, [data-no-drag]") !== null) return;
      armed.current = { id, x: event.clientX, y: event.clientY };
    },
    [enabled],
  );

  return { drag, onPointerDown, clickSuppressed: () => suppressClick.current };
}

// A popover or menu over the page (not a dialog: the page stays usable beside it): it is a
// layer, so Escape closes it before anything beneath it, and a press outside it closes it.
import { useEffect, useRef, type RefObject } from "react";

import { pushLayer } from "./layers";

export interface PopoverOptions {
  // The popover and the control that opened it: a press on either is not a press outside.
  element: RefObject<HTMLElement | null>;
  anchor?: RefObject<HTMLElement | null>;
  // Closes the popover; `byKey` when Escape did, so focus can return to the control.
  close: (byKey: boolean) => void;
  // Whether a press outside closes it too (a menu's does).
  closeOnOutsidePress?: boolean;
}

export function usePopover(open: boolean, { element, anchor, close, closeOnOutsidePress = true }: PopoverOptions): void {
  const closing = useRef(close);
  useEffect(() => {
    closing.current = close;
  });
  useEffect(() => {
    if (!open) return undefined;
    const pop = pushLayer({
      element: () => element.current,
      modal: false,
      escape: () => () => {
        closing.current(true);
        anchor?.current?.focus();
      },
    });
    const outside = (event: PointerEvent) => {
      const target = event.target;
      if (!(target instanceof Node)) return;
      if (element.current?.contains(target) === true || anchor?.current?.contains(target) === true) return;
      closing.current(false);
    };
    if (closeOnOutsidePress) document.addEventListener("pointerdown", outside);
    return () => {
      pop();
      document.removeEventListener("pointerdown", outside);
    };
  }, [open, element, anchor, closeOnOutsidePress]);
}

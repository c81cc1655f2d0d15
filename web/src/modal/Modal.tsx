// The page's one dialog: a backdrop over the whole window and, centred above it, the dialog
// with its heading, its body (which alone scrolls when the window is short) and its
// buttons. Focus moves into it when it opens, stays inside while it is open and goes back
// to where it was when it closes; Escape, the close button and a press on the backdrop do
// what the dialog says they do.
import { useLayoutEffect, useRef, useState, type SyntheticEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

import { t } from "../texts";
import { dialogContainer, focusablesIn, mountContainer, pushLayer, unmountContainer } from "./layers";

import "./modal.css";

export interface ModalClose {
  onClose: () => void;
  disabled?: boolean;
  // The button's words ("Close"); a "×" named by `label` without them.
  text?: string;
  label?: string;
  testId?: string;
}

export interface ModalProps {
  // The dialog's accessible name.
  label: string;
  // An alert dialog asks before something that cannot be undone.
  alert?: boolean;
  eyebrow?: ReactNode;
  title: ReactNode;
  close?: ModalClose;
  // What Escape does; null while the dialog may not be left (a step under way).
  onEscape: (() => void) | null;
  // What a press on the backdrop does; none leaves it doing nothing.
  onBackdrop?: (() => void) | null;
  // The buttons along the dialog's foot.
  footer?: ReactNode;
  // Takes the focus when the dialog opens; otherwise its first control does.
  initialFocus?: RefObject<HTMLElement | null>;
  // The dialog as a form: Enter in a field submits it.
  onSubmit?: (event: SyntheticEvent<HTMLFormElement>) => void;
  // "wide" for a dialog that lays its fields out side by side.
  size?: "normal" | "wide" | "window";
  className?: string;
  testId?: string;
  backdropTestId?: string;
  // Extra attributes the dialog's element carries (data-state and the like).
  data?: Record<`data-${string}`, string | undefined>;
  style?: Record<string, string>;
  children?: ReactNode;
}

export function Modal(props: ModalProps) {
  const [container] = useState(dialogContainer);
  const dialog = useRef<HTMLElement | null>(null);
  // The props the layer reads when a key comes, so a re-render needs no new layer.
  const current = useRef(props);
  useLayoutEffect(() => {
    current.current = props;
  });

  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    mountContainer(container);
    const pop = pushLayer({ element: () => dialog.current, modal: true, escape: () => current.current.onEscape });
    const element = dialog.current;
    if (element !== null) {
      const wanted = current.current.initialFocus?.current ?? null;
      const autofocus = element.querySelector<HTMLElement>("[autofocus], [data-autofocus]");
      (wanted ?? autofocus ?? focusablesIn(element)[0] ?? element).focus();
    }
    return () => {
      pop();
      unmountContainer(container);
      // Back to the control that opened it, unless that went away or lies under another dialog.
      if (before !== null && before.isConnected && before.closest("[inert]") === null) before.focus();
    };
  }, [container]);

  const { label, alert = false, eyebrow, title, close, footer, onSubmit, size = "normal", className, testId, backdropTestId, data, style, children } = props;
  const pressedInside = useRef(false);
  const classes = ["modal", `modal-${size}`, ...(className === undefined ? [] : [className])].join(" ");
  const inner = (
    <>
      <header className="modal-header">
        <div className="modal-heading">
          {eyebrow !== undefined && <small className="modal-eyebrow">{eyebrow}</small>}
          <h2 className="modal-title" data-modal-part="title">
            {title}
          </h2>
        </div>
        {close !== undefined && (
          <button
            type="button"
            className={close.text === undefined ? "modal-close modal-close-cross" : "modal-close"}
            aria-label={close.text === undefined ? (close.label ?? t("Close")) : close.label}
            data-testid={close.testId}
            disabled={close.disabled}
            onClick={close.onClose}
          >
            {close.text ?? "×"}
          </button>
        )}
      </header>
      <div className="modal-body" data-modal-part="body">
        {children}
      </div>
      {footer !== undefined && <footer className="modal-footer">{footer}</footer>}
    </>
  );
  const shared = {
    role: alert ? "alertdialog" : "dialog",
    "aria-modal": true,
    "aria-label": label,
    className: classes,
    "data-testid": testId,
    "data-modal": "",
    tabIndex: -1,
    style,
    ...data,
  } as const;
  return createPortal(
    <div
      className="modal-backdrop"
      data-testid={backdropTestId}
      onPointerDown={(event) => {
        pressedInside.current = event.target !== event.currentTarget;
      }}
      onClick={(event) => {
        // A press that began inside the dialog (a text selected past its edge) is not one on the backdrop.
        if (event.target === event.currentTarget && !pressedInside.current) current.current.onBackdrop?.();
        pressedInside.current = false;
      }}
    >
      {onSubmit === undefined ? (
        <section
          ref={(element) => {
            dialog.current = element;
          }}
          {...shared}
        >
          {inner}
        </section>
      ) : (
        <form
          ref={(element) => {
            dialog.current = element;
          }}
          {...shared}
          onSubmit={onSubmit}
        >
          {inner}
        </form>
      )}
    </div>,
    container,
  );
}

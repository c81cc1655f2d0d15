// The layers over the page: every open dialog and popover, the newest on top. Only the top
// one hears Escape; while a dialog is open everything beneath it is inert (neither focused
// nor clicked nor read out), and focus stays inside it.

export interface Layer {
  // The dialog's own element, or the popover's (with the control that opened it).
  element: () => HTMLElement | null;
  modal: boolean;
  // What Escape does; null lets it pass (a dialog that may not close now).
  escape: () => (() => void) | null;
}

const stack: Layer[] = [];
const listeners = new Set<() => void>();

export function topLayer(): Layer | null {
  return stack.at(-1) ?? null;
}

export function anyModalOpen(): boolean {
  return stack.some((layer) => layer.modal);
}

// Told whenever a layer opens: the window's tooltip of what lay under the pointer must
// not stand over the dialog or menu that opened there.
const openedListeners = new Set<() => void>();

export function onLayerOpened(listener: () => void): () => void {
  openedListeners.add(listener);
  return () => {
    openedListeners.delete(listener);
  };
}

// A panel that opens in the page, though no layer, must not be covered by a tooltip either.
export function panelOpened(): void {
  for (const listener of [...openedListeners]) listener();
}

// Told whenever a layer opens or closes.
export function onLayersChanged(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// The portal containers of the open dialogs, the newest last.
const containers: HTMLElement[] = [];

// Everything in the body but the top dialog's container is inert while a dialog is open.
function applyInert(): void {
  const top = containers.at(-1) ?? null;
  for (const child of Array.from(document.body.children)) {
    if (!(child instanceof HTMLElement)) continue;
    const inert = top !== null && child !== top;
    if (inert) child.setAttribute("inert", "");
    else child.removeAttribute("inert");
  }
}

export function dialogContainer(): HTMLElement {
  const container = document.createElement("div");
  container.className = "modal-layer";
  return container;
}

export function mountContainer(container: HTMLElement): void {
  document.body.append(container);
  containers.push(container);
  applyInert();
}

export function unmountContainer(container: HTMLElement): void {
  const index = containers.indexOf(container);
  if (index !== -1) containers.splice(index, 1);
  container.remove();
  applyInert();
}

function changed(): void {
  for (const listener of [...listeners]) listener();
}

export function pushLayer(layer: Layer): () => void {
  stack.push(layer);
  if (stack.length === 1) document.addEventListener("keydown", onKeyDown);
  for (const listener of [...openedListeners]) listener();
  changed();
  return () => {
    const index = stack.indexOf(layer);
    if (index !== -1) stack.splice(index, 1);
    if (stack.length === 0) document.removeEventListener("keydown", onKeyDown);
    changed();
  };
}

const focusable =
  'a[href], button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function focusablesIn(element: HTMLElement): HTMLElement[] {
  // A control that is not drawn (in a closed disclosure, hidden) cannot take the focus.
  const drawn = (each: HTMLElement) => (typeof each.checkVisibility === "function" ? each.checkVisibility() : true);
  return [...element.querySelectorAll<HTMLElement>(focusable)]
    .filter((each) => each.closest("[inert]") === null && drawn(each))
    // In the document's order, whichever part of the selector each matched.
    .sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

// Tab and Shift+Tab go round the top dialog's controls.
function keepFocus(event: KeyboardEvent, element: HTMLElement): void {
  const items = focusablesIn(element);
  if (items.length === 0) {
    event.preventDefault();
    element.focus();
    return;
  }
  const first = items[0];
  const last = items.at(-1);
  const at = document.activeElement;
  const inside = at instanceof Node && element.contains(at);
  if (event.shiftKey && (!inside || at === first || at === element)) {
    event.preventDefault();
    last?.focus();
  } else if (!event.shiftKey && (!inside || at === last)) {
    event.preventDefault();
    first?.focus();
  }
}

function onKeyDown(event: KeyboardEvent): void {
  const layer = topLayer();
  if (layer === null) return;
  if (event.key === "Escape") {
    // A control inside that took the key for itself (a field clearing its text) keeps it.
    if (event.defaultPrevented) return;
    const escape = layer.escape();
    event.preventDefault();
    event.stopPropagation();
    escape?.();
    return;
  }
  if (event.key === "Tab" && layer.modal) {
    const element = layer.element();
    if (element !== null) keepFocus(event, element);
  }
}

import { fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { Modal, usePopover } from ".";

function Opener({ onEscape = vi.fn(), onBackdrop }: { onEscape?: () => void; onBackdrop?: () => void }) {
  const [open, setOpen] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <button type="button" onClick={() => { setOpen(true); }}>
        Open
      </button>
      <button type="button">Behind</button>
      {open && (
        <Modal
          label="First"
          title="First dialog"
          close={{ onClose: () => { setOpen(false); } }}
          onEscape={() => {
            onEscape();
            setOpen(false);
          }}
          onBackdrop={onBackdrop ?? null}
          backdropTestId="first-backdrop"
          footer={
            <button type="button" onClick={() => { setInner(true); }}>
              Another
            </button>
          }
        >
          <input aria-label="Field" />
        </Modal>
      )}
      {inner && (
        <Modal label="Second" title="Second dialog" onEscape={() => { setInner(false); }}>
          <button type="button">Inside the second</button>
        </Modal>
      )}
    </>
  );
}

const key = (name: string, shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: name, shiftKey });

describe("the dialog", () => {
  it("takes the focus, keeps Tab inside, and gives the focus back when it closes", () => {
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "First" });
    // The first control: the close button of the heading.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    // Tab goes round: close, field, Another, and back to close.
    (screen.getByRole("button", { name: "Another" })).focus();
    key("Tab");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    key("Tab", true);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Another" }));
    // What lies beneath is out of reach.
    expect(screen.getByRole("button", { name: "Behind", hidden: true }).closest("[inert]")).not.toBeNull();
    expect(dialog.closest("[inert]")).toBeNull();
    key("Escape");
    expect(screen.queryByRole("dialog", { name: "First" })).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(document.querySelector("[inert]")).toBeNull();
  });

  it("hears Escape on the newest dialog only, and a press on the backdrop does what it says", () => {
    const first = vi.fn();
    const backdrop = vi.fn();
    render(<Opener onEscape={first} onBackdrop={backdrop} />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
        const another = screen.getByRole("button", { name: "Another" });
    another.focus();
    fireEvent.click(another);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Inside the second" }));
    // The first dialog lies beneath the second, out of reach too.
    expect(screen.getByRole("dialog", { name: "First", hidden: true }).closest("[inert]")).not.toBeNull();
    key("Escape");
    expect(screen.queryByRole("dialog", { name: "Second" })).toBeNull();
    expect(first).not.toHaveBeenCalled();
    // Focus goes back to the button that opened the second.
    expect(document.activeElement).toBe(another);
    // A press that starts inside the dialog and ends on the backdrop is not a press on it.
    fireEvent.pointerDown(screen.getByRole("textbox", { name: "Field" }));
    fireEvent.click(screen.getByTestId("first-backdrop"));
    expect(backdrop).not.toHaveBeenCalled();
    fireEvent.pointerDown(screen.getByTestId("first-backdrop"));
    fireEvent.click(screen.getByTestId("first-backdrop"));
    expect(backdrop).toHaveBeenCalledTimes(1);
    key("Escape");
    expect(first).toHaveBeenCalledTimes(1);
  });

  it("leaves Escape to a field that took it for itself", () => {
    const escape = vi.fn();
    render(
      <Modal label="Search" title="Search" onEscape={escape}>
        <input
          aria-label="Query"
          onKeyDown={(event) => {
            if (event.key === "Escape") event.preventDefault();
          }}
        />
      </Modal>,
    );
    screen.getByRole("textbox", { name: "Query" }).focus();
    key("Escape");
    expect(escape).not.toHaveBeenCalled();
  });
});

function Menu() {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const element = useRef<HTMLDivElement>(null);
  usePopover(open, { element, anchor, close: () => { setOpen(false); } });
  return (
    <>
      <button type="button" ref={anchor} onClick={() => { setOpen(true); }}>
        Menu
      </button>
      <button type="button">Elsewhere</button>
      {open && (
        <div ref={element} role="menu" aria-label="Items">
          <button type="button" role="menuitem">
            Item
          </button>
        </div>
      )}
    </>
  );
}

describe("a popover", () => {
  it("closes on Escape, giving the focus back to its control, and on a press outside", () => {
    render(<Menu />);
    const control = screen.getByRole("button", { name: "Menu" });
    fireEvent.click(control);
    screen.getByRole("menuitem", { name: "Item" }).focus();
    key("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(control);
    fireEvent.click(control);
    fireEvent.pointerDown(screen.getByRole("menuitem", { name: "Item" }));
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.pointerDown(screen.getByRole("button", { name: "Elsewhere" }));
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

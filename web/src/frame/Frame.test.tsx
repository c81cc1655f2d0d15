import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { FakeShell } from "../testing/fakeShell";
import { Frame } from ".";

describe("Frame", () => {
  it.each([
    [true, "Closing the window quits Tesselin: yes"],
    [false, "Closing the window quits Tesselin: no"],
  ])("shows the close setting %s", async (quits, text) => {
    const shell = new FakeShell().install().resolves("desktop_close_quits_app", quits);
    render(<Frame />);
    expect(await screen.findByText(text)).toBeDefined();
    expect(screen.getByTestId("product-name").textContent).toBe("Tesselin for Ostrel");
    expect(shell.calls).toContainEqual({ command: "desktop_close_quits_app", args: {} });
  });

  it("shows the text of a failed call", async () => {
    new FakeShell().install().rejects("desktop_close_quits_app", "Command desktop_close_quits_app not found");
    render(<Frame />);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Command desktop_close_quits_app not found");
    expect(alert.dataset.testid).toBe("close-quits-app");
  });

  it("refuses an answer of the wrong shape with its own sentence", async () => {
    new FakeShell().install().resolves("desktop_close_quits_app", "yes");
    render(<Frame />);
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The close setting came back in a form Tesselin does not know.",
    );
  });

  it("says so in a plain browser", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    render(<Frame />);
    expect((await screen.findByRole("alert")).textContent).toMatch(/only works inside the Tesselin window/);
    expect(warn).toHaveBeenCalledWith("Could not listen for quit requests:", expect.any(Error));
  });

  it("shows a quit request and stops listening when it goes away", async () => {
    const shell = new FakeShell().install().resolves("desktop_close_quits_app", false);
    const view = render(<Frame />);
    await screen.findByText("Closing the window quits Tesselin: no");
    expect(screen.queryByTestId("quit-requested")).toBeNull();
    await vi.waitFor(() => {
      expect(shell.listenerCount("ostrel-desktop-quit-requested")).toBe(1);
    });
    act(() => {
      shell.emit("ostrel-desktop-quit-requested", null);
    });
    expect(screen.getByTestId("quit-requested").textContent).toBe("A quit was requested.");
    view.unmount();
    expect(shell.listenerCount("ostrel-desktop-quit-requested")).toBe(0);
  });
});

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeShell } from "../testing/fakeShell";
import { cleanMessageText, findSurfaces, personaFromText, personaOfMessage, textEvents } from "./cleaning";
import { forgetConfirmedReferences, MessageText, ReferenceScopeProvider } from "./MessageText";
import { referenceSegments } from "./references";

let shell: FakeShell;

beforeEach(() => {
  forgetConfirmedReferences();
  shell = new FakeShell().install();
});

afterEach(() => {
  vi.useRealTimers();
});

function inspected(): unknown[] {
  return shell.calls.filter((call) => call.command === "inspect_local_references").map((call) => call.args);
}

describe("reference recognition", () => {
  it.each<[string, string, [string, string][]]>([
    ["a docs path ending a sentence keeps the full stop as text", "See docs/guide.md.", [["text", "See "], ["candidate", "docs/guide.md"], ["text", "."]]],
    ["a rooted part right after a letter is no reference", "x/a/b", [["text", "x/a/b"]]],
    ["a tilde before a name stays text", "~name", [["text", "~name"]]],
    ["a tilde before a slash is a candidate", "open ~/notes.md", [["text", "open "], ["candidate", "~/notes.md"]]],
    ["an address stops before a parenthesis and loses trailing marks", "(https://example.com/a).", [["text", "("], ["url", "https://example.com/a"], ["text", ")."]]],
    ["a drive path loses its comma", "C:\\work\\a.txt, then", [["candidate", "C:\\work\\a.txt"], ["text", ", then"]]],
    ["a folder path with an extension", "edit path/to/file.txt now", [["text", "edit "], ["candidate", "path/to/file.txt"], ["text", " now"]]],
    ["a bare name with a known extension", "README.md", [["candidate", "README.md"]]],
    ["a bare name with another extension stays text", "notes.txt", [["text", "notes.txt"]]],
    ["folders without a file name stay text", "abc/def", [["text", "abc/def"]]],
    ["a rooted path after a blank", "at /etc/hosts;", [["text", "at "], ["candidate", "/etc/hosts"], ["text", ";"]]],
    ["a closing bracket is cut off", "[see src/main.tsx]", [["text", "[see "], ["candidate", "src/main.tsx"], ["text", "]"]]],
  ])("%s", (_name, text, expected) => {
    expect(referenceSegments(text).map((segment) => [segment.kind, segment.text])).toEqual(expected);
  });
});

describe("hostile text", () => {
  it("draws markup, event attributes and script addresses as text", async () => {
    shell.resolves("inspect_local_references", []);
    const hostile = [
      "<script>window.__pwned = 1</script>",
      '<img src="x" onerror="window.__pwned = 2">',
      "[click me](javascript:window.__pwned=3)",
      "[page](data:text/html,<b>hi</b>)",
      '<a href="javascript:alert(1)">there</a>',
      "`<iframe src=javascript:alert(1)>`",
    ].join("\n\n");
    const { container } = render(<MessageText text={hostile} />);
    await waitFor(() => {
      expect(container.textContent).toContain("<script>window.__pwned = 1</script>");
    });
    expect(container.querySelector("script, img, iframe, a, object, embed")).toBeNull();
    expect([...container.querySelectorAll("*")].some((element) => [...element.attributes].some((attribute) => /^on|^href$|^src$/i.test(attribute.name)))).toBe(false);
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(container.textContent).toContain("click me (javascript:window.__pwned=3)");
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("shows the real address of an external link before it opens, and opens it through the back end", async () => {
    shell.resolves("open_external_url", null);
    render(<MessageText text="[your bank](https://evil.example/login)" />);
    const link = screen.getByRole("button", { name: "your bank" });
    expect(link.getAttribute("title")).toBe("Open external URL https://evil.example/login");
    fireEvent.click(link);
    await waitFor(() => {
      expect(shell.calls).toContainEqual({ command: "open_external_url", args: { url: "https://evil.example/login" } });
    });
  });
});

describe("Markdown as drawn", () => {
  it("opens a link whose address holds parentheses at its whole address", () => {
    render(<MessageText text="See [C](https://en.wikipedia.org/wiki/C_(language))." />);
    const link = screen.getByRole("button", { name: "C" });
    expect(link.getAttribute("data-href")).toBe("https://en.wikipedia.org/wiki/C_(language)");
    expect(link.parentElement?.textContent).toBe("See C.");
  });

  it("draws task list items as checkboxes the reader cannot change, and pictures as their description", () => {
    const { container } = render(<MessageText text={"- [x] built\n- [ ] tested\n\n![the logo](https://evil.example/x.png)"} />);
    const boxes = screen.getAllByRole("checkbox");
    expect(boxes.map((box) => [(box as HTMLInputElement).checked, (box as HTMLInputElement).disabled])).toEqual([
      [true, true],
      [false, true],
    ]);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("the logo");
  });

  it("draws again only the last piece of a growing answer", () => {
    const first = "# Plan\n\nOne paragraph.\n\n";
    const { container, rerender } = render(<MessageText text={`${first}Second`} />);
    const heading = container.querySelector("h2");
    const paragraph = container.querySelector("p");
    rerender(<MessageText text={`${first}Second paragraph, longer now.`} />);
    expect(container.querySelector("h2")).toBe(heading);
    expect(container.querySelector("p")).toBe(paragraph);
    expect(container.textContent).toContain("Second paragraph, longer now.");
  });
});

describe("local references", () => {
  it("links only the paths the back end confirms, checked in one call with the project folder", async () => {
    shell.resolves("inspect_local_references", ["docs/a.md"]).resolves("open_local_reference", null);
    render(
      <ReferenceScopeProvider value={{ basePath: "/work/garden" }}>
        <MessageText text={"Read docs/a.md and docs/b.md, then `src/x.ts` and [the plan](plan/next.md)."} />
      </ReferenceScopeProvider>,
    );
    const link = await screen.findByRole("button", { name: "docs/a.md" });
    expect(inspected()).toEqual([{ paths: ["docs/a.md", "docs/b.md", "src/x.ts", "plan/next.md"], basePath: "/work/garden" }]);
    expect(screen.queryByRole("button", { name: "docs/b.md" })).toBeNull();
    expect(screen.getByText(/the plan/).textContent).toBe("the plan (plan/next.md)");
    fireEvent.click(link);
    await waitFor(() => {
      expect(shell.calls).toContainEqual({ command: "open_local_reference", args: { path: "docs/a.md", basePath: "/work/garden" } });
    });
  });

  it("offers inline code that is a confirmed path as a local path, and hands clicks to the transcript's handler", async () => {
    shell.resolves("inspect_local_references", ["src/x.ts"]);
    const onLocalPath = vi.fn();
    render(
      <ReferenceScopeProvider value={{ basePath: null, onLocalPath }}>
        <MessageText text={"Look at `src/x.ts`."} />
      </ReferenceScopeProvider>,
    );
    fireEvent.click(await screen.findByTitle("Open local path"));
    expect(onLocalPath).toHaveBeenCalledWith("src/x.ts");
    expect(shell.calls.some((call) => call.command === "open_local_reference")).toBe(false);
  });

  it("makes no link when the check fails", async () => {
    shell.rejects("inspect_local_references", "Local reference inspection exceeds its bounded input.");
    render(<MessageText text="Read docs/a.md" />);
    await waitFor(() => {
      expect(inspected()).toHaveLength(1);
    });
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(screen.getByText("Read docs/a.md")).toBeTruthy();
  });

  it("asks again for a text drawn anew only once its answer is a minute old", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    shell.resolves("inspect_local_references", ["docs/a.md"]);
    const first = render(<MessageText text="Read docs/a.md" />);
    await screen.findByRole("button", { name: "docs/a.md" });
    first.unmount();
    render(<MessageText text="Read docs/a.md" />);
    expect(screen.getByRole("button", { name: "docs/a.md" })).toBeTruthy();
    expect(inspected()).toHaveLength(1);
    cleanup();
    vi.advanceTimersByTime(60_000);
    render(<MessageText text="Read docs/a.md" />);
    await waitFor(() => {
      expect(inspected()).toHaveLength(2);
    });
  });

  it("looks for a streamed answer's paths only after the frame that draws its end", async () => {
    // The frame and the quarter-second fallback move only when the test moves them, so a
    // slow machine cannot let the frame pass early.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    shell.resolves("inspect_local_references", ["docs/a.md"]);
    const { rerender } = render(<MessageText text="Read docs/a" deferReferences />);
    rerender(<MessageText text="Read docs/a.md" deferReferences />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(inspected()).toEqual([]);
    // The end is drawn with the text as it stands; its paths are read after that frame.
    rerender(<MessageText text="Read docs/a.md" />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(inspected()).toEqual([]);
    expect(screen.getByText("Read docs/a.md")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersToNextFrame();
      // The task after the frame, then the answer.
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(null);
      });
    });
    vi.useRealTimers();
    expect(await screen.findByRole("button", { name: "docs/a.md" })).toBeTruthy();
    expect(inspected()).toEqual([{ paths: ["docs/a.md"], basePath: null }]);
  });

  it("drops an answer that arrives after the text changed", async () => {
    const answers = shell.defers("inspect_local_references");
    const { rerender } = render(<MessageText text="Read docs/a.md" />);
    rerender(<MessageText text="Read docs/b.md" />);
    await waitFor(() => {
      expect(answers).toHaveLength(2);
    });
    await act(async () => {
      answers[1]?.resolve(["docs/b.md"]);
      answers[0]?.resolve(["docs/a.md"]);
      await Promise.resolve();
    });
    expect(screen.getByRole("button", { name: "docs/b.md" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "docs/a.md" })).toBeNull();
  });
});

describe("copy buttons", () => {
  it("copies a code block and tells for two seconds that it did", async () => {
    vi.useFakeTimers();
    shell.resolves("plugin:clipboard-manager|write_text", null);
    render(<MessageText text={"```sh\nmake test\n```"} copyCode />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copy code block" }));
      await Promise.resolve();
    });
    expect(shell.calls).toContainEqual({ command: "plugin:clipboard-manager|write_text", args: { text: "make test" } });
    expect(screen.getByRole("button", { name: "Code block copied" })).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    expect(screen.getByRole("button", { name: "Copy code block" })).toBeTruthy();
  });

  it("tells a failed copy", async () => {
    shell.rejects("plugin:clipboard-manager|write_text", "no clipboard");
    render(<MessageText text={"> the draft"} />);
    fireEvent.click(screen.getByRole("button", { name: "Copy draft text" }));
    expect(await screen.findByRole("button", { name: "Copy draft text failed; retry" })).toBeTruthy();
  });

  it("gives user messages no code copy button", () => {
    render(<MessageText text={"```\nx\n```"} preserveLineBreaks />);
    expect(screen.queryByRole("button", { name: "Copy code block" })).toBeNull();
  });
});

describe("surfaces and persona marks", () => {
  it("finds surfaces and cuts one inside a fence with its fence", () => {
    const text = "Intro\n\n```text\n<<< VELMOR:STATUS >>>\nall good\n<<< END:STATUS >>>\n```\n\nOutro";
    expect(findSurfaces(text).map((surface) => surface.surfaceType)).toEqual(["STATUS"]);
    expect(cleanMessageText(text)).toBe("Intro\n\nOutro");
  });

  it("drops a surface whose type is reserved", () => {
    expect(findSurfaces("<<< VELMOR:TYPE >>> x <<< END:TYPE >>>")).toEqual([]);
  });

  it.each<[string, string, string | null, string]>([
    ["a leading mark names the persona", "◇ Persona: Garden Keeper\nHello", "Garden Keeper", "Hello"],
    ["a last-line mark", "Done.\n\n◇ garden-keeper", "garden-keeper", "Done."],
    ["an inline mark", "Hi ✦ Persona: scout there", "scout", "Hi  there"],
    ["no mark is the plain agent", "Plain answer", null, "Plain answer"],
  ])("%s", (_name, text, persona, cleaned) => {
    expect(personaFromText(text)).toBe(persona);
    expect(cleanMessageText(text)).toBe(cleaned);
  });

  it("keeps a mark line inside fenced code", () => {
    expect(cleanMessageText("Look:\n```\n◇ scout\n```\nend")).toBe("Look:\n```\n◇ scout\n```\nend");
  });
});

describe("mode banners and box surfaces", () => {
  it("takes a banner with its icon and the persona line after it out of the shown text", () => {
    const text = "△ EXPLORER MODE ACTIVE\n◇ scout\n\nLet us look around.";
    const events = textEvents("ostrel-m1", "2026-01-01T00:00:00.000Z", text);
    expect(events).toEqual([
      expect.objectContaining({
        id: "ostrel-m1-inline-mode",
        kind: "ostrel_mode",
        title: "Explorer Mode active",
        source: { system: "ostrel", table: "messages", id: "m1" },
        payload: { mode: "explorer", transition: "activate", detectedAtRenderTime: true },
      }),
    ]);
    expect(personaOfMessage(text)).toBe("scout");
    expect(cleanMessageText(text)).toBe("Let us look around.");
  });

  it("takes the box and the Ostrel line around a banner", () => {
    const text = "Ostrel\n╭──────────╮\n│ ■ BUILDER MODE DEACTIVATED │\n╰──────────╯\n\nBack to normal.";
    expect(textEvents("m1", "t", text)[0]).toMatchObject({ title: "Builder Mode deactivated", payload: { transition: "deactivate" } });
    expect(cleanMessageText(text)).toBe("Back to normal.");
  });

  it.each<[string, string, string[], string]>([
    ["a titled box is a surface", "Ostrel\n╭────╮\n│ △ STATUS REPORT │\n│ all good │\n╰────╯\nAfter", ["STATUS_REPORT"], "After"],
    ["a box without a title is not", "╭────╮\n│ hello │\n╰────╯", [], "╭────╮\n│ hello │\n╰────╯"],
    ["a required surface", "x [[OSTREL_REQUIRED_SURFACE_BEGIN:plan]] do it [[OSTREL_REQUIRED_SURFACE_END:plan]] y", ["PLAN"], "x  y"],
  ])("%s", (_name, text, types, cleaned) => {
    expect(findSurfaces(text).map((surface) => surface.surfaceType)).toEqual(types);
    expect(cleanMessageText(text)).toBe(cleaned);
  });
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Release } from "../bridge";
import { draftKey, startDrafts } from "../drafts";
import { resetRootStore, rootStore, updateAgent, updateFrame, updateJourneys, type RootState } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import {
  clearComposer,
  Composer,
  dragDropEvent,
  restoreFiles,
  returnText,
  idleConversation,
  putComposerText,
  putOpeningMessage,
  readSelection,
  startComposer,
  type ComposerProps,
  type ComposerSubmission,
  type ConversationStatus,
  type SendTurn,
} from ".";
import { base64Of } from "./attaching";

const journeyId = "north-star";

function record(path: string, change: Record<string, unknown> = {}) {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return {
    schemaVersion: "0.2.0",
    attachmentId: `file-${path.length.toString(16).padStart(24, "0")}${name}`,
    journeyId,
    absolutePath: path,
    displayName: name,
    sizeBytes: 2048,
    selectedAt: "2026-03-01T10:00:00.000Z",
    kind: "file",
    ...change,
  };
}

const thumbnail = { schemaVersion: "0.1.0", mediaType: "image/png", dataUrl: "data:image/png;base64,iVBORw0K", width: 256, height: 128 };

function selection(attachments: unknown[], maxFiles = 32) {
  return { schemaVersion: "0.2.0", maxFiles, attachments };
}

// Promise chains settle within a bounded number of turns; this gives them all of them.
async function settle(): Promise<void> {
  await act(async () => {
    for (let turn = 0; turn < 50; turn += 1) {
      await Promise.resolve();
    }
  });
}

const readyThread = { kind: "ready", thread: { threadId: "journey-thread-north-star" }, active: { generation: 1 } } as unknown as RootState["journeys"]["thread"];

let shell: FakeShell;
let releases: Release[] = [];

beforeEach(() => {
  resetRootStore();
  shell = new FakeShell().install();
  shell.resolves("save_composer_drafts", null);
  updateFrame((frame) => ({
    ...frame,
    activeJourneyId: journeyId,
    marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
  }));
  updateJourneys((journeys) => ({ ...journeys, thread: readyThread }));
  updateAgent((agent) => ({ ...agent, status: "ready" }));
  releases = [startComposer(), startDrafts()];
});

afterEach(() => {
  for (const release of releases) release();
  vi.useRealTimers();
  Reflect.deleteProperty(navigator, "clipboard");
});

// What the conversation surface hands the composer, left empty where a test does not look.
const unwired: Omit<ComposerProps, "status" | "send"> = {
  cancelRun: () => undefined,
  steer: () => undefined,
  queueMessage: () => undefined,
  sendQueue: () => undefined,
  run: null,
  liveModel: null,
  activeMode: null,
  notices: null,
  above: null,
  footer: null,
  model: null,
  voice: null,
  projectFolder: null,
};

function renderComposer(status: Partial<ConversationStatus> = {}, send: SendTurn = () => Promise.resolve(true)) {
  const full: ConversationStatus = { ...idleConversation, canSend: true, ...status };
  return render(<Composer {...unwired} status={full} send={send} />);
}

const textBox = () => screen.getByRole("textbox", { name: "Your message" });
const pendingNames = () => screen.queryAllByTestId("pending-file").map((row) => row.querySelector("span[title]")?.textContent);
const attachmentError = () => screen.queryByTestId("attachment-error")?.textContent ?? null;
const state = (): RootState => rootStore.get();
const calls = (command: string) => shell.calls.filter((call) => call.command === command).map((call) => call.args);

async function chooseAnswering(answer: unknown): Promise<void> {
  shell.resolves("choose_file_attachments", answer);
  fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
  await settle();
}

describe("reading an attachment answer", () => {
  const good = record("/home/ana/a.txt");
  const cases: { name: string; value: unknown; refusal: string }[] = [
    { name: "not an object", value: [], refusal: "File attachment response is invalid." },
    { name: "an unknown key", value: { ...selection([]), extra: 1 }, refusal: "File attachment response contains unsupported fields." },
    { name: "another version", value: { ...selection([]), schemaVersion: "0.1.0" }, refusal: "File attachment response is invalid." },
    { name: "a limit over 32", value: selection([], 33), refusal: "File attachment response is invalid." },
    { name: "more records than the limit", value: selection([good, record("/home/ana/b.txt")], 1), refusal: "File attachment count is invalid." },
    { name: "a record that is not an object", value: selection(["a.txt"]), refusal: "File attachment is invalid." },
    { name: "a record with an unknown key", value: selection([{ ...good, mode: 1 }]), refusal: "File attachment contains unsupported fields." },
    { name: "a record of another Journey", value: selection([{ ...good, journeyId: "other" }]), refusal: "File attachment is invalid or belongs to another Journey." },
    { name: "a relative path", value: selection([{ ...good, absolutePath: "a.txt" }]), refusal: "File attachment is invalid or belongs to another Journey." },
    { name: "a path with NUL", value: selection([{ ...good, absolutePath: "/a\u0000b" }]), refusal: "File attachment is invalid or belongs to another Journey." },
    { name: "a date that does not parse", value: selection([{ ...good, selectedAt: "soon" }]), refusal: "File attachment is invalid or belongs to another Journey." },
    { name: "a negative size", value: selection([{ ...good, sizeBytes: -1 }]), refusal: "File attachment is invalid or belongs to another Journey." },
    { name: "an image without a preview", value: selection([{ ...good, kind: "image" }]), refusal: "File attachment image preview is inconsistent." },
    { name: "a file with a preview", value: selection([{ ...good, thumbnail }]), refusal: "File attachment image preview is inconsistent." },
    { name: "a preview with an unknown key", value: selection([{ ...good, kind: "image", thumbnail: { ...thumbnail, alt: "x" } }]), refusal: "File attachment thumbnail contains unsupported fields." },
    { name: "a preview over 512 pixels", value: selection([{ ...good, kind: "image", thumbnail: { ...thumbnail, width: 513 } }]), refusal: "File attachment thumbnail is invalid." },
    { name: "a preview that is not a PNG data URL", value: selection([{ ...good, kind: "image", thumbnail: { ...thumbnail, dataUrl: "data:image/svg+xml;base64,AA" } }]), refusal: "File attachment thumbnail is invalid." },
    { name: "a preview over 512 KiB", value: selection([{ ...good, kind: "image", thumbnail: { ...thumbnail, dataUrl: `data:image/png;base64,${"A".repeat(524_288)}` } }]), refusal: "File attachment thumbnail is invalid." },
    { name: "one path twice", value: selection([good, { ...good, attachmentId: "file-2" }]), refusal: "File attachment response contains duplicate paths or IDs." },
    { name: "one id twice", value: selection([good, { ...record("/home/ana/b.txt"), attachmentId: good.attachmentId }]), refusal: "File attachment response contains duplicate paths or IDs." },
  ];
  for (const { name, value, refusal } of cases) {
    it(`refuses ${name}`, () => {
      expect(() => readSelection(value, journeyId)).toThrow(refusal);
    });
  }

  it("accepts Windows and POSIX paths and sorts them", () => {
    const read = readSelection(
      selection([record("/home/ana/z.txt"), record("C:\\Data\\a.txt"), record("\\\\server\\share\\b.txt"), { ...record("/home/ana/p.png"), kind: "image", thumbnail }]),
      journeyId,
    );
    expect(read.attachments.map((file) => file.absolutePath)).toEqual(
      ["/home/ana/z.txt", "C:\\Data\\a.txt", "\\\\server\\share\\b.txt", "/home/ana/p.png"].sort((a, b) => a.localeCompare(b)),
    );
    expect(read.attachments.find((file) => file.kind === "image")?.thumbnail).toEqual(thumbnail);
  });
});

describe("attaching from the file dialog", () => {
  it("titles the system's dialog in the page's language", async () => {
    setLanguage("pt-BR");
    try {
      renderComposer();
      shell.resolves("choose_file_attachments", selection([]));
      fireEvent.click(screen.getByRole("button", { name: "Anexar arquivos" }));
      await settle();
      expect(calls("choose_file_attachments")).toEqual([{ journeyId, title: "Anexar arquivos" }]);
    } finally {
      setLanguage("en");
    }
  });

  it("asks the back end for the selected Journey and lists what it answers", async () => {
    renderComposer();
    await chooseAnswering(selection([record("/home/ana/b.txt", { sizeBytes: 1536 }), { ...record("/home/ana/a.png", { sizeBytes: 3_250_000 }), kind: "image", thumbnail }]));
    expect(calls("choose_file_attachments")).toEqual([{ journeyId, title: "Attach files" }]);
    expect(pendingNames()).toEqual(["a.png", "b.txt"]);
    expect(screen.getByText("2 files selected")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Preview of a.png" }).getAttribute("src")).toBe(thumbnail.dataUrl);
    expect(screen.getByText("1.5 KiB")).toBeTruthy();
    expect(screen.getByText("3.1 MiB")).toBeTruthy();
  });

  it("a cancelled dialog changes nothing", async () => {
    renderComposer();
    await chooseAnswering(selection([record("/home/ana/a.txt")]));
    await chooseAnswering(selection([]));
    expect(pendingNames()).toEqual(["a.txt"]);
  });

  it("a file already pending is replaced by its new record", async () => {
    renderComposer();
    await chooseAnswering(selection([record("/home/ana/a.txt", { sizeBytes: 10 })]));
    await chooseAnswering(selection([record("/home/ana/a.txt", { sizeBytes: 20 })]));
    expect(state().composer.pending.map((file) => file.sizeBytes)).toEqual([20]);
  });

  it("refuses a 33rd file and keeps the 32", async () => {
    renderComposer();
    const paths = Array.from({ length: 32 }, (_, at) => `/home/ana/f${String(at).padStart(2, "0")}.txt`);
    await chooseAnswering(selection(paths.map((path) => record(path))));
    await chooseAnswering(selection([record("/home/ana/g.txt")]));
    expect(attachmentError()).toBe("Attach no more than 32 files to one message.");
    expect(state().composer.pending.map((file) => file.absolutePath)).toEqual(paths);
  });

  it("shows a refusal of the back end or of the check for 8 seconds", async () => {
    vi.useFakeTimers();
    renderComposer();
    shell.rejects("choose_file_attachments", "Could not resolve a selected file.");
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    await settle();
    expect(attachmentError()).toBe("Could not resolve a selected file.");
    expect(screen.getByRole("button", { name: "Attach files" })).toHaveProperty("disabled", false);
    act(() => {
      vi.advanceTimersByTime(7999);
    });
    expect(attachmentError()).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(attachmentError()).toBeNull();
  });

  it("drops an answer that arrives after another Journey was selected", async () => {
    renderComposer();
    const [answer] = shell.defers("choose_file_attachments");
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    act(() => {
      updateFrame((frame) => ({ ...frame, activeJourneyId: "other-journey" }));
    });
    answer?.resolve(selection([record("/home/ana/a.txt")]));
    await settle();
    expect(state().composer.pending).toEqual([]);
  });

  it("removing one file, clearing all, and selecting another Journey take the files off", async () => {
    renderComposer();
    await chooseAnswering(selection([record("/home/ana/a.txt"), record("/home/ana/b.txt"), record("/home/ana/c.txt")]));
    fireEvent.click(screen.getByRole("button", { name: "Remove file b.txt" }));
    expect(pendingNames()).toEqual(["a.txt", "c.txt"]);
    fireEvent.click(screen.getByRole("button", { name: "Clear all" }));
    expect(screen.queryByTestId("pending-files")).toBeNull();
    await chooseAnswering(selection([record("/home/ana/a.txt")], 8));
    act(() => {
      updateFrame((frame) => ({ ...frame, activeJourneyId: "other-journey" }));
    });
    expect(state().composer).toMatchObject({ pending: [], fileLimit: 32, error: null });
  });

  it("opens a pending file's path through the back end, against the Journey's folder when it has one", async () => {
    shell.resolves("open_local_reference", null);
    const view = renderComposer();
    await chooseAnswering(selection([record("/work/north-star/pasted/p.png")]));
    fireEvent.click(screen.getByTitle("Open /work/north-star/pasted/p.png"));
    view.rerender(<Composer {...unwired} status={{ ...idleConversation, canSend: true }} send={() => Promise.resolve(true)} projectFolder="/work/north-star" />);
    fireEvent.click(screen.getByTitle("Open /work/north-star/pasted/p.png"));
    await settle();
    expect(calls("open_local_reference")).toEqual([
      { path: "/work/north-star/pasted/p.png", basePath: null },
      { path: "/work/north-star/pasted/p.png", basePath: "/work/north-star" },
    ]);
  });

  it("the paperclip, removal and clearing wait while the run is in progress", async () => {
    const view = renderComposer();
    await chooseAnswering(selection([record("/home/ana/a.txt")]));
    view.rerender(<Composer {...unwired} status={{ ...idleConversation, canSend: true, runActive: true }} send={() => Promise.resolve(true)} />);
    for (const name of ["Attach files", "Remove file a.txt", "Clear all"]) {
      expect(screen.getByRole("button", { name })).toHaveProperty("disabled", true);
    }
  });
});

describe("attaching dropped files", () => {
  it("shows the overlay while files are dragged and attaches the dropped paths", async () => {
    shell.resolves("inspect_file_attachments", selection([record("/home/ana/a.txt"), record("/home/ana/b.txt")]));
    renderComposer();
    await settle();
    act(() => {
      shell.emit(dragDropEvent, { type: "enter", paths: ["/home/ana/a.txt"] });
    });
    expect(screen.getByTestId("drop-overlay").textContent).toBe("Drop files to attach");
    act(() => {
      shell.emit(dragDropEvent, { type: "drop", paths: ["/home/ana/b.txt", "/home/ana/a.txt"] });
    });
    await settle();
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    expect(calls("inspect_file_attachments")).toEqual([{ journeyId, paths: ["/home/ana/b.txt", "/home/ana/a.txt"] }]);
    expect(pendingNames()).toEqual(["a.txt", "b.txt"]);
  });

  it("attaches nothing while the run is in progress and hides the overlay while agent work runs", async () => {
    shell.resolves("inspect_file_attachments", selection([record("/home/ana/a.txt")]));
    renderComposer({ runActive: true, agentWorkRunning: true });
    await settle();
    act(() => {
      shell.emit(dragDropEvent, { type: "over" });
    });
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    act(() => {
      shell.emit(dragDropEvent, { type: "drop", paths: ["/home/ana/a.txt"] });
    });
    await settle();
    expect(calls("inspect_file_attachments")).toEqual([]);
  });

  it("a leave takes the overlay away and a payload of another shape is dropped", async () => {
    renderComposer();
    await settle();
    act(() => {
      shell.emit(dragDropEvent, { type: "enter" });
      shell.emit(dragDropEvent, { type: "hover" });
    });
    expect(screen.getByTestId("drop-overlay")).toBeTruthy();
    act(() => {
      shell.emit(dragDropEvent, { type: "leave" });
    });
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
  });
});

function paste(target: HTMLElement, text: string, files: File[]): boolean {
  return fireEvent.paste(target, { clipboardData: { getData: (type: string) => (type === "text/plain" ? text : ""), files } });
}

describe("attaching from the clipboard", () => {
  const png = () => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4])], "image.png", { type: "image/png" });

  it("text together with files pastes the text and attaches nothing", async () => {
    renderComposer();
    expect(paste(textBox(), "a line", [png()])).toBe(true);
    await settle();
    expect(shell.calls.filter((call) => call.command !== "save_composer_drafts")).toEqual([]);
  });

  it("files copied in a file manager are found by name", async () => {
    shell.resolves("inspect_clipboard_files", selection([record("/home/ana/Report.pdf")]));
    renderComposer();
    expect(paste(textBox(), "  ", [new File(["%PDF"], "Report.pdf", { type: "application/pdf" })])).toBe(false);
    await settle();
    expect(calls("inspect_clipboard_files")).toEqual([{ journeyId, names: ["Report.pdf"] }]);
    expect(pendingNames()).toEqual(["Report.pdf"]);
  });

  it("a screenshot without a file is saved in the Journey and attached", async () => {
    shell.resolves("inspect_clipboard_files", selection([]));
    shell.resolves("save_pasted_image", selection([{ ...record("/work/north-star/pasted/pasted-20260301-100000.png"), kind: "image", thumbnail }]));
    renderComposer();
    paste(textBox(), "", [png()]);
    await settle();
    expect(calls("save_pasted_image")).toEqual([{ journeyId, dataBase64: "iVBORwECAwQ=" }]);
    expect(pendingNames()).toEqual(["pasted-20260301-100000.png"]);
  });

  const refusals: { name: string; files: () => File[]; pending?: number; refusal: string }[] = [
    {
      name: "a file the clipboard cannot resolve that is not an image",
      files: () => [new File(["notes"], "notes.txt", { type: "text/plain" })],
      refusal: "This file could not be attached by pasting. Use the paperclip, or drop the file on the window. Nothing was attached.",
    },
    {
      name: "a pasted image of 21 MiB",
      files: () => [new File([new Uint8Array(21 * 1_048_576)], "big.png", { type: "image/png" })],
      refusal: "The pasted image is 21.0 MB, over the 20 MB limit for a pasted image. Nothing was attached.",
    },
    {
      name: "pasted images over the file limit",
      files: () => [png(), png()],
      pending: 31,
      refusal: "Attach no more than 32 files to one message. Nothing was attached.",
    },
  ];
  for (const { name, files, pending, refusal } of refusals) {
    it(`refuses ${name} and saves nothing`, async () => {
      shell.resolves("inspect_clipboard_files", selection([]));
      renderComposer();
      if (pending !== undefined) {
        await chooseAnswering(selection(Array.from({ length: pending }, (_, at) => record(`/home/ana/f${String(at).padStart(2, "0")}.txt`))));
      }
      paste(textBox(), "", files());
      await settle();
      expect(attachmentError()).toBe(refusal);
      expect(calls("save_pasted_image")).toEqual([]);
      expect(state().composer.pending).toHaveLength(pending ?? 0);
    });
  }

  // The window's web view gives a paste of a screenshot no data at all; the clipboard's
  // own reading has the picture.
  function clipboardHolding(read: () => Promise<unknown[]>): void {
    Object.defineProperty(navigator, "clipboard", { value: { read }, configurable: true });
  }
  const item = (types: Record<string, Blob>) => ({ types: Object.keys(types), getType: (type: string) => Promise.resolve(types[type]) });

  it("a screenshot the paste event does not carry is read from the clipboard and saved", async () => {
    clipboardHolding(() => Promise.resolve([item({ "image/png": new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4])]) })]));
    shell.resolves("inspect_clipboard_files", selection([]));
    shell.resolves("save_pasted_image", selection([{ ...record("/work/north-star/pasted/pasted-20260301-100000.png"), kind: "image", thumbnail }]));
    renderComposer();
    paste(textBox(), "", []);
    await settle();
    expect(calls("inspect_clipboard_files")).toEqual([{ journeyId, names: ["image.png"] }]);
    expect(calls("save_pasted_image")).toEqual([{ journeyId, dataBase64: "iVBORwECAwQ=" }]);
    expect(pendingNames()).toEqual(["pasted-20260301-100000.png"]);
  });

  for (const [name, read] of [
    ["holds only text", () => Promise.resolve([item({ "text/plain": new Blob(["x"]) })])],
    ["cannot be read", () => Promise.reject(new Error("NotAllowedError"))],
  ] as const) {
    it(`an empty paste whose clipboard ${name} attaches nothing and says nothing`, async () => {
      clipboardHolding(read);
      renderComposer();
      paste(textBox(), "", []);
      await settle();
      expect(shell.calls.filter((call) => call.command !== "save_composer_drafts")).toEqual([]);
      expect(attachmentError()).toBeNull();
    });
  }

  it("refuses a paste while the run is in progress without asking the back end", async () => {
    renderComposer({ runActive: true });
    paste(textBox(), "", [png()]);
    await settle();
    expect(attachmentError()).toBe("Nothing can be attached right now. Paste again once the agent has finished.");
    expect(calls("inspect_clipboard_files")).toEqual([]);
  });
});

describe("Base64 of a pasted image", () => {
  it("is one encoding of the whole buffer, whatever its length", () => {
    for (const length of [0, 1, 32_766, 32_767, 32_768, 100_000]) {
      const bytes = Uint8Array.from({ length }, (_, at) => (at * 7919 + 13) % 256);
      const text = base64Of(bytes);
      // Slices padded on their own would make the text longer and break the decoding.
      expect(text).toHaveLength(4 * Math.ceil(length / 3));
      // Compared as the binary string the decoding gives: one string comparison, where a
      // deep equality of the arrays walks every element and takes seconds.
      expect(atob(text)).toBe(Array.from(bytes, (byte) => String.fromCharCode(byte)).join(""));
    }
  });
});

describe("the text box", () => {
  function sendRecorder(accepted: boolean | Error) {
    const sent: ComposerSubmission[] = [];
    const send: SendTurn = (submission) => {
      sent.push(submission);
      return accepted instanceof Error ? Promise.reject(accepted) : Promise.resolve(accepted);
    };
    return { sent, send };
  }

  it("is there only while the conversation's thread is ready", () => {
    updateJourneys((journeys) => ({ ...journeys, thread: { kind: "loading" } }));
    renderComposer();
    expect(screen.queryByTestId("composer")).toBeNull();
    act(() => {
      updateJourneys((journeys) => ({ ...journeys, thread: readyThread }));
    });
    expect(screen.getByTestId("composer")).toBeTruthy();
  });

  it("keeps what is typed in the destination's draft", () => {
    renderComposer();
    fireEvent.change(textBox(), { target: { value: "Plan the week" } });
    expect(state().drafts.drafts[journeyId]).toBe("Plan the week");
  });

  it("Enter sends the text and the files; an accepted send clears both", async () => {
    const { sent, send } = sendRecorder(true);
    renderComposer({}, send);
    await chooseAnswering(selection([record("/home/ana/a.txt")]));
    fireEvent.change(textBox(), { target: { value: "Read the file" } });
    fireEvent.keyDown(textBox(), { key: "Enter" });
    await settle();
    expect(sent).toEqual([
      expect.objectContaining({
        journeyId,
        conversationId: null,
        draftKey: journeyId,
        text: "Read the file",
        attachmentProblem: null,
        preparingAttachments: false,
        fileLimit: 32,
      }),
    ]);
    expect(sent[0]?.pendingFiles.map((file) => file.absolutePath)).toEqual(["/home/ana/a.txt"]);
    expect(textBox()).toHaveProperty("value", "");
    expect(state().composer.pending).toEqual([]);
  });

  for (const outcome of [false, new Error("Live invocation stopped.")]) {
    it(`a send that is ${outcome === false ? "refused" : "rejected"} keeps the text, the files and the draft`, async () => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
      const { sent, send } = sendRecorder(outcome);
      renderComposer({}, send);
      await chooseAnswering(selection([record("/home/ana/a.txt")]));
      fireEvent.change(textBox(), { target: { value: "Keep me" } });
      fireEvent.click(screen.getByRole("button", { name: "Send message" }));
      await settle();
      expect(sent).toHaveLength(1);
      expect(textBox()).toHaveProperty("value", "Keep me");
      expect(state().drafts.drafts[journeyId]).toBe("Keep me");
      expect(pendingNames()).toEqual(["a.txt"]);
      expect(warn).toHaveBeenCalledTimes(outcome === false ? 0 : 1);
      warn.mockRestore();
    });
  }

  const keys: { name: string; text: string; key: Partial<KeyboardEventInit>; files?: boolean; status?: Partial<ConversationStatus>; sends: boolean }[] = [
    { name: "Shift+Enter makes a new line", text: "one", key: { shiftKey: true }, sends: false },
    { name: "Enter with only white space sends nothing", text: "  \n ", key: {}, sends: false },
    { name: "Enter with only white space sends the pending files", text: "  ", key: {}, files: true, sends: true },
    { name: "Enter while the run is under way sends nothing", text: "next", key: {}, status: { runActive: true }, sends: false },
    { name: "Enter while the conversation cannot send sends nothing", text: "next", key: {}, status: { canSend: false }, sends: false },
  ];
  for (const { name, text, key, files, status, sends } of keys) {
    it(name, async () => {
      const { sent, send } = sendRecorder(true);
      renderComposer(status, send);
      if (files === true) await chooseAnswering(selection([record("/home/ana/a.txt")]));
      fireEvent.change(textBox(), { target: { value: text } });
      const notCancelled = fireEvent.keyDown(textBox(), { key: "Enter", ...key });
      await settle();
      expect(sent.length > 0).toBe(sends);
      // Enter without Shift never types its line break.
      expect(notCancelled).toBe(key.shiftKey === true);
    });
  }

  it("Enter steers while steering is offered", () => {
    const steered: string[] = [];
    const { sent, send } = sendRecorder(true);
    render(
      <Composer
        {...unwired}
        status={{ ...idleConversation, canSend: true, runActive: true, runRunning: true, steeringOffered: true }}
        send={send}
        steer={(text) => steered.push(text)}
      />,
    );
    expect(textBox().getAttribute("placeholder")).toBe("Send a correction to the active turn");
    fireEvent.change(textBox(), { target: { value: "Use the other folder" } });
    fireEvent.keyDown(textBox(), { key: "Enter" });
    expect(steered).toEqual(["Use the other folder"]);
    expect(sent).toEqual([]);
    expect(screen.getByRole("button", { name: "Cancel run" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Send message" })).toBeNull();
  });

  it("shows a Desktop Conversation's own draft, keyed by its id in hexadecimal", () => {
    const conversationId = "desk-conv-1";
    putComposerText(journeyId, "for the conversation", { conversationId });
    putComposerText(journeyId, "for the Journey");
    act(() => {
      updateJourneys((journeys) => ({ ...journeys, selection: { kind: "desktop_conversation", journeyId, conversationId } }));
    });
    renderComposer();
    const key = draftKey(journeyId, conversationId);
    expect(key).toBe(`${journeyId}__conversation_6465736b2d636f6e762d31`);
    expect(textBox()).toHaveProperty("value", "for the conversation");
    act(() => {
      updateJourneys((journeys) => ({ ...journeys, selection: { kind: "journey_workspace", journeyId } }));
    });
    expect(textBox()).toHaveProperty("value", "for the Journey");
  });

  it("text put in is cut to 51,200 characters", () => {
    renderComposer();
    act(() => {
      putComposerText(journeyId, "x".repeat(51_201));
    });
    expect((textBox() as HTMLTextAreaElement).value).toHaveLength(51_200);
  });

  it("the opening message shows its line until the text is cleared", () => {
    renderComposer();
    act(() => {
      putOpeningMessage(journeyId, "Let's set up the Journey.");
    });
    expect(screen.getByTestId("opening-line")).toBeTruthy();
    expect(document.activeElement).toBe(textBox());
    fireEvent.change(textBox(), { target: { value: " " } });
    expect(screen.queryByTestId("opening-line")).toBeNull();
    expect(state().composer.opening).toBeNull();
  });
});

describe("the send button", () => {
  const cases: { name: string; status?: Partial<ConversationStatus>; text: string; change?: () => void; label: string; disabled: boolean }[] = [
    { name: "ready with text", text: "go", label: "Send message", disabled: false },
    { name: "blank without files", text: " ", label: "Send message", disabled: true },
    { name: "the conversation cannot send", status: { canSend: false }, text: "go", label: "Send message", disabled: true },
    {
      name: "the agent settings are not ready",
      text: "go",
      change: () => {
        updateAgent((agent) => ({ ...agent, status: "checking" }));
      },
      label: "Send message",
      disabled: true,
    },
    {
      name: "the provider configuration has problems",
      text: "go",
      change: () => {
        updateAgent((agent) => ({ ...agent, applied: { ...agent.applied, command: " " } }));
      },
      label: "Send message",
      disabled: true,
    },
    { name: "during a compaction with text", status: { compacting: true, canSend: false }, text: "later", label: "Send when the compaction ends", disabled: false },
    { name: "during a compaction without text", status: { compacting: true }, text: "", label: "Send when the compaction ends", disabled: true },
    { name: "with a held queue and no text", status: { queue: "held" }, text: "", label: "Send with the waiting messages", disabled: false },
  ];
  for (const { name, status, text, change, label, disabled } of cases) {
    it(`${name}: "${label}", ${disabled ? "disabled" : "enabled"}`, () => {
      change?.();
      renderComposer(status);
      fireEvent.change(textBox(), { target: { value: text } });
      expect(screen.getByRole("button", { name: label })).toHaveProperty("disabled", disabled);
    });
  }

  it("is disabled while an attachment error shows", async () => {
    renderComposer();
    fireEvent.change(textBox(), { target: { value: "go" } });
    shell.rejects("choose_file_attachments", "Could not inspect a selected file.");
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    await settle();
    expect(screen.getByRole("button", { name: "Send message" })).toHaveProperty("disabled", true);
  });

  it("during a compaction the text goes to the waiting queue", () => {
    const queued: [string, string][] = [];
    render(
      <Composer
        {...unwired}
        status={{ ...idleConversation, compacting: true }}
        send={() => Promise.resolve(true)}
        queueMessage={(key, text) => queued.push([key, text])}
      />,
    );
    fireEvent.change(textBox(), { target: { value: "after it" } });
    fireEvent.click(screen.getByRole("button", { name: "Send when the compaction ends" }));
    expect(queued).toEqual([[journeyId, "after it"]]);
  });
});

describe("the run status line", () => {
  it("says Working, then Finishing, naming the step once it has lasted 3 seconds", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-03-01T10:00:00.000Z"));
    const full = { ...idleConversation, canSend: true };
    const send = () => Promise.resolve(true);
    const view = render(<Composer {...unwired} status={full} send={send} run={{ phase: "working" }} />);
    expect(screen.getByTestId("run-status").textContent).toBe("Working");
    const startedAt = Date.now();
    view.rerender(<Composer {...unwired} status={full} send={send} run={{ phase: "finishing", stepLabel: "Saving the conversation", stepStartedAt: startedAt }} />);
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    expect(screen.getByTestId("run-status").textContent).toBe("Finishing");
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(screen.getByTestId("run-status").textContent).toBe("Finishing Saving the conversation");
    view.rerender(<Composer {...unwired} status={full} send={send} run={null} />);
    expect(screen.queryByTestId("run-status")).toBeNull();
  });
});

describe("what the turn run does to the composer", () => {
  const files = () => readSelection(selection([record("/home/ana/a.txt")]), journeyId).attachments;

  it("an accepted send clears the text and the files; one from the waiting queue keeps the text", () => {
    renderComposer();
    for (const [fromQueue, left] of [[true, "typed"], [false, ""]] as const) {
      putComposerText(journeyId, "typed");
      act(() => {
        restoreFiles(files(), false);
      });
      act(() => {
        clearComposer(fromQueue);
      });
      expect(textBox()).toHaveProperty("value", left);
      expect(state().composer.pending).toEqual([]);
    }
  });

  it("a message given back replaces the text, or goes before what was typed since", () => {
    renderComposer();
    act(() => {
      returnText("sent", "before");
    });
    expect(textBox()).toHaveProperty("value", "sent");
    fireEvent.change(textBox(), { target: { value: "typed since" } });
    act(() => {
      returnText("sent", "before");
    });
    expect(textBox()).toHaveProperty("value", "sent\n\ntyped since");
    act(() => {
      returnText("sent", "replace");
    });
    expect(textBox()).toHaveProperty("value", "sent");
  });

  it("files given back come back only when none were chosen since, if asked so", () => {
    renderComposer();
    act(() => {
      restoreFiles(files(), true);
    });
    expect(pendingNames()).toEqual(["a.txt"]);
    const other = readSelection(selection([record("/home/ana/b.txt")]), journeyId).attachments;
    act(() => {
      restoreFiles(other, true);
    });
    expect(pendingNames()).toEqual(["a.txt"]);
    act(() => {
      restoreFiles(other, false);
    });
    expect(pendingNames()).toEqual(["b.txt"]);
  });
});

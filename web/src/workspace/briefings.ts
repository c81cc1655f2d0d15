// The briefings the workspace has read, one per Journey: the Agentic Field's briefing view,
// the readiness of a Journey for its start panel and its empty conversation, and the
// briefing's editor all read the same copy.
import { errorText, RequestSequence } from "../bridge";
import { checkBriefing, LANGUAGE, readBriefing, storedJourneyLanguage, WORKING_AGREEMENT, writeBriefing, type BriefingCheck } from "../briefing";
import type { ReadinessCardProps } from "../composer";
import { journeyReadiness } from "../composer";
import { registryIndex, setSetupOffer, type SetupOffer } from "../journeys";
import { rootStore, updateWorkspace, type RootState } from "../store";
import { lineChanges } from "./lineChanges";
import { shownPath } from "./paths";
import type { BriefingEditor, BriefingRead } from "./state";

const reads = new Map<string, RequestSequence>();

function setRead(journeyId: string, read: BriefingRead): void {
  updateWorkspace((slice) => ({ ...slice, briefings: { ...slice.briefings, [journeyId]: read } }));
}

// The Journey's briefing read afresh; the newest read of each Journey wins. The readiness
// reading's setup offer follows it: waiting while it reads, then offered or plain.
export async function readJourneyBriefing(journeyId: string): Promise<void> {
  const sequence = reads.get(journeyId) ?? new RequestSequence();
  reads.set(journeyId, sequence);
  const ticket = sequence.begin();
  const held = rootStore.get().workspace.briefings[journeyId];
  setRead(journeyId, { status: "loading", briefing: held?.briefing ?? null, error: null });
  setSetupOffer(journeyId, "waiting");
  try {
    const briefing = await readBriefing(journeyId);
    if (!ticket.isCurrent()) return;
    setRead(journeyId, { status: "ready", briefing, error: null });
  } catch (failure) {
    if (!ticket.isCurrent()) return;
    setRead(journeyId, { status: "failed", briefing: null, error: errorText(failure) });
  }
  setSetupOffer(journeyId, setupOfferOf(rootStore.get(), journeyId));
}

// The briefing's check for the Journey, once it was read.
export function checkOf(state: RootState, journeyId: string): BriefingCheck | null {
  const read = state.workspace.briefings[journeyId];
  if (read?.status !== "ready" || read.briefing === null) return null;
  return checkBriefing(read.briefing.content, journeyId, state.preferences.journeyLanguageById[journeyId] ?? null);
}

// What the composer's readiness reading takes of the check.
function composerCheck(check: BriefingCheck) {
  return {
    hasWorkingAgreement: check.fixed.workingAgreement !== "missing",
    notWritten: check.missing.filter((name) => name !== LANGUAGE && name !== WORKING_AGREEMENT),
    appSectionsAsWritten: check.fixed.language === "as_written" && check.fixed.workingAgreement === "as_written",
  };
}

export interface Readiness {
  check: BriefingCheck;
  briefing: ReturnType<typeof composerCheck>;
  readiness: ReturnType<typeof journeyReadiness>;
}

// The last answer per Journey with what it was made from, so a component's selector gets
// the same object while none of them changed.
const readinessMemo = new Map<string, { inputs: readonly unknown[]; value: Readiness | null }>();

export function readinessOf(state: RootState, journeyId: string): Readiness | null {
  const journey = registryIndex(state.frame.registry).byId.get(journeyId)?.journey;
  const inputs = [
    state.workspace.briefings[journeyId],
    journey,
    state.journeys.workspaces[journeyId],
    state.preferences.journeyLanguageById[journeyId],
  ];
  const held = readinessMemo.get(journeyId);
  if (held !== undefined && held.inputs.every((input, index) => Object.is(input, inputs[index]))) return held.value;
  const value = computeReadiness(state, journeyId, journey);
  readinessMemo.set(journeyId, { inputs, value });
  return value;
}

function computeReadiness(
  state: RootState,
  journeyId: string,
  journey: { projectPath?: string; description?: string } | undefined,
): Readiness | null {
  const check = checkOf(state, journeyId);
  if (check === null) return null;
  const briefing = composerCheck(check);
  const readiness = journeyReadiness({
    projectPath: journey?.projectPath ?? "",
    folderNote: state.journeys.workspaces[journeyId]?.note ?? null,
    description: journey?.description ?? "",
    briefing,
  });
  return { check, briefing, readiness };
}

// "waiting" while the briefing is read, "offered" when it has a Working Agreement section
// and the Journey is not yet complete, "plain" otherwise (a failed read too).
export function setupOfferOf(state: RootState, journeyId: string): SetupOffer {
  const read = state.workspace.briefings[journeyId];
  if (read === undefined || read.status === "loading") return "waiting";
  const reading = readinessOf(state, journeyId);
  if (reading === null) return "plain";
  return reading.briefing.hasWorkingAgreement && reading.readiness.level !== "complete" ? "offered" : "plain";
}

// The readiness card of the Journey's empty conversation, once its briefing was read.
export function readinessCardOf(state: RootState, journeyId: string): ReadinessCardProps | null {
  const reading = readinessOf(state, journeyId);
  if (reading === null) return null;
  const entry = registryIndex(state.frame.registry).byId.get(journeyId);
  const preview = state.journeys.workspaces[journeyId];
  return {
    readiness: reading.readiness,
    briefing: reading.briefing,
    folderLabel: preview === undefined ? null : shownPath(preview.path, state.frame.homeFolder),
    setup: {
      journeyId,
      name: entry?.journey.name ?? journeyId,
      ancestors: entry === undefined ? [] : entry.breadcrumb.slice(0, -1),
      description: entry?.journey.description ?? "",
      folder: preview?.path ?? "",
      language: storedJourneyLanguage(journeyId),
    },
  };
}

// The briefing's editor: opened on the briefing as last read, saved on that read's base.
export function openEditor(journeyId: string): void {
  const read = rootStore.get().workspace.briefings[journeyId];
  if (read?.briefing == null) return;
  const { content, updatedAt } = read.briefing;
  updateWorkspace((slice) => ({
    ...slice,
    editor: { journeyId, text: content, base: updatedAt, baseContent: content, saving: false, error: null, changes: null },
  }));
}

export function editText(text: string): void {
  updateWorkspace((slice) => (slice.editor === null ? slice : { ...slice, editor: { ...slice.editor, text } }));
}

export function closeEditor(): void {
  updateWorkspace((slice) => (slice.editor === null ? slice : { ...slice, editor: null }));
}

// Saves the text typed. A refusal (a briefing changed since it was read among them) keeps
// the editor open with every character typed, and says why.
export async function saveEditor(): Promise<void> {
  const editor = rootStore.get().workspace.editor;
  if (editor === null || editor.saving) return;
  updateWorkspace((slice) => (slice.editor === null ? slice : { ...slice, editor: { ...slice.editor, saving: true, error: null } }));
  try {
    const written = await writeBriefing(editor.journeyId, editor.text, editor.base);
    setRead(editor.journeyId, {
      status: "ready",
      briefing: { id: written.id, name: written.name, content: written.content, updatedAt: written.updatedAt },
      error: null,
    });
    updateWorkspace((slice) => (slice.editor?.journeyId === editor.journeyId ? { ...slice, editor: null } : slice));
    setSetupOffer(editor.journeyId, setupOfferOf(rootStore.get(), editor.journeyId));
  } catch (failure) {
    await afterRefusal(editor, errorText(failure));
  }
}

// A save refused: the briefing is read again. When it changed since the edit began (the
// back end refuses a save on an older read), the edit now stands on the briefing as it is and
// shows what changed; every character typed stays, so the next save can go through.
async function afterRefusal(editor: BriefingEditor, error: string): Promise<void> {
  const failed = (shown: string) => {
    updateWorkspace((slice) =>
      slice.editor?.journeyId === editor.journeyId ? { ...slice, editor: { ...slice.editor, saving: false, error: shown } } : slice,
    );
  };
  let newer: Awaited<ReturnType<typeof readBriefing>>;
  try {
    newer = await readBriefing(editor.journeyId);
  } catch {
    failed(error);
    return;
  }
  if (newer.updatedAt === editor.base) {
    failed(error);
    return;
  }
  setRead(editor.journeyId, { status: "ready", briefing: newer, error: null });
  updateWorkspace((slice) =>
    slice.editor?.journeyId === editor.journeyId
      ? {
          ...slice,
          editor: {
            ...slice.editor,
            base: newer.updatedAt,
            baseContent: newer.content,
            saving: false,
            error,
            changes: lineChanges(editor.baseContent, newer.content),
          },
        }
      : slice,
  );
  setSetupOffer(editor.journeyId, setupOfferOf(rootStore.get(), editor.journeyId));
}

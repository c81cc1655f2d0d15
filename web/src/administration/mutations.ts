// Running one Journey mutation: the administration gate, the request (a repeat of the
// pending one keeps its id), the replacement of a deleted active Journey, the answer's
// registry put in place, and the recovery when the tree changed in the companion.
import { invoke } from "../bridge";
import { deletionGate, forgetJourneyImage, refreshRegistry, registryIndex, replaceRegistry, selectJourney, setStatusLine, workingJourneys, type MoveOutcome } from "../journeys";
import { checkRegistry, flattenRegistry, rootStore, type JourneyRegistry } from "../store";
import { shownError, shownText, t, type SimpleKey } from "../texts";
import { administrationStore, setPending, updateDialog, type MutationOperation, type PendingRequest } from "./state";

export const MUTATION_SCHEMA = "ostrel.journey-mutation@1.0";
// The back end's refusal when the tree changed in the companion, compared as it arrives.
// eslint-disable-next-line texts/from-tables -- the back end's sentence, never shown from here
export const TREE_CHANGED = "Journeys changed in Ostrel. Reload the tree and try again.";
export const RELOAD_FIRST: SimpleKey = "Reload Journeys from Ostrel before administering the tree.";
export const AUTHORITY_LOST: SimpleKey = "Verified Journey authority no longer contains the active Journey.";
export const ONLY_JOURNEY: SimpleKey = "The only remaining Journey cannot be deleted.";
export const FAILED_WITHOUT_TREE: SimpleKey = "Journey administration failed without replacing the current tree.";
export const STRUCTURE_UPDATED: SimpleKey = "Journey structure updated from Ostrel.";
export const NEXT_TURN_NOTE: SimpleKey = "The turn now running keeps the folder it started in. The new folder applies to the next turn.";

export type MutationPayload = Record<string, unknown>;

export type MutationResult =
  | { ok: true; registry: JourneyRegistry; problems: string[] }
  // `recovered`: the tree changed in the companion and was reloaded (the message says
  // what the user does next).
  | { ok: false; message: string; recovered: boolean };

function descendantsOf(journeyId: string): { id: string; name: string }[] {
  const entry = registryIndex().byId.get(journeyId);
  const out: { id: string; name: string }[] = [];
  const visit = (children: NonNullable<typeof entry>["journey"]["children"]) => {
    for (const child of children) {
      out.push({ id: child.id, name: child.name });
      visit(child.children);
    }
  };
  if (entry !== undefined) visit(entry.journey.children);
  return out;
}

// The administration gate: a refusal, or what may go ahead with the note to show.
export function administrationGate(operation: MutationOperation, payload: MutationPayload): { refusal: string | null; note: string | null } {
  const inputs = rootStore.get().journeys.runInputs;
  const journeyId = typeof payload.journeyId === "string" ? payload.journeyId : null;
  if (operation === "delete_journey" && journeyId !== null) {
    return { refusal: deletionGate(journeyId, descendantsOf(journeyId), inputs), note: null };
  }
  if ((operation === "set_project_path" || operation === "clear_project_path") && journeyId !== null) {
    return { refusal: null, note: workingJourneys(inputs).has(journeyId) ? t(NEXT_TURN_NOTE) : null };
  }
  return { refusal: null, note: null };
}

// The request to send: the pending one again when this is its repeat, else a new one,
// which becomes the pending one.
export function requestFor(operation: MutationOperation, payload: MutationPayload): PendingRequest {
  if (rootStore.get().frame.registry.source !== "ostrel") throw new Error(t(RELOAD_FIRST));
  const payloadText = JSON.stringify(payload);
  const pending = administrationStore.get().pending;
  if (pending !== null && pending.operation === operation && pending.payloadText === payloadText) return pending;
  const request: PendingRequest = { operation, payloadText, requestId: crypto.randomUUID() };
  setPending(request);
  return request;
}

// The Journey that becomes active when the active one is deleted: its parent, else the
// first other Journey; null when there is none.
export function replacementFor(journeyId: string): string | null {
  const entry = registryIndex().byId.get(journeyId);
  if (entry?.parentId != null) return entry.parentId;
  return flattenRegistry(rootStore.get().frame.registry).find((other) => other.journey.id !== journeyId)?.journey.id ?? null;
}

function failureText(rejection: unknown): string {
  if (rejection instanceof Error) return rejection.message;
  if (typeof rejection === "string" && rejection.trim() !== "") return rejection;
  return t(FAILED_WITHOUT_TREE);
}

function readAnswer(answer: unknown): { registry: JourneyRegistry; problems: string[] } {
  let document: unknown;
  try {
    document = typeof answer === "string" ? JSON.parse(answer) : undefined;
  } catch {
    document = undefined;
  }
  const record = typeof document === "object" && document !== null ? (document as { registry?: unknown; deletion?: unknown }) : {};
  const reading = checkRegistry(record.registry);
  if (!reading.ok) throw new Error(t(AUTHORITY_LOST));
  const deletion = record.deletion;
  const problems =
    typeof deletion === "object" && deletion !== null && Array.isArray((deletion as { problems?: unknown }).problems)
      ? (deletion as { problems: unknown[] }).problems.filter((problem): problem is string => typeof problem === "string")
      : [];
  return { registry: reading.registry, problems };
}

export interface RunOptions {
  // Whether the dialog shows this mutation's phase and message (not for a drag's move).
  dialog: boolean;
  close: boolean;
}

function showFailure(message: string, options: RunOptions): void {
  if (options.dialog) updateDialog((dialog) => ({ ...dialog, phase: "failed", message }));
}

// Runs one mutation to its end. The registry is replaced only by a verified answer; every
// refusal keeps the current tree.
export async function runMutation(operation: MutationOperation, payload: MutationPayload, options: RunOptions): Promise<MutationResult> {
  const gate = administrationGate(operation, payload);
  if (gate.refusal !== null) {
    showFailure(gate.refusal, options);
    return { ok: false, message: gate.refusal, recovered: false };
  }
  if (options.dialog) updateDialog((dialog) => ({ ...dialog, phase: "saving", message: gate.note }));
  const state = rootStore.get();
  const active = state.frame.activeJourneyId;
  const deleted = operation === "delete_journey" && typeof payload.journeyId === "string" ? payload.journeyId : null;
  const deletedName = deleted === null ? null : (registryIndex().byId.get(deleted)?.journey.name ?? deleted);
  const hadImage = deleted !== null && state.preferences.journeyAppearanceById[deleted]?.kind === "custom";
  try {
    const request = requestFor(operation, payload);
    let replacement: string | null = null;
    if (deleted !== null && deleted === active) {
      replacement = replacementFor(deleted);
      if (replacement === null) throw new Error(t(ONLY_JOURNEY));
    }
    const answer = await invoke("mutate_journey_registry", {
      activeJourneyId: active,
      requestJson: JSON.stringify({ schemaVersion: MUTATION_SCHEMA, requestId: request.requestId, operation, payload }),
      ...(replacement === null ? {} : { replacementJourneyId: replacement }),
    });
    const { registry, problems } = readAnswer(answer);
    replaceRegistry(registry);
    if (deleted !== null && hadImage) void forgetJourneyImage(deleted);
    if (replacement !== null) selectJourney(replacement, "pointer");
    setPending(null);
    if (options.dialog) {
      if (options.close) {
        administrationStore.set((current) => ({ ...current, dialog: null }));
      } else {
        updateDialog((dialog) => ({ ...dialog, phase: "idle", message: null }));
      }
    }
    if (deleted !== null) {
      if (problems.length > 0) {
        setStatusLine(t("{name} was deleted from Ostrel, but not everything finished: {problems}", { name: deletedName ?? deleted, problems: problems.map(shownText).join(" ") }), undefined, true);
      }
    } else {
      setStatusLine(t(STRUCTURE_UPDATED), 3000);
    }
    return { ok: true, registry, problems };
  } catch (rejection) {
    const message = failureText(rejection);
    if (message === TREE_CHANGED) {
      const recovered = await recoverFromTreeChange(operation, payload);
      showFailure(recovered, options);
      return { ok: false, message: recovered, recovered: true };
    }
    const shown = shownText(message);
    showFailure(shown, options);
    return { ok: false, message: shown, recovered: false };
  }
}

// After "Journeys changed in Ostrel.": the tree is read again, and the message says what
// the user does next. A creation is checked against the new tree and, when it can still
// be made, its request is built again at the parent's new end.
export async function recoverFromTreeChange(operation: MutationOperation, payload: MutationPayload): Promise<string> {
  let registry: JourneyRegistry;
  try {
    registry = await refreshRegistry();
  } catch (rejection) {
    return t("Journeys changed in Ostrel and could not be reloaded: {cause}", { cause: shownError(rejection) });
  }
  if (operation !== "create_journey") return t("Journeys changed in Ostrel. The tree was reloaded; review the form and confirm again.");
  if (registry.source !== "ostrel") return t(RELOAD_FIRST);
  const index = registryIndex(registry);
  const slug = String(payload.slug);
  if (index.byId.has(slug)) return t('A Journey with id "{slug}" now exists in Ostrel. Choose another id.', { slug });
  const parentId = typeof payload.parentId === "string" ? payload.parentId : null;
  if (parentId !== null && !index.byId.has(parentId)) {
    updateDialog((dialog) => ({ ...dialog, parentId: "" }));
    return t('The parent Journey "{parent}" no longer exists in Ostrel. The parent was reset to Root; review and confirm again.', { parent: parentId });
  }
  const siblings = parentId === null ? registry.roots.length : (index.byId.get(parentId)?.journey.children.length ?? 0);
  setPending(null);
  requestFor("create_journey", { ...payload, position: siblings });
  updateDialog((dialog) => ({ ...dialog, position: String(siblings) }));
  return t('Journeys changed in Ostrel while you were editing. "{slug}" can still be created under {parent}; confirm again to create it.', {
    slug,
    parent: parentId === null ? t("Root") : (index.byId.get(parentId)?.journey.name ?? parentId),
  });
}

// The tree's drag-and-drop moves: the same runner, without the dialog.
export async function moveJourney(journeyId: string, parentId: string | null, position: number): Promise<MoveOutcome> {
  const result = await runMutation("move_journey", { journeyId, parentId, position }, { dialog: false, close: false });
  if (result.ok) return { kind: "moved" };
  return result.recovered ? { kind: "tree_changed" } : { kind: "refused", message: result.message };
}

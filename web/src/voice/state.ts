// The voice area's state and what changes it: the component's status, the dictation in
// progress, installs and removals, the catalog and the notices.
import { appendTranscription } from "../drafts";
import { voiceLanguages, type VoiceLanguage } from "../preferences";
import { createStore, rootStore, updatePreferences, useStore } from "../store";
import { t } from "../texts";
import { startCapture, type VoiceRecording } from "./capture";
import {
  cancelVoiceInstallCommand,
  installVoice,
  readVoiceCatalog,
  readVoiceStatus,
  removeVoice,
  transcribeVoice,
  type VoiceCatalog,
  type VoiceProgress,
  type VoiceStatus,
} from "./commands";
import { voiceErrorCode, voiceErrorText } from "./errors";
import { encodeVoiceWav } from "./wav";

export type VoiceDictation =
  | { kind: "idle" }
  | { kind: "requesting_permission"; draftKey: string }
  | { kind: "recording"; draftKey: string; startedAt: number }
  | { kind: "transcribing"; draftKey: string };

export interface DictationContext {
  draftKey: string;
  label: string;
  language: VoiceLanguage;
}

export interface VoiceState {
  status: VoiceStatus | null;
  dictation: VoiceDictation;
  installing: boolean;
  removing: boolean;
  progress: VoiceProgress | null;
  installDialogOpen: boolean;
  error: string | null;
  notice: string | null;
  microphoneLabel: string | null;
  catalog: VoiceCatalog | null;
  catalogLoading: boolean;
  chosenModel: string | null;
  context: DictationContext | null;
  // What came of an install the user stopped: no failure, so no alert.
  installNotice: string | null;
}

export const initialVoiceState: VoiceState = {
  status: null,
  dictation: { kind: "idle" },
  installing: false,
  removing: false,
  progress: null,
  installDialogOpen: false,
  error: null,
  notice: null,
  microphoneLabel: null,
  catalog: null,
  catalogLoading: false,
  chosenModel: null,
  context: null,
  installNotice: null,
};

export const voiceStore = createStore<VoiceState>(initialVoiceState);
export const noticeClearMs = 8_000;

export function useVoice<T>(selector: (state: VoiceState) => T): T {
  return useStore(voiceStore, selector);
}

function update(change: (state: VoiceState) => Partial<VoiceState>): void {
  voiceStore.set((state) => ({ ...state, ...change(state) }));
}

let recording: VoiceRecording | null = null;
// Where the composer is now, so a transcript that lands elsewhere says where it went.
let shownDraftKey: string | null = null;
const timers: { error?: number; notice?: number } = {};

// Each notice clears itself after 8 seconds unless a newer one replaced it.
function showNotice(which: "error" | "notice", text: string | null): void {
  window.clearTimeout(timers[which]);
  update(() => ({ [which]: text }));
  if (text !== null) {
    timers[which] = window.setTimeout(() => {
      update((state) => (state[which] === text ? { [which]: null } : {}));
    }, noticeClearMs);
  }
}

export function setVoiceError(failure: unknown): void {
  showNotice("error", voiceErrorText(failure));
}

// A sentence already written (the status's own message).
export function showVoiceMessage(text: string): void {
  showNotice("error", text);
}

export function clearVoiceError(): void {
  showNotice("error", null);
}

function failedStatus(failure: unknown): VoiceStatus {
  return {
    state: "unsupported",
    platform: "unknown",
    architecture: "unknown",
    manifestUrl: "",
    message: voiceErrorText(failure),
    componentVersion: undefined,
    modelId: undefined,
    installedAt: undefined,
    sizeBytes: undefined,
  };
}

export async function loadVoiceStatus(): Promise<void> {
  try {
    const status = await readVoiceStatus();
    update(() => ({ status }));
  } catch (failure) {
    update(() => ({ status: failedStatus(failure) }));
  }
}

export function setShownDraftKey(key: string | null): void {
  shownDraftKey = key;
}

// Whether this build can download the component at all: one made without an update
// server has no manifest address.
export function voiceOffered(status: VoiceStatus | null): boolean {
  return status !== null && status.manifestUrl !== "";
}

// The models on offer, for the pickers. A catalog that cannot be read is no failure of the
// user's: the pickers stay away, and an install (of the recommended model) says what is
// wrong if it is tried.
export async function loadVoiceCatalog(): Promise<void> {
  const state = voiceStore.get();
  if (state.catalog !== null || state.catalogLoading || !voiceOffered(state.status)) return;
  update(() => ({ catalogLoading: true }));
  try {
    const catalog = await readVoiceCatalog();
    update((current) => ({
      catalog,
      chosenModel: current.chosenModel ?? current.status?.modelId ?? catalog.defaultModel,
    }));
  } catch (failure) {
    console.warn("Could not read the speech models on offer.", failure);
  } finally {
    update(() => ({ catalogLoading: false }));
  }
}

export function chooseVoiceModel(id: string): void {
  update(() => ({ chosenModel: id }));
}

export function openInstallDialog(): void {
  update(() => ({ installDialogOpen: true }));
  void loadVoiceCatalog();
}

export function closeInstallDialog(): void {
  update((state) => (state.installing ? {} : { installDialogOpen: false }));
}

export async function installVoiceComponent(): Promise<void> {
  const state = voiceStore.get();
  if (state.installing || state.dictation.kind !== "idle") return;
  update(() => ({ installing: true, progress: null, installNotice: null }));
  clearVoiceError();
  try {
    const status = await installVoice(state.chosenModel ?? state.catalog?.defaultModel ?? null, (progress) => {
      update(() => ({ progress }));
    });
    update(() => ({ status }));
    // The catalog comes with the first install that worked, when it could not be read before.
    void loadVoiceCatalog();
  } catch (failure) {
    if (voiceErrorCode(failure) === "voice_download_cancelled") {
      update(() => ({ installNotice: voiceErrorText(failure) }));
    } else {
      setVoiceError(failure);
    }
  } finally {
    update(() => ({ installing: false }));
  }
}

// The Cancel shown while the component downloads.
export async function cancelVoiceInstall(): Promise<void> {
  try {
    await cancelVoiceInstallCommand();
  } catch (failure) {
    console.warn("Could not cancel the voice component download.", failure);
  }
}

export async function removeVoiceComponent(): Promise<void> {
  const state = voiceStore.get();
  if (state.installing || state.removing || state.dictation.kind !== "idle") return;
  update(() => ({ removing: true }));
  clearVoiceError();
  try {
    const status = await removeVoice();
    update(() => ({ status }));
  } catch (failure) {
    setVoiceError(failure);
  } finally {
    update(() => ({ removing: false }));
  }
}

export function setVoiceLanguage(language: VoiceLanguage): void {
  if (!voiceLanguages.includes(language)) return;
  updatePreferences((preferences) => ({ ...preferences, voiceLanguage: language }));
}

export function setVoiceInputDevice(deviceId: string | null): void {
  updatePreferences((preferences) => {
    const next = { ...preferences };
    if (deviceId === null) delete next.voiceInputDeviceId;
    else next.voiceInputDeviceId = deviceId;
    return next;
  });
}

export async function startDictation(draftKey: string, label: string): Promise<void> {
  const state = voiceStore.get();
  if (state.dictation.kind !== "idle" || state.status?.state !== "ready") return;
  const preferences = rootStore.get().preferences;
  const context: DictationContext = { draftKey, label, language: preferences.voiceLanguage };
  update(() => ({ context, dictation: { kind: "requesting_permission", draftKey } }));
  clearVoiceError();
  try {
    const started = await startCapture(preferences.voiceInputDeviceId ?? null, () => {
      void stopDictation();
    });
    if (voiceStore.get().context !== context) {
      started.cancel();
      return;
    }
    recording = started;
    update(() => ({ microphoneLabel: started.label, dictation: { kind: "recording", draftKey, startedAt: Date.now() } }));
  } catch (failure) {
    if (voiceStore.get().context !== context) return;
    recording = null;
    update(() => ({ dictation: { kind: "idle" }, context: null }));
    setVoiceError(failure);
  }
}

export async function stopDictation(): Promise<void> {
  const { context } = voiceStore.get();
  const running = recording;
  if (running === null || context === null) return;
  recording = null;
  update(() => ({ dictation: { kind: "transcribing", draftKey: context.draftKey } }));
  const current = () => voiceStore.get().context === context;
  try {
    const clip = await running.stop();
    const wav = await encodeVoiceWav(clip);
    const answer = await transcribeVoice(wav, context.language === "auto" ? null : context.language);
    if (!current()) return;
    const text = answer.text.trim();
    if (text === "") {
      setVoiceError("voice_recording_empty");
    } else {
      appendTranscription(context.draftKey, text);
      showNotice(
        "notice",
        shownDraftKey === context.draftKey
          ? null
          : t("The voice transcript was added to the draft for {label}, where the recording started.", { label: context.label }),
      );
    }
  } catch (failure) {
    if (!current()) return;
    setVoiceError(failure);
    if (voiceErrorCode(failure) === "voice_component_cannot_start") void loadVoiceStatus();
  } finally {
    if (current()) update(() => ({ context: null, dictation: { kind: "idle" } }));
  }
}

export function cancelDictation(): void {
  recording?.cancel();
  recording = null;
  update(() => ({ context: null, dictation: { kind: "idle" } }));
}

// Tests start from a fresh page.
export function resetVoiceState(): void {
  recording = null;
  shownDraftKey = null;
  window.clearTimeout(timers.error);
  window.clearTimeout(timers.notice);
  voiceStore.set(() => initialVoiceState);
}

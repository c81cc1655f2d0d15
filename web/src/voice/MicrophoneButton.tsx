// The composer's microphone: records, stops, offers the install or explains what is wrong.
import { useEffect } from "react";
import { openSettings } from "../store";
import { shownText, t } from "../texts";
import { VoiceInstallDialog } from "./VoiceInstallDialog";
import { voiceErrorText } from "./errors";
import { openInstallDialog, setShownDraftKey, showVoiceMessage, startDictation, stopDictation, useVoice, type VoiceState } from "./state";

export type VoiceIntent = "stop" | "blocked" | "record" | "install" | "explain";

export function voiceIntent(state: VoiceState, composerBusy: boolean): VoiceIntent {
  if (state.dictation.kind === "recording") return "stop";
  if (state.dictation.kind !== "idle" || state.installing || composerBusy || state.status === null) return "blocked";
  if (state.status.state === "ready") return "record";
  if (state.status.state === "not_installed") return "install";
  return "explain";
}

function voiceLabel(state: VoiceState, intent: VoiceIntent): string {
  if (state.dictation.kind === "recording") return t("Stop recording");
  if (state.dictation.kind === "transcribing") return t("Transcribing…");
  if (state.dictation.kind === "requesting_permission") return t("Waiting for microphone permission");
  if (state.installing) return t("Installing local transcription");
  if (intent === "install") return t("Install local transcription");
  if (intent === "explain") return t("Local transcription needs attention");
  return t("Record a voice prompt");
}

function Glyph({ recording }: { recording: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      {recording ? (
        <rect x="3.5" y="3.5" width="9" height="9" rx="1.5" fill="currentColor" />
      ) : (
        <g fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
          <rect x="5.5" y="1.75" width="5" height="8.5" rx="2.5" />
          <path d="M3.25 7.5a4.75 4.75 0 0 0 9.5 0M8 12.25v2" />
        </g>
      )}
    </svg>
  );
}

export interface MicrophoneButtonProps {
  // The composer's destination: where a transcript goes, and how the notice names it.
  draftKey: string | null;
  label: string;
  // A turn of the open conversation is being started, or files are being added.
  composerBusy: boolean;
}

export function MicrophoneButton({ draftKey, label, composerBusy }: MicrophoneButtonProps) {
  const state = useVoice((voice) => voice);
  useEffect(() => {
    setShownDraftKey(draftKey);
  }, [draftKey]);
  const intent = voiceIntent(state, composerBusy);
  const text = voiceLabel(state, intent);
  const recording = state.dictation.kind === "recording";
  const press = () => {
    switch (intent) {
      case "install":
        openInstallDialog();
        return;
      case "record":
        if (draftKey !== null) void startDictation(draftKey, label);
        return;
      case "stop":
        void stopDictation();
        return;
      case "explain":
        showVoiceMessage(state.status?.message !== undefined ? shownText(state.status.message) : voiceErrorText("voice_component_damaged"));
        openSettings("voice");
        return;
      case "blocked":
        return;
    }
  };
  return (
    <>
      <button
        type="button"
        className="voice-microphone"
        aria-label={text}
        title={text}
        aria-pressed={recording}
        disabled={intent === "blocked" || (intent === "record" && draftKey === null)}
        onClick={press}
      >
        <Glyph recording={recording} />
      </button>
      <VoiceInstallDialog />
    </>
  );
}

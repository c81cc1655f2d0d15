import { t, tn, type SimpleKey } from "../texts";
import { sizeText } from "./sizes";

// The sentence the user reads for each voice failure code, by its English words.
const sentences: Record<string, SimpleKey> = {
  voice_manifest_invalid: "The voice component manifest could not be validated. Installation was not started.",
  voice_model_unknown: "That speech model is not offered by the component manifest.",
  voice_platform_unsupported: "Local transcription is not available for this platform yet.",
  voice_download_failed: "The voice component could not be downloaded. Check the connection and try again.",
  voice_artifact_checksum_mismatch: "A downloaded file failed checksum verification, so nothing was installed.",
  voice_component_unavailable: "The voice component storage could not be prepared.",
  voice_no_update_server:
    "This build of Tesselin was made without an update server, so it cannot download local transcription.",
  voice_manifest_unsigned: "The voice component manifest carries no signature, so nothing was installed.",
  voice_manifest_signature_invalid: "The voice component manifest is not signed by the maker's key, so nothing was installed.",
  voice_download_cancelled: "The download was cancelled, so nothing was installed.",
  voice_download_too_slow:
    "The voice component downloaded too slowly, so it was stopped and nothing was installed. Try again on a better connection.",
  voice_download_deadline:
    "The voice component download took too long, so it was stopped and nothing was installed. Try again on a better connection.",
  voice_no_space: "There is not enough free space to install local transcription. Nothing was installed; free some space and try again.",
  voice_component_damaged: "The installed transcription component is incomplete. Remove it and install again.",
  voice_component_not_installed: "Local transcription is not installed.",
  voice_component_busy: "Another install or removal of local transcription is running. Try again when it has finished.",
  voice_audio_invalid: "The recording could not be prepared for transcription.",
  voice_audio_unsupported_format: "The recording format is not supported for local transcription.",
  voice_audio_too_long: "The recording exceeds the five-minute limit.",
  voice_language_invalid: "The language hint is invalid.",
  voice_transcription_failed: "Local transcription failed. The draft was left unchanged.",
  voice_component_cannot_start:
    "The transcription component cannot start on this computer. The draft was left unchanged. Remove it in Settings > Sound & Voice and install it again.",
  voice_transcription_timeout: "Local transcription took too long and was stopped. The draft was left unchanged.",
  voice_permission_denied: "Microphone access was denied. Allow the microphone in System Settings and try again.",
  voice_capture_unsupported: "This window cannot capture audio. Local transcription is unavailable here.",
  voice_recording_empty: "No audio was captured.",
};

// A failure's code: its message, or the rejected text itself.
export function voiceErrorCode(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return "";
}

// A span of seconds in the largest unit that keeps it readable, rounded up.
function durationText(seconds: number): string {
  if (seconds < 120) return tn("{count} seconds", seconds);
  const minutes = Math.ceil(seconds / 60);
  return minutes < 120 ? tn("{count} minutes", minutes) : tn("{count} hours", Math.ceil(minutes / 60));
}

// The codes whose sentence gives figures, which come after the code, each after a colon.
const withFigures: Record<string, (figures: number[]) => string | null> = {
  voice_download_too_slow: ([rate, window]) =>
    rate === undefined || window === undefined
      ? null
      : t(
          "The voice component downloaded slower than {size} a second for {duration}, so it was stopped and nothing was installed. Try again on a better connection.",
          { size: sizeText(rate), duration: durationText(window) },
        ),
  voice_download_deadline: ([seconds]) =>
    seconds === undefined
      ? null
      : t(
          "The voice component download did not finish within {duration}, so it was stopped and nothing was installed. Try again on a better connection.",
          { duration: durationText(seconds) },
        ),
  voice_no_space: ([needed, free]) =>
    needed === undefined || free === undefined
      ? null
      : t(
          "There is not enough free space to install local transcription: it needs {needed} and {free} are free. Nothing was installed; free some space and try again.",
          { needed: sizeText(needed), free: sizeText(free) },
        ),
};

export function voiceErrorText(failure: unknown): string {
  const code = voiceErrorCode(failure).trim();
  if (code === "") return t("Voice transcription failed.");
  const [name = "", ...rest] = code.split(":");
  const figured = withFigures[name];
  if (figured !== undefined) {
    const figures = rest.map(Number);
    if (figures.every((figure) => Number.isSafeInteger(figure) && figure >= 0)) {
      const text = figured(figures);
      if (text !== null) return text;
    }
  }
  const sentence = sentences[code] ?? sentences[name];
  return sentence !== undefined ? t(sentence) : t("Voice transcription failed: {code}", { code });
}

// A failure with a code of its own, thrown by the page's parts.
export class VoiceError extends Error {
  override name = "voice_error";
}

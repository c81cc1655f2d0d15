// The texts of sizes, models and install progress.
import type { VoiceProgress } from "./commands";
import { sizeText } from "./sizes";

export { sizeText };

const models: [string, string, string][] = [
  ["tiny", "Tiny", "Fastest. English only in practice; unreliable for Portuguese."],
  ["base", "Base", "Fast. Good English; misses Portuguese words and proper nouns."],
  ["small", "Small", "Balanced. Reliable Portuguese and English for dictation."],
  ["medium", "Medium", "Accurate and slow."],
  ["turbo", "Large turbo", "Most accurate Portuguese. Slow without a GPU."],
  ["large", "Large", "Most accurate. Slowest."],
];

export function modelLabel(id: string): { label: string; note: string | null } {
  const found = models.find(([part]) => id.includes(part));
  return found === undefined ? { label: id, note: null } : { label: found[1], note: found[2] };
}

export function progressText(progress: VoiceProgress | null): string {
  if (progress === null) return "Preparing installation…";
  const amount =
    progress.receivedBytes === undefined
      ? ""
      : progress.totalBytes !== undefined && progress.totalBytes !== 0
        ? ` (${sizeText(progress.receivedBytes)} of ${sizeText(progress.totalBytes)})`
        : ` (${sizeText(progress.receivedBytes)})`;
  switch (progress.phase) {
    case "manifest":
      return "Reading the component manifest…";
    case "executable":
      return `Downloading the transcription engine${amount}…`;
    case "model":
      return `Downloading the speech model${amount}…`;
    case "verifying":
      return "Verifying checksums and installing…";
    case "ready":
      return "Local transcription is ready.";
  }
}

export function elapsedText(seconds: number): string {
  return `${String(Math.floor(seconds / 60))}:${String(seconds % 60).padStart(2, "0")}`;
}

// The texts of sizes, models and install progress.
import { t, type SimpleKey } from "../texts";
import type { VoiceProgress } from "./commands";
import { sizeText } from "./sizes";

export { sizeText };

const models: [string, SimpleKey, SimpleKey][] = [
  ["tiny", "Tiny", "Fastest. English only in practice; unreliable for Portuguese."],
  ["base", "Base", "Fast. Good English; misses Portuguese words and proper nouns."],
  ["small", "Small", "Balanced. Reliable Portuguese and English for dictation."],
  ["medium", "Medium", "Accurate and slow."],
  ["turbo", "Large turbo", "Most accurate Portuguese. Slow without a GPU."],
  ["large", "Large", "Most accurate. Slowest."],
];

export function modelLabel(id: string): { label: string; note: string | null } {
  const found = models.find(([part]) => id.includes(part));
  return found === undefined ? { label: id, note: null } : { label: t(found[1]), note: t(found[2]) };
}

export function progressText(progress: VoiceProgress | null): string {
  if (progress === null) return t("Preparing installation…");
  const received = progress.receivedBytes === undefined ? null : sizeText(progress.receivedBytes);
  const total = progress.totalBytes !== undefined && progress.totalBytes !== 0 ? sizeText(progress.totalBytes) : null;
  switch (progress.phase) {
    case "manifest":
      return t("Reading the component manifest…");
    case "executable":
      if (received === null) return t("Downloading the transcription engine…");
      return total === null
        ? t("Downloading the transcription engine ({received})…", { received })
        : t("Downloading the transcription engine ({received} of {total})…", { received, total });
    case "model":
      if (received === null) return t("Downloading the speech model…");
      return total === null
        ? t("Downloading the speech model ({received})…", { received })
        : t("Downloading the speech model ({received} of {total})…", { received, total });
    case "verifying":
      return t("Verifying checksums and installing…");
    case "ready":
      return t("Local transcription is ready.");
  }
}

export function elapsedText(seconds: number): string {
  return `${String(Math.floor(seconds / 60))}:${String(seconds % 60).padStart(2, "0")}`;
}

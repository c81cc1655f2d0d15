// The five voice commands, each answer checked field by field before the page uses it.
import { z } from "zod";
import { decode, decodeOrDrop, invoke, subscribe } from "../bridge";
import { VoiceError } from "./errors";

// Kept only when usable; a value of the wrong kind reads as absent.
const optionalText = z
  .string()
  .optional()
  .catch(undefined)
  .transform((value) => (value === "" ? undefined : value));
const optionalSize = z.number().min(0).optional().catch(undefined);

const statusSchema = z
  .object({
    state: z.enum(["not_installed", "ready", "damaged", "unsupported"]),
    platform: z.string().min(1),
    architecture: z.string().min(1),
    manifestUrl: z.string(),
    componentVersion: optionalText,
    modelId: optionalText,
    installedAt: optionalText,
    message: optionalText,
    sizeBytes: optionalSize,
  })
  .refine(
    (status) =>
      status.state !== "ready" ||
      (status.componentVersion !== undefined && status.modelId !== undefined && status.sizeBytes !== undefined),
  );
export type VoiceStatus = z.output<typeof statusSchema>;

const catalogSchema = z
  .object({
    componentVersion: z.string().min(1),
    defaultModel: z.string().min(1),
    models: z.array(z.object({ id: z.string().min(1), sizeBytes: z.number().min(0) })),
  })
  .refine((catalog) => catalog.models.some((model) => model.id === catalog.defaultModel));
export type VoiceCatalog = z.output<typeof catalogSchema>;

const progressSchema = z.object({
  phase: z.enum(["manifest", "executable", "model", "verifying", "ready"]),
  receivedBytes: optionalSize,
  totalBytes: optionalSize,
});
export type VoiceProgress = z.output<typeof progressSchema>;

const transcriptionSchema = z.object({
  text: z.string(),
  audioSeconds: z.number().min(0),
  durationMs: z.number().min(0),
  modelId: z.string().min(1),
  componentVersion: z.string().min(1),
});
export type VoiceTranscription = z.output<typeof transcriptionSchema>;

export const maxWavBytes = 16_000 * 2 * 300 + 4096;

export async function readVoiceStatus(): Promise<VoiceStatus> {
  return decode(statusSchema, await invoke("voice_transcription_status"), "voice_component_unavailable");
}

export async function readVoiceCatalog(): Promise<VoiceCatalog> {
  return decode(catalogSchema, await invoke("voice_transcription_catalog"), "voice_manifest_invalid");
}

// Listens to the install's progress only while the install runs.
export async function installVoice(modelId: string | null, onProgress: (progress: VoiceProgress) => void): Promise<VoiceStatus> {
  const subscription = subscribe("voice-transcription-progress", (payload) => {
    const progress = decodeOrDrop(progressSchema, payload);
    if (progress !== undefined) onProgress(progress);
  });
  try {
    await subscription.ready;
    return decode(statusSchema, await invoke("voice_transcription_install", { modelId }), "voice_component_unavailable");
  } finally {
    subscription.release();
  }
}

export async function cancelVoiceInstallCommand(): Promise<void> {
  await invoke("cancel_voice_install");
}

export async function removeVoice(): Promise<VoiceStatus> {
  return decode(statusSchema, await invoke("voice_transcription_remove"), "voice_component_unavailable");
}

export async function transcribeVoice(wav: Uint8Array, language: string | null): Promise<VoiceTranscription> {
  if (wav.length === 0) throw new VoiceError("voice_recording_empty");
  if (wav.length > maxWavBytes) throw new VoiceError("voice_audio_too_long");
  const answer = await invoke("voice_transcription_transcribe", { wav: Array.from(wav), language });
  return decode(transcriptionSchema, answer, "voice_transcription_failed");
}

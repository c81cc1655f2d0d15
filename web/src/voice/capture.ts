// The microphone: an audio-only stream recorded into one clip, for at most five minutes.
import { VoiceError } from "./errors";

export const recordingLimitMs = 300_000;
const containers = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/ogg;codecs=opus"];
// WebKitGTK's recorder encodes at the sample rate the stream's settings name, and a stream
// asked for with no rate names none, which leaves the recorder no way to encode and the
// clip empty. An ideal rate (any microphone still qualifies) gives it one: the rate most
// microphones have.
const captureRate = { sampleRate: 48_000 };

export interface VoiceRecording {
  label: string | null;
  stop: () => Promise<Blob>;
  cancel: () => void;
}

function captureFailure(failure: unknown): VoiceError {
  const name = failure instanceof DOMException || failure instanceof Error ? failure.name : "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") {
    return new VoiceError("voice_permission_denied");
  }
  if (name === "NotFoundError" || name === "OverconstrainedError" || name === "NotReadableError") {
    return new VoiceError("voice_capture_unsupported");
  }
  const message = failure instanceof Error ? failure.message : "";
  return new VoiceError(message !== "" ? message : "voice_capture_unsupported");
}

async function openStream(deviceId: string | null): Promise<MediaStream> {
  const media = navigator.mediaDevices as MediaDevices | undefined;
  if (media?.getUserMedia === undefined || typeof MediaRecorder === "undefined") {
    throw new VoiceError("voice_capture_unsupported");
  }
  if (deviceId !== null) {
    try {
      return await media.getUserMedia({ audio: { ...captureRate, deviceId: { exact: deviceId } }, video: false });
    } catch (failure) {
      const name = failure instanceof Error ? failure.name : "";
      // An unplugged microphone: the system's default records instead.
      if (name !== "OverconstrainedError" && name !== "NotFoundError" && name !== "NotReadableError") {
        throw captureFailure(failure);
      }
    }
  }
  try {
    return await media.getUserMedia({ audio: { ...captureRate }, video: false });
  } catch (failure) {
    throw captureFailure(failure);
  }
}

export async function startCapture(deviceId: string | null, onLimit: () => void): Promise<VoiceRecording> {
  const stream = await openStream(deviceId);
  const stopTracks = () => {
    for (const track of stream.getTracks()) track.stop();
  };
  const container = containers.find((type) => MediaRecorder.isTypeSupported(type));
  let recorder: MediaRecorder;
  try {
    recorder = container === undefined ? new MediaRecorder(stream) : new MediaRecorder(stream, { mimeType: container });
  } catch (failure) {
    stopTracks();
    throw captureFailure(failure);
  }
  const chunks: Blob[] = [];
  let cancelled = false;
  const clip = new Promise<Blob>((resolve, reject) => {
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = () => {
      stopTracks();
      if (!cancelled) resolve(new Blob(chunks, { type: recorder.mimeType || container || "audio/webm" }));
    };
    recorder.onerror = () => {
      stopTracks();
      reject(new VoiceError("voice_capture_unsupported"));
    };
  });
  recorder.start();
  const timer = window.setTimeout(() => {
    if (recorder.state === "recording") onLimit();
  }, recordingLimitMs);
  return {
    label: stream.getAudioTracks()[0]?.label ?? null,
    stop: () => {
      window.clearTimeout(timer);
      if (recorder.state === "recording") recorder.stop();
      return clip;
    },
    cancel: () => {
      window.clearTimeout(timer);
      cancelled = true;
      chunks.length = 0;
      if (recorder.state !== "inactive") recorder.stop();
      stopTracks();
    },
  };
}

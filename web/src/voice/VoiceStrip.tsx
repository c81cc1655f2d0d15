// Above the composer: the voice error, the notice, and the dictation's status strip.
import { useEffect, useState } from "react";
import { t } from "../texts";
import { elapsedText } from "./format";
import { cancelDictation, useVoice } from "./state";

function useElapsedSeconds(startedAt: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt === null) return undefined;
    const tick = window.setInterval(() => {
      setNow(Date.now());
    }, 500);
    return () => {
      window.clearInterval(tick);
    };
  }, [startedAt]);
  return startedAt === null ? 0 : Math.max(0, Math.floor((Math.max(now, startedAt) - startedAt) / 1000));
}

export function VoiceStrip() {
  const dictation = useVoice((state) => state.dictation);
  const error = useVoice((state) => state.error);
  const notice = useVoice((state) => state.notice);
  const microphone = useVoice((state) => state.microphoneLabel);
  const elapsed = useElapsedSeconds(dictation.kind === "recording" ? dictation.startedAt : null);
  let text: string | null = null;
  if (dictation.kind === "recording") {
    text =
      microphone !== null && microphone !== ""
        ? t("Recording from {microphone} · {elapsed} · limit 5:00", { microphone, elapsed: elapsedText(elapsed) })
        : t("Recording · {elapsed} · limit 5:00", { elapsed: elapsedText(elapsed) });
  } else if (dictation.kind === "transcribing") {
    text = t("Transcribing locally…");
  } else if (dictation.kind === "requesting_permission") {
    text = t("Waiting for microphone permission…");
  }
  return (
    <>
      {error !== null && (
        <p role="alert" className="voice-error">
          {error}
        </p>
      )}
      {notice !== null && (
        <p role="status" className="voice-notice">
          {notice}
        </p>
      )}
      {text !== null && (
        <div className="voice-strip" role="status" aria-live="polite">
          <span>{text}</span>
          <button type="button" onClick={cancelDictation}>
            {t("Cancel")}
          </button>
        </div>
      )}
    </>
  );
}

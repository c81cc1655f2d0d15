// The "Local voice transcription" card of the settings' "Sound & Voice" section.
import { useCallback, useEffect, useState } from "react";
import { voiceLanguages, type VoiceLanguage } from "../preferences";
import { useRoot } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { modelLabel, progressText, sizeText } from "./format";
import { voiceErrorCode } from "./errors";
import { voiceErrorText } from "./errors";
import {
  cancelVoiceInstall,
  chooseVoiceModel,
  installVoiceComponent,
  loadVoiceCatalog,
  removeVoiceComponent,
  setVoiceInputDevice,
  setVoiceLanguage,
  useVoice,
  voiceOffered,
} from "./state";

const languageLabels: Record<VoiceLanguage, SimpleKey> = {
  auto: "Detect automatically",
  pt: "Portuguese",
  en: "English",
  es: "Spanish",
  fr: "French",
  de: "German",
  it: "Italian",
  nl: "Dutch",
  ru: "Russian",
  ja: "Japanese",
  ko: "Korean",
  zh: "Chinese",
};

const badges: Record<string, SimpleKey> = {
  ready: "Installed and verified",
  not_installed: "Not installed",
  damaged: "Incomplete — remove and install again",
  unsupported: "Not available on this platform",
};

function badgeText(state: string): string {
  const badge = badges[state];
  return badge === undefined ? state : t(badge);
}

export function ModelPicker() {
  const catalog = useVoice((state) => state.catalog);
  const loading = useVoice((state) => state.catalogLoading);
  const chosen = useVoice((state) => state.chosenModel);
  const disabled = useVoice((state) => state.installing || state.removing || state.dictation.kind !== "idle");
  if (catalog === null) return loading ? <p>{t("Reading the available speech models…")}</p> : null;
  const value = chosen ?? catalog.defaultModel;
  const note = modelLabel(value).note;
  return (
    <label className="voice-picker">
      {t("Speech model")}
      <select value={value} disabled={disabled} onChange={(event) => {
          chooseVoiceModel(event.target.value);
        }}>
        {catalog.models.map((model, index) => (
          <option key={`${model.id}-${String(index)}`} value={model.id}>
            {model.id === catalog.defaultModel
              ? t("{model} · {size} · recommended", { model: modelLabel(model.id).label, size: sizeText(model.sizeBytes) })
              : `${modelLabel(model.id).label} · ${sizeText(model.sizeBytes)}`}
          </option>
        ))}
      </select>
      {note !== null && <small>{note}</small>}
    </label>
  );
}

// The Cancel of an install while it downloads: the manifest, the engine or the model.
export function InstallCancel() {
  const downloading = useVoice(
    (state) =>
      state.installing &&
      (state.progress === null || state.progress.phase === "manifest" || state.progress.phase === "executable" || state.progress.phase === "model"),
  );
  if (!downloading) return null;
  return (
    <button type="button" onClick={() => void cancelVoiceInstall()}>
      {t("Cancel")}
    </button>
  );
}

interface Input {
  id: string;
  label: string;
}

function MicrophonePicker({ disabled }: { disabled: boolean }) {
  const chosen = useRoot((state) => state.preferences.voiceInputDeviceId ?? null);
  const [inputs, setInputs] = useState<Input[]>([]);
  const [hidden, setHidden] = useState(false);
  const [allowing, setAllowing] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const list = useCallback(async () => {
    const media = navigator.mediaDevices as MediaDevices | undefined;
    if (media?.enumerateDevices === undefined) return;
    const devices = (await media.enumerateDevices()).filter((device) => device.kind === "audioinput");
    const named = devices.filter((device) => device.deviceId !== "" && device.label !== "");
    setInputs(named.map((device) => ({ id: device.deviceId, label: device.label })).sort((a, b) => a.label.localeCompare(b.label)));
    setHidden(named.length === 0 && devices.length > 0);
  }, []);
  useEffect(() => {
    // Listed once the card is shown, and again whenever the system's devices change.
    void Promise.resolve().then(list);
    const media = navigator.mediaDevices as MediaDevices | undefined;
    const changed = () => {
      void list();
    };
    media?.addEventListener("devicechange", changed);
    return () => {
      media?.removeEventListener("devicechange", changed);
    };
  }, [list]);
  const allow = async () => {
    setAllowing(true);
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      for (const track of stream.getTracks()) track.stop();
      setRefusal(null);
    } catch (failure) {
      const name = failure instanceof Error ? failure.name : "";
      setRefusal(name === "NotAllowedError" || name === "SecurityError" ? "voice_permission_denied" : voiceErrorCode(failure));
    } finally {
      setAllowing(false);
      await list();
    }
  };
  const note =
    inputs.length > 0
      ? t("Recording uses this microphone. If it is unplugged, the system default is used instead.")
      : refusal === "voice_permission_denied"
        ? t("The microphone is not allowed. Allow Tesselin in the system's Privacy settings for the microphone, then try again.")
        : hidden
          ? t("The system names the microphones only after Tesselin may use one. Nothing is recorded.")
          : t("No microphone was found.");
  return (
    <label className="voice-picker">
      {t("Microphone")}
      <select
        value={chosen ?? ""}
        disabled={disabled}
        onFocus={() => void list()}
        onChange={(event) => {
          setVoiceInputDevice(event.target.value === "" ? null : event.target.value);
        }}
      >
        <option value="">{t("System default")}</option>
        {inputs.map((input) => (
          <option key={input.id} value={input.id}>
            {input.label}
          </option>
        ))}
        {chosen !== null && !inputs.some((input) => input.id === chosen) && (
          <option value={chosen}>{t("Chosen microphone (not connected now)")}</option>
        )}
      </select>
      {hidden && inputs.length === 0 && (
        <button type="button" disabled={allowing || disabled} onClick={() => void allow()}>
          {allowing ? t("Allowing…") : t("Allow microphone to list them")}
        </button>
      )}
      <small>{note}</small>
    </label>
  );
}

export function VoiceSettingsCard() {
  const status = useVoice((state) => state.status);
  const installing = useVoice((state) => state.installing);
  const removing = useVoice((state) => state.removing);
  const progress = useVoice((state) => state.progress);
  const error = useVoice((state) => state.error);
  const notice = useVoice((state) => state.installNotice);
  const catalog = useVoice((state) => state.catalog);
  const chosen = useVoice((state) => state.chosenModel);
  const dictating = useVoice((state) => state.dictation.kind !== "idle");
  const language = useRoot((state) => state.preferences.voiceLanguage);
  const offered = voiceOffered(status);
  // Read once the status says there is a server to read it from.
  useEffect(() => {
    void loadVoiceCatalog();
  }, [offered]);
  const state = status?.state;
  const busy = installing || removing || dictating;
  const picked = chosen ?? catalog?.defaultModel ?? null;
  const model = status?.modelId === undefined ? null : modelLabel(status.modelId);
  return (
    <section className="settings-card voice-card" aria-label={t("Local voice transcription")}>
      <h3>{t("Local voice transcription")}</h3>
      <p>{t("Optional speech-to-text component managed by Tesselin. Audio never leaves this computer.")}</p>
      <dl>
        <dt>{t("Status")}</dt>
        <dd>{state === undefined ? t("Checking…") : badgeText(state)}</dd>
        {state === "ready" && (
          <>
            <dt>{t("Engine")}</dt>
            <dd>{t("whisper.cpp {version}", { version: status?.componentVersion ?? "" })}</dd>
            <dt>{t("Model")}</dt>
            <dd>
              {model?.label} ({status?.modelId})
            </dd>
            <dt>{t("Size")}</dt>
            <dd>{sizeText(status?.sizeBytes)}</dd>
            {status?.installedAt !== undefined && (
              <>
                <dt>{t("Installed")}</dt>
                <dd>{status.installedAt}</dd>
              </>
            )}
          </>
        )}
      </dl>
      {status?.message !== undefined && <p className="voice-note">{shownText(status.message)}</p>}
      {status !== null && !offered && state !== "ready" && <p className="voice-note">{voiceErrorText("voice_no_update_server")}</p>}
      {installing && <p role="status">{progressText(progress)}</p>}
      {!installing && notice !== null && <p role="status">{notice}</p>}
      {error !== null && <p role="alert">{error}</p>}
      {(state === "ready" || state === "not_installed") && <ModelPicker />}
      {state === "ready" && (
        <>
          <label className="voice-picker">
            {t("Spoken language")}
            <select value={language} disabled={dictating} onChange={(event) => {
                setVoiceLanguage(event.target.value as VoiceLanguage);
              }}>
              {voiceLanguages.map((id) => (
                <option key={id} value={id}>
                  {t(languageLabels[id])}
                </option>
              ))}
            </select>
            <small>
              {language === "auto"
                ? t("The engine detects the language on every recording, which adds noticeably to the wait.")
                : t("Skips language detection, so transcription finishes sooner. Speaking another language will transcribe incorrectly.")}
            </small>
          </label>
          <MicrophonePicker disabled={dictating} />
        </>
      )}
      <div className="voice-actions">
        {(state === "not_installed" || state === "damaged") && offered && (
          <button type="button" disabled={busy || state === "damaged"} onClick={() => void installVoiceComponent()}>
            {installing ? t("Installing…") : t("Install local transcription")}
          </button>
        )}
        {state === "ready" && picked !== null && picked !== status?.modelId && (
          <>
            <button type="button" disabled={busy} onClick={() => void installVoiceComponent()}>
              {installing ? t("Installing…") : t("Switch model")}
            </button>
            <small>{t("Switching models downloads the engine and the new model again and replaces the installed ones.")}</small>
          </>
        )}
        {(state === "ready" || state === "damaged") && (
          <button type="button" disabled={busy} onClick={() => void removeVoiceComponent()}>
            {removing ? t("Removing…") : t("Remove local transcription")}
          </button>
        )}
        <InstallCancel />
      </div>
    </section>
  );
}

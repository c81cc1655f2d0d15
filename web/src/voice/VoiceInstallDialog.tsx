// The install dialog the microphone opens while the component is not installed.
import { t } from "../texts";
import { InstallCancel, ModelPicker } from "./VoiceSettingsCard";
import { voiceErrorText } from "./errors";
import { progressText } from "./format";
import { closeInstallDialog, installVoiceComponent, useVoice, voiceOffered } from "./state";

export function VoiceInstallDialog() {
  const open = useVoice((state) => state.installDialogOpen);
  const status = useVoice((state) => state.status);
  const installing = useVoice((state) => state.installing);
  const progress = useVoice((state) => state.progress);
  const error = useVoice((state) => state.error);
  const notice = useVoice((state) => state.installNotice);
  const catalog = useVoice((state) => state.catalog);
  if (!open || status === null) return null;
  const ready = status.state === "ready";
  const offered = voiceOffered(status);
  return (
    <div
      className="voice-backdrop"
      data-testid="voice-install-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) closeInstallDialog();
      }}
    >
      <div className="voice-dialog" role="dialog" aria-modal="true" aria-label={t("Install local voice transcription")}>
        <button type="button" className="voice-dialog-close" aria-label={t("Close")} disabled={installing} onClick={closeInstallDialog}>
          ×
        </button>
        <p className="voice-eyebrow">{t("Voice prompt composition")}</p>
        {ready ? (
          <>
            <h2>{t("Local transcription is ready")}</h2>
            <p>{t("Click the microphone again to start a recording. Nothing was recorded during installation.")}</p>
            <button type="button" onClick={closeInstallDialog}>
              {t("Done")}
            </button>
          </>
        ) : !offered ? (
          <>
            <h2>{t("Local transcription cannot be installed")}</h2>
            <p>{voiceErrorText("voice_no_update_server")}</p>
            <div className="voice-dialog-actions">
              <button type="button" onClick={closeInstallDialog}>
                {t("Close")}
              </button>
            </div>
          </>
        ) : (
          <>
            <h2>{t("Install local transcription?")}</h2>
            <p>
              {t("Tesselin downloads a speech-to-text engine and model, verifies their checksums and keeps them in this app's data folder.")}
            </p>
            <ul>
              <li>{t("Audio is transcribed on this computer. Recordings are never uploaded and are deleted after each transcription.")}</li>
              <li>
                {catalog === null
                  ? t("The download is the engine (a few megabytes) and the recommended speech model, and can be removed at any time in Settings → Sound & Voice.")
                  : t("The download is the engine (a few megabytes) and the speech model picked below, and can be removed at any time in Settings → Sound & Voice.")}
              </li>
              <li>{t("Installing does not turn on the microphone. Recording starts only when you click the microphone afterwards.")}</li>
            </ul>
            <ModelPicker />
            {installing && <p role="status">{progressText(progress)}</p>}
            {!installing && notice !== null && <p role="status">{notice}</p>}
            {error !== null && <p role="alert">{error}</p>}
            <div className="voice-dialog-actions">
              <button type="button" disabled={installing} onClick={() => void installVoiceComponent()}>
                {installing ? t("Installing…") : t("Install")}
              </button>
              <InstallCancel />
              <button type="button" disabled={installing} onClick={closeInstallDialog}>
                {t("Not now")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

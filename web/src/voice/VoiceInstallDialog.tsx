// The install dialog the microphone opens while the component is not installed.
import { Modal } from "../modal";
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
  const close = installing ? null : closeInstallDialog;
  const title = ready ? t("Local transcription is ready") : !offered ? t("Local transcription cannot be installed") : t("Install local transcription?");
  return (
    <Modal
      label={t("Install local voice transcription")}
      eyebrow={t("Voice prompt composition")}
      title={title}
      close={{ onClose: closeInstallDialog, disabled: installing, label: t("Close") }}
      onEscape={close}
      onBackdrop={close}
      backdropTestId="voice-install-backdrop"
      footer={
        ready ? (
          <button type="button" className="button-primary" onClick={closeInstallDialog}>
            {t("Done")}
          </button>
        ) : !offered ? (
          <button type="button" onClick={closeInstallDialog}>
            {t("Close")}
          </button>
        ) : (
          <>
            <InstallCancel />
            <button type="button" disabled={installing} onClick={closeInstallDialog}>
              {t("Not now")}
            </button>
            <button type="button" className="button-primary" disabled={installing} onClick={() => void installVoiceComponent()}>
              {installing ? t("Installing…") : t("Install")}
            </button>
          </>
        )
      }
    >
      {ready ? (
        <p>{t("Click the microphone again to start a recording. Nothing was recorded during installation.")}</p>
      ) : !offered ? (
        <p>{voiceErrorText("voice_no_update_server")}</p>
      ) : (
        <>
          <p>{t("Tesselin downloads a speech-to-text engine and model, verifies their checksums and keeps them in this app's data folder.")}</p>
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
        </>
      )}
    </Modal>
  );
}

// The install dialog the microphone opens while the component is not installed.
import { Modal } from "../modal";
import { ModelPicker } from "./VoiceSettingsCard";
import { progressText } from "./format";
import { closeInstallDialog, installVoiceComponent, useVoice } from "./state";

export function VoiceInstallDialog() {
  const open = useVoice((state) => state.installDialogOpen);
  const status = useVoice((state) => state.status);
  const installing = useVoice((state) => state.installing);
  const progress = useVoice((state) => state.progress);
  const error = useVoice((state) => state.error);
  if (!open || status === null) return null;
  const ready = status.state === "ready";
  const close = installing ? null : closeInstallDialog;
  return (
    <Modal
      label="Install local voice transcription"
      eyebrow="Voice prompt composition"
      title={ready ? "Local transcription is ready" : "Install local transcription?"}
      close={{ onClose: closeInstallDialog, disabled: installing }}
      onEscape={close}
      onBackdrop={close}
      backdropTestId="voice-install-backdrop"
      footer={
        ready ? (
          <button type="button" className="button-primary" onClick={closeInstallDialog}>
            Done
          </button>
        ) : (
          <>
            <button type="button" disabled={installing} onClick={closeInstallDialog}>
              Not now
            </button>
            <button type="button" className="button-primary" disabled={installing} onClick={() => void installVoiceComponent()}>
              {installing ? "Installing…" : "Install"}
            </button>
          </>
        )
      }
    >
      {ready ? (
        <p>Click the microphone again to start a recording. Nothing was recorded during installation.</p>
      ) : (
        <>
          <p>
            Tesselin downloads a speech-to-text engine and model, verifies their checksums and keeps them in this app&apos;s
            data folder.
          </p>
          <ul>
            <li>Audio is transcribed on this computer. Recordings are never uploaded and are deleted after each transcription.</li>
            <li>The download is the engine (a few megabytes) and the speech model picked below, and can be removed at any time in Settings → Sound &amp; Voice.</li>
            <li>Installing does not turn on the microphone. Recording starts only when you click the microphone afterwards.</li>
          </ul>
          <ModelPicker />
          {installing && <p role="status">{progressText(progress)}</p>}
          {error !== null && <p role="alert">{error}</p>}
        </>
      )}
    </Modal>
  );
}

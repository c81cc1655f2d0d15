// A turn's provider failure as the conversation shows it among its interruption notices:
// a signed-out Claude sends the user to sign in again.
import { openSettings } from "../store";
import { t } from "../texts";
import { providerFailure } from "./texts";

export function ProviderFailureNotice({ failure }: { failure: string }) {
  const { signedOut, text } = providerFailure(failure);
  return (
    <p className="provider-failure">
      {text}
      {signedOut && (
        <>
          {" "}
          <button
            type="button"
            onClick={() => {
              openSettings("models");
            }}
          >
            {t("Sign in to Claude")}
          </button>
        </>
      )}
    </p>
  );
}

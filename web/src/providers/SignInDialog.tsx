// The one sign-in dialog, shared by Claude and Pi sign-ins: the sign-in page or device
// code, the newest note, a form per open prompt, and "Cancel".
import { useState, type SyntheticEvent } from "react";

import { shownText, t, tNodes } from "../texts";
import { answerPrompt, cancelSignIn, openSignInPage, shownName } from "./providers";
import type { DialogPrompt, SignInDialog } from "./state";

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function promptLabel(prompt: DialogPrompt): string {
  return prompt.kind === "manual_code" ? t("Or paste the code or the final address here") : shownText(prompt.message);
}

function PromptForm({ prompt }: { prompt: DialogPrompt }) {
  const [value, setValue] = useState(prompt.kind === "select" ? (prompt.options[0]?.id ?? "") : "");
  const submit = (event: SyntheticEvent) => {
    event.preventDefault();
    if (value !== "") {
      void answerPrompt(prompt.id, value);
    }
  };
  return (
    <form className="sign-in-prompt" onSubmit={submit}>
      <label>
        <span>{promptLabel(prompt)}</span>
        {prompt.kind === "select" ? (
          <select
            value={value}
            onChange={(event) => {
              setValue(event.target.value);
            }}
          >
            {prompt.options.map((option) => (
              <option key={option.id} value={option.id}>
                {shownText(option.label)}
              </option>
            ))}
          </select>
        ) : (
          <input
            type={prompt.kind === "secret" ? "password" : "text"}
            value={value}
            autoComplete="off"
            spellCheck={false}
            placeholder={prompt.placeholder}
            onChange={(event) => {
              setValue(event.target.value);
            }}
          />
        )}
      </label>
      <button type="submit" disabled={value === ""}>
        {t("Continue")}
      </button>
    </form>
  );
}

export function SignInDialogView({ dialog, main }: { dialog: SignInDialog; main: boolean }) {
  const Heading = main ? "h2" : "h3";
  const note = dialog.notes.at(-1);
  const { authUrl, deviceCode } = dialog;
  return (
    <div className="sign-in-dialog" data-testid="sign-in-dialog">
      <Heading>{t("Connecting {providerName}", { providerName: shownName(dialog.providerName) })}</Heading>
      {authUrl !== undefined && (
        <>
          <p>{authUrl.instructions === undefined ? t("Finish signing in in your browser.") : shownText(authUrl.instructions)}</p>
          <p>{t("Your browser opened {host}.", { host: hostOf(authUrl.url) })}</p>
        </>
      )}
      {deviceCode !== undefined && (
        <p>
          {tNodes("Open {address} and enter the code {code}.", {
            address: deviceCode.verificationUri,
            code: <strong>{deviceCode.userCode}</strong>,
          })}
        </p>
      )}
      {note !== undefined && <p className="first-run-note">{shownText(note)}</p>}
      {dialog.prompts.map((prompt) => (
        <PromptForm key={prompt.id} prompt={prompt} />
      ))}
      <div className="sign-in-actions">
        {authUrl !== undefined && (
          <button type="button" onClick={() => void openSignInPage(authUrl.url)}>
            {t("Open the sign-in page again")}
          </button>
        )}
        <button type="button" onClick={() => void cancelSignIn()}>
          {t("Cancel")}
        </button>
      </div>
    </div>
  );
}

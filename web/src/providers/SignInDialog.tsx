// The one sign-in dialog, shared by Claude and Pi sign-ins: the sign-in page or device
// code, the newest note, a form per open prompt, and "Cancel".
import { useState, type SyntheticEvent } from "react";

import { answerPrompt, cancelSignIn, openSignInPage } from "./providers";
import type { DialogPrompt, SignInDialog } from "./state";

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function promptLabel(prompt: DialogPrompt): string {
  return prompt.kind === "manual_code" ? "Or paste the code or the final address here" : prompt.message;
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
                {option.label}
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
        Continue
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
      <Heading>Connecting {dialog.providerName}</Heading>
      {authUrl !== undefined && (
        <>
          <p>{authUrl.instructions ?? "Finish signing in in your browser."}</p>
          <p>Your browser opened {hostOf(authUrl.url)}.</p>
        </>
      )}
      {deviceCode !== undefined && (
        <p>
          Open {deviceCode.verificationUri} and enter the code <strong>{deviceCode.userCode}</strong>.
        </p>
      )}
      {note !== undefined && <p className="first-run-note">{note}</p>}
      {dialog.prompts.map((prompt) => (
        <PromptForm key={prompt.id} prompt={prompt} />
      ))}
      <div className="sign-in-actions">
        {authUrl !== undefined && (
          <button type="button" onClick={() => void openSignInPage(authUrl.url)}>
            Open the sign-in page again
          </button>
        )}
        <button type="button" onClick={() => void cancelSignIn()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

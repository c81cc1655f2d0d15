// The settings cards the frame owns: appearance, the completion sound, the extension
// switches and the prompt cache notices.
import { setLayout, setPromptCacheNotices, themeChoices } from "../appearance";
import type { Extensions, ThemeId, ToneId } from "../preferences";
import { updatePreferences, useRoot } from "../store";
import { playTone, toneChoices } from "./tones";

const layouts = [
  { id: "classic", label: "Classic", hint: "Journeys as cards, messages in boxes." },
  { id: "compact", label: "Compact", hint: "Journeys as lines, the answer as running text." },
] as const;

function setTheme(theme: ThemeId): void {
  updatePreferences((preferences) =>
    preferences.applicationTheme === theme ? preferences : { ...preferences, applicationTheme: theme },
  );
}

export function AppearanceCard() {
  const layout = useRoot((state) => state.frame.layout);
  const theme = useRoot((state) => state.preferences.applicationTheme);
  return (
    <section className="settings-card" aria-label="Application appearance">
      <h3>Appearance</h3>
      <fieldset role="radiogroup" aria-label="Application layout" className="settings-group">
        <legend>Layout</legend>
        {layouts.map((choice) => (
          <label key={choice.id} className="settings-choice">
            <input
              type="radio"
              name="application-layout"
              checked={layout === choice.id}
              onChange={() => {
                setLayout(choice.id);
              }}
            />
            <span>{choice.label}</span>
            <small>{choice.hint}</small>
          </label>
        ))}
      </fieldset>
      <div role="radiogroup" aria-label="Application color theme" className="settings-group">
        {(["Dark", "Light"] as const).map((family) => (
          <div key={family} role="group" aria-label={`${family} themes`}>
            <h4>{family}</h4>
            {themeChoices
              .filter((choice) => choice.family === family)
              .map((choice) => (
                <label key={choice.id} className="settings-choice theme-choice">
                  <input
                    type="radio"
                    name="application-theme"
                    checked={theme === choice.id}
                    onChange={() => {
                      setTheme(choice.id);
                    }}
                  />
                  <span className="theme-swatches" aria-hidden="true">
                    {choice.swatches.map((swatch) => (
                      <span key={swatch} className={`theme-swatch swatch-${choice.id}`} data-color={swatch} />
                    ))}
                  </span>
                  <span>{choice.label}</span>
                </label>
              ))}
          </div>
        ))}
      </div>
      <button
        type="button"
        aria-label="Restore default theme"
        disabled={theme === "channel"}
        onClick={() => {
          setTheme("channel");
        }}
      >
        Restore default
      </button>
    </section>
  );
}

export function TurnCompletionSoundCard() {
  const on = useRoot((state) => state.preferences.turnCompletionSound);
  const tone = useRoot((state) => state.preferences.turnCompletionToneId);
  const chooseTone = (id: ToneId) => {
    updatePreferences((preferences) => ({ ...preferences, turnCompletionToneId: id }));
    if (on) {
      playTone(id);
    }
  };
  return (
    <section className="settings-card" aria-label="Turn completion sound">
      <h3>Turn completion sound</h3>
      <p className="settings-hint">
        A short tone when a turn finishes settling. A settlement that fails always sounds different from one that
        succeeds, and a turn you cancelled yourself stays silent.
      </p>
      <button
        type="button"
        aria-pressed={on}
        title={on ? "Turn the completion sound off" : "Turn the completion sound on"}
        onClick={() => {
          updatePreferences((preferences) => ({ ...preferences, turnCompletionSound: !on }));
        }}
      >
        {on ? "Sound on" : "Sound off"}
      </button>
      <div role="radiogroup" aria-label="Success tone" className="settings-group">
        {toneChoices.map((choice) => (
          <label key={choice.id} className="settings-choice">
            <input
              type="radio"
              name="turn-completion-tone"
              checked={tone === choice.id}
              onChange={() => {
                chooseTone(choice.id);
              }}
            />
            <span>{choice.label}</span>
            <small>{choice.description}</small>
          </label>
        ))}
      </div>
      <p className="settings-note">
        {on ? "Choosing a tone plays it." : "Turn the sound on to hear a tone while choosing."}
      </p>
    </section>
  );
}

const extensionSwitches: { id: keyof Extensions; name: string; description: string }[] = [
  {
    id: "agentField",
    name: "Agentic Field",
    description: "The Journey's briefing and the files in its workspace, the ground the agent works from.",
  },
  {
    id: "agentCanvas",
    name: "Agent Canvas",
    description: "The drawing the Journey's agent keeps of its work, as the Journey decided to draw it.",
  },
];

export function ExtensionsCard() {
  const extensions = useRoot((state) => state.preferences.extensions);
  return (
    <section className="settings-card">
      <h3>Extensions</h3>
      <p>
        Extensions are still being built. The app will keep a small core (Journeys, personas and their conversations),
        and everything else will be an extension you install and turn on or off.
      </p>
      <p>
        The options below are a bridge from what exists today to how it will work: two functions the app already has,
        shown only if you turn them on. Each one adds a tab beside Conversation.
      </p>
      {extensionSwitches.map((item) => {
        const on = extensions[item.id];
        return (
          <div key={item.id} className="settings-card extension-card">
            <h4>{item.name}</h4>
            <p>{item.description}</p>
            <button
              type="button"
              aria-pressed={on}
              title={on ? `Turn ${item.name} off` : `Turn ${item.name} on`}
              onClick={() => {
                updatePreferences((preferences) => ({
                  ...preferences,
                  extensions: { ...preferences.extensions, [item.id]: !on },
                }));
              }}
            >
              {on ? "On" : "Off"}
            </button>
          </div>
        );
      })}
    </section>
  );
}

export function PromptCacheNoticesCard() {
  const on = useRoot((state) => state.frame.promptCacheNotices);
  return (
    <section className="settings-card">
      <label className="settings-choice">
        <input
          type="checkbox"
          checked={on}
          onChange={(event) => {
            setPromptCacheNotices(event.target.checked);
          }}
        />
        <span>Prompt cache notices</span>
      </label>
      <p className="settings-note">
        Above the composer of a long conversation: when the next message is likely to re-read all of it, because the
        model&apos;s prompt cache lasts about five minutes after its last answer, with the option to compact before a
        pause; and after a turn, what the model&apos;s usage says it did. Off by default; it never compacts by itself.
      </p>
    </section>
  );
}

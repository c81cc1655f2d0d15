// The settings cards the frame owns: the app's language, appearance, the completion sound,
// the extension switches and the prompt cache notices.
import { setLayout, setPromptCacheNotices, themeChoices, themeFamilies } from "../appearance";
import type { AppLanguage, Extensions, ThemeId, ToneId } from "../preferences";
import { updatePreferences, useRoot } from "../store";
import { languageNames, languages, systemAppLanguage, t, type SimpleKey } from "../texts";
import { playTone, toneChoices } from "./tones";

const FOLLOW_SYSTEM = "system";

function setAppLanguage(language: AppLanguage | null): void {
  updatePreferences((preferences) => {
    if ((preferences.appLanguage ?? null) === language) return preferences;
    const rest = { ...preferences };
    delete rest.appLanguage;
    return language === null ? rest : { ...rest, appLanguage: language };
  });
}

// The language of the app's own screens, messages and notices.
export function LanguageCard() {
  const chosen = useRoot((state) => state.preferences.appLanguage ?? null);
  const system = systemAppLanguage();
  return (
    <section className="settings-card" aria-label={t("Language of the app")}>
      <h3>{t("Language")}</h3>
      <p className="settings-hint">{t("The app's screens, messages and notices are shown in this language.")}</p>
      <select
        aria-label={t("Language of the app")}
        value={chosen ?? FOLLOW_SYSTEM}
        onChange={(event) => {
          const value = event.target.value;
          setAppLanguage(languages.find((code) => code === value) ?? null);
        }}
      >
        <option value={FOLLOW_SYSTEM}>{t("Follow the system ({language})", { language: languageNames[system] })}</option>
        {languages.map((code) => (
          <option key={code} value={code} lang={code}>
            {languageNames[code]}
          </option>
        ))}
      </select>
    </section>
  );
}

const layouts: readonly { id: "classic" | "compact"; label: SimpleKey; hint: SimpleKey }[] = [
  { id: "classic", label: "Classic", hint: "Journeys as cards, messages in boxes." },
  { id: "compact", label: "Compact", hint: "Journeys as lines, the answer as running text." },
];

function setTheme(theme: ThemeId): void {
  updatePreferences((preferences) =>
    preferences.applicationTheme === theme ? preferences : { ...preferences, applicationTheme: theme },
  );
}

export function AppearanceCard() {
  const layout = useRoot((state) => state.frame.layout);
  const theme = useRoot((state) => state.preferences.applicationTheme);
  return (
    <section className="settings-card" aria-label={t("Application appearance")}>
      <h3>{t("Appearance")}</h3>
      <fieldset role="radiogroup" aria-label={t("Application layout")} className="settings-group">
        <legend>{t("Layout")}</legend>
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
            <span>{t(choice.label)}</span>
            <small>{t(choice.hint)}</small>
          </label>
        ))}
      </fieldset>
      <div role="radiogroup" aria-label={t("Application color theme")} className="settings-group">
        {themeFamilies.map((family) => (
          <div key={family.id} role="group" aria-label={t(family.group)}>
            <h4>{t(family.label)}</h4>
            {themeChoices
              .filter((choice) => choice.family === family.id)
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
                  <span>{t(choice.label)}</span>
                </label>
              ))}
          </div>
        ))}
      </div>
      <button
        type="button"
        aria-label={t("Restore default theme")}
        disabled={theme === "channel"}
        onClick={() => {
          setTheme("channel");
        }}
      >
        {t("Restore default")}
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
    <section className="settings-card" aria-label={t("Turn completion sound")}>
      <h3>{t("Turn completion sound")}</h3>
      <p className="settings-hint">
        {t(
          "A short tone when a turn finishes settling. A settlement that fails always sounds different from one that succeeds, and a turn you cancelled yourself stays silent.",
        )}
      </p>
      <button
        type="button"
        aria-pressed={on}
        title={on ? t("Turn the completion sound off") : t("Turn the completion sound on")}
        onClick={() => {
          updatePreferences((preferences) => ({ ...preferences, turnCompletionSound: !on }));
        }}
      >
        {on ? t("Sound on") : t("Sound off")}
      </button>
      <div role="radiogroup" aria-label={t("Success tone")} className="settings-group">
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
            <span>{t(choice.label)}</span>
            <small>{t(choice.description)}</small>
          </label>
        ))}
      </div>
      <p className="settings-note">
        {on ? t("Choosing a tone plays it.") : t("Turn the sound on to hear a tone while choosing.")}
      </p>
    </section>
  );
}

const extensionSwitches: { id: keyof Extensions; name: SimpleKey; description: SimpleKey }[] = [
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
      <h3>{t("Extensions")}</h3>
      <p>
        {t(
          "Extensions are still being built. The app will keep a small core (Journeys, personas and their conversations), and everything else will be an extension you install and turn on or off.",
        )}
      </p>
      <p>
        {t(
          "The options below are a bridge from what exists today to how it will work: two functions the app already has, shown only if you turn them on. Each one adds a tab beside Conversation.",
        )}
      </p>
      {extensionSwitches.map((item) => {
        const on = extensions[item.id];
        return (
          <div key={item.id} className="settings-card extension-card">
            <h4>{t(item.name)}</h4>
            <p>{t(item.description)}</p>
            <button
              type="button"
              aria-pressed={on}
              title={on ? t("Turn {name} off", { name: t(item.name) }) : t("Turn {name} on", { name: t(item.name) })}
              onClick={() => {
                updatePreferences((preferences) => ({
                  ...preferences,
                  extensions: { ...preferences.extensions, [item.id]: !on },
                }));
              }}
            >
              {on ? t("On") : t("Off")}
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
        <span>{t("Prompt cache notices")}</span>
      </label>
      <p className="settings-note">
        {t(
          "Above the composer of a long conversation: when the next message is likely to re-read all of it, because the model's prompt cache lasts about five minutes after its last answer, with the option to compact before a pause; and after a turn, what the model's usage says it did. Off by default; it never compacts by itself.",
        )}
      </p>
    </section>
  );
}

// The settings card "Language for new Journeys": the language a new Journey starts in, or
// the system's.
import { useRoot } from "../store";
import { journeyLanguages, languageNames, setNewJourneyLanguage, systemLanguage, type JourneyLanguage } from "./languages";
import { t } from "../texts";

const FOLLOW = "system";

export function NewJourneyLanguageCard() {
  const chosen = useRoot((state) => state.preferences.newJourneyLanguage ?? null);
  const system = systemLanguage();
  const shown: JourneyLanguage = chosen ?? system;
  return (
    <section className="settings-card" aria-label={t("Language for new Journeys")}>
      <h3>{t("Language for new Journeys")}</h3>
      <p>
        {t(
          "A new Journey starts in this language: its starting files and the app's sections of its briefing are written in it, and the agent is told to work in it. Each Journey's form can choose another. The app's own screens follow the language of the app, above.",
        )}
      </p>
      <select
        aria-label={t("Language for new Journeys")}
        value={chosen ?? FOLLOW}
        onChange={(event) => {
          const value = event.target.value;
          setNewJourneyLanguage(value === FOLLOW ? null : (journeyLanguages.find((code) => code === value) ?? null));
        }}
      >
        <option value={FOLLOW}>{t("Follow the system ({language})", { language: t(languageNames[system]) })}</option>
        {journeyLanguages.map((code) => (
          <option key={code} value={code}>
            {t(languageNames[code])}
          </option>
        ))}
      </select>
      {shown !== "en" && shown !== "pt-BR" && (
        <p data-testid="new-journey-language-note">
          {t(
            "Tesselin writes its texts in English and Brazilian Portuguese. A Journey in {language} gets them in English, with {language} named for the agent.",
            { language: t(languageNames[shown]) },
          )}
        </p>
      )}
    </section>
  );
}

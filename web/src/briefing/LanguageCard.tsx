// The settings card "Language for new Journeys": the language a new Journey starts in, or
// the system's.
import { useRoot } from "../store";
import { journeyLanguages, languageNames, setNewJourneyLanguage, systemLanguage, type JourneyLanguage } from "./languages";

const FOLLOW = "system";

export function NewJourneyLanguageCard() {
  const chosen = useRoot((state) => state.preferences.newJourneyLanguage ?? null);
  const system = systemLanguage();
  const shown: JourneyLanguage = chosen ?? system;
  return (
    <section className="settings-card" aria-label="Language for new Journeys">
      <h3>Language for new Journeys</h3>
      <p>
        A new Journey starts in this language: its starting files and the app&apos;s sections of its briefing are
        written in it, and the agent is told to work in it. Each Journey&apos;s form can choose another. The app&apos;s own
        screens stay in English.
      </p>
      <select
        aria-label="Language for new Journeys"
        value={chosen ?? FOLLOW}
        onChange={(event) => {
          const value = event.target.value;
          setNewJourneyLanguage(value === FOLLOW ? null : (journeyLanguages.find((code) => code === value) ?? null));
        }}
      >
        <option value={FOLLOW}>Follow the system ({languageNames[system]})</option>
        {journeyLanguages.map((code) => (
          <option key={code} value={code}>
            {languageNames[code]}
          </option>
        ))}
      </select>
      {shown !== "en" && shown !== "pt-BR" && (
        <p data-testid="new-journey-language-note">
          Tesselin writes its texts in English and Brazilian Portuguese. A Journey in {languageNames[shown]} gets them in
          English, with {languageNames[shown]} named for the agent.
        </p>
      )}
    </section>
  );
}

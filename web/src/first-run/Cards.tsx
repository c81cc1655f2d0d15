// The settings cards of the first-run area: the Ostrel home ("Ostrel" section) and the
// runtime channel ("Diagnostics" section).
import { shownText, t, type SimpleKey } from "../texts";
import { openExistingHome } from "./home";
import { AdoptionPreview, WslScreen } from "./HomeScreens";
import { useFirstRun } from "./hooks";

export function OstrelHomeCard() {
  const diagnostic = useFirstRun((slice) => slice.diagnostic);
  const busy = useFirstRun((slice) => slice.homeBusy);
  const offer = useFirstRun((slice) => slice.wslOffer);
  const adoption = useFirstRun((slice) => slice.adoption);
  const error = useFirstRun((slice) => slice.homeError);
  return (
    <section className="settings-card" aria-label={t("Ostrel home")}>
      <h3>{t("Ostrel home")}</h3>
      {diagnostic?.status === "validated" ? (
        <dl>
          <dt>{t("Ostrel home")}</dt>
          <dd>{diagnostic.ostrelHome}</dd>
          <dt>{t("Database")}</dt>
          <dd>{diagnostic.dbPath}</dd>
        </dl>
      ) : (
        <p className="settings-note">
          {diagnostic?.message === undefined ? t("Inspecting the bound Ostrel home…") : shownText(diagnostic.message)}
        </p>
      )}
      <div role="group" aria-label={t("Ostrel home binding")}>
        {offer !== null ? (
          <WslScreen />
        ) : adoption !== null ? (
          <AdoptionPreview />
        ) : (
          error !== null && (
            <p className="first-run-alert" role="alert">
              {shownText(error)}
            </p>
          )
        )}
        <button type="button" disabled={busy} onClick={() => void openExistingHome()}>
          {busy ? t("Opening…") : t("Choose Ostrel home…")}
        </button>
      </div>
    </section>
  );
}

const badges: Record<string, SimpleKey | undefined> = { development: "DEV LAB", evaluation: "EVAL" };

// The channel and the binding's status in words, not as the records spell them.
const channelNames: Record<"user" | "development" | "evaluation", SimpleKey> = {
  user: "Standard",
  development: "Development",
  evaluation: "Evaluation",
};
const statusNames: Record<"unbound" | "invalid" | "validated", SimpleKey> = {
  unbound: "No home chosen",
  invalid: "The home cannot be opened",
  validated: "Checked and open",
};

export function RuntimeChannelCard() {
  const diagnostic = useFirstRun((slice) => slice.diagnostic);
  const error = useFirstRun((slice) => slice.homeError);
  const badge = diagnostic === null ? undefined : badges[diagnostic.channel];
  return (
    <section className="settings-card" aria-label={t("Runtime channel")}>
      <h3>
        {t("Runtime channel")}
        {badge !== undefined && <span className="channel-badge"> {t(badge)}</span>}
      </h3>
      {diagnostic === null ? (
        <p className="settings-note">{error === null ? t("Inspecting the native runtime channel…") : shownText(error)}</p>
      ) : (
        <dl>
          <dt>{t("Channel")}</dt>
          <dd>{t(channelNames[diagnostic.channel])}</dd>
          <dt>{t("Bundle")}</dt>
          <dd>{diagnostic.bundleIdentifier}</dd>
          <dt>{t("App data")}</dt>
          <dd>{diagnostic.appDataRoot}</dd>
          <dt>{t("Status")}</dt>
          <dd>{t(statusNames[diagnostic.status])}</dd>
          {diagnostic.message !== undefined && (
            <>
              <dt>{t("Correction")}</dt>
              <dd>{shownText(diagnostic.message)}</dd>
            </>
          )}
        </dl>
      )}
    </section>
  );
}

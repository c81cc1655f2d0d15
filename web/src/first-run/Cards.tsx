// The settings cards of the first-run area: the Ostrel home ("Ostrel" section) and the
// runtime channel ("Diagnostics" section).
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
    <section className="settings-card" aria-label="Ostrel home">
      <h3>Ostrel home</h3>
      {diagnostic?.status === "validated" ? (
        <dl>
          <dt>Ostrel home</dt>
          <dd>{diagnostic.ostrelHome}</dd>
          <dt>Database</dt>
          <dd>{diagnostic.dbPath}</dd>
        </dl>
      ) : (
        <p className="settings-note">{diagnostic?.message ?? "Inspecting the bound Ostrel home…"}</p>
      )}
      <div role="group" aria-label="Ostrel home binding">
        {offer !== null ? (
          <WslScreen />
        ) : adoption !== null ? (
          <AdoptionPreview />
        ) : (
          error !== null && (
            <p className="first-run-alert" role="alert">
              {error}
            </p>
          )
        )}
        <button type="button" disabled={busy} onClick={() => void openExistingHome()}>
          {busy ? "Opening…" : "Choose Ostrel home…"}
        </button>
      </div>
    </section>
  );
}

const badges: Record<string, string | undefined> = { development: "DEV LAB", evaluation: "EVAL" };

export function RuntimeChannelCard() {
  const diagnostic = useFirstRun((slice) => slice.diagnostic);
  const error = useFirstRun((slice) => slice.homeError);
  const badge = diagnostic === null ? undefined : badges[diagnostic.channel];
  return (
    <section className="settings-card" aria-label="Runtime channel">
      <h3>
        Runtime channel{badge !== undefined && <span className="channel-badge"> {badge}</span>}
      </h3>
      {diagnostic === null ? (
        <p className="settings-note">{error ?? "Inspecting the native runtime channel…"}</p>
      ) : (
        <dl>
          <dt>Channel</dt>
          <dd>{diagnostic.channel}</dd>
          <dt>Bundle</dt>
          <dd>{diagnostic.bundleIdentifier}</dd>
          <dt>App data</dt>
          <dd>{diagnostic.appDataRoot}</dd>
          <dt>Status</dt>
          <dd>{diagnostic.status}</dd>
          {diagnostic.message !== undefined && (
            <>
              <dt>Correction</dt>
              <dd>{diagnostic.message}</dd>
            </>
          )}
        </dl>
      )}
    </section>
  );
}

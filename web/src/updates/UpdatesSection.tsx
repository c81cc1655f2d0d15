// The settings window's "Updates" section: the check of the trusted update channel, the
// offer with its release reading, the install, and the reading of the installed version.
import { useEffect } from "react";

import { channelMarks } from "../appearance";
import { MessageText } from "../transcript";
import { useRoot } from "../store";
import { t, tNodes } from "../texts";
import type { ReleaseReading } from "./reading";
import { InstallNotices } from "./InstallNotices";
import {
  ensureSelfUpdateKnown,
  installUpdate,
  noSelfUpdate,
  sectionCheck,
  sectionLeft,
  unavailableDetails,
  workInFlight,
} from "./service";

import "./updates.css";


// The reading's text is the update server's: drawn as elements and text only.
function ReadingArticle({ reading, label, heading }: { reading: ReleaseReading; label: string; heading?: string }) {
  return (
    <article className="update-reading" aria-label={label}>
      {heading !== undefined && <h4>{heading}</h4>}
      <p className="update-reading-title">{reading.title}</p>
      <p>{reading.digest}</p>
      <div className="update-reading-body">
        <MessageText text={reading.body} />
      </div>
      <p>{tNodes("Canonical release notes: {address}", { address: <code>{reading.releaseNotesUrl}</code> })}</p>
    </article>
  );
}

export function UpdatesSection() {
  const channel = useRoot((state) => state.frame.runtimeChannel);
  const section = useRoot((state) => state.updates.section);
  const installed = useRoot((state) => state.updates.whatsNew.installed);
  const busy = useRoot(workInFlight);
  const selfUpdate = useRoot((state) => state.updates.selfUpdate);

  useEffect(() => {
    ensureSelfUpdateKnown();
    return sectionLeft;
  }, []);

  if (channel === "development" || channel === "evaluation") {
    return (
      <section className="settings-card">
        <h3>{t("Tesselin updates")}</h3>
        <p>{t("This build, {title}, does not update itself; updates reach Tesselin for Ostrel.", { title: channelMarks(channel).title })}</p>
      </section>
    );
  }

  // A build made without an update server says so, as a development build does, and
  // offers no check.
  if (selfUpdate === "off") {
    return (
      <section className="settings-card">
        <h3>{t("Tesselin updates")}</h3>
        <p>{t(noSelfUpdate)}</p>
      </section>
    );
  }

  const checking = section.status === "checking";
  const installing = section.status === "installing";
  const offer = section.offer;
  return (
    <section className="settings-card update-section" aria-label={t("Trusted self-update")}>
      <h3>{t("Tesselin updates")}</h3>
      <p className="update-note">
        {t(
          "Checks the signed trusted update channel. Updates replace only the application bundle; Ostrel homes, memory.db, identity, credentials, Journey content and conversations are never mutated.",
        )}
      </p>
      <div className="update-actions">
        <button
          type="button"
          disabled={checking || installing}
          onClick={() => {
            void sectionCheck();
          }}
        >
          {t("Check for updates")}
        </button>
        {offer !== null && (
          <button
            type="button"
            disabled={checking || installing || busy}
            onClick={() => {
              void installUpdate("section");
            }}
          >
            {t("Update")}
          </button>
        )}
      </div>
      <InstallNotices view={section} busy={busy} installingText={t("Installing update…")} />
      {checking && <p role="status">{t("Checking trusted update channel…")}</p>}
      {section.status === "current" && <p role="status">{t("Tesselin is up to date.")}</p>}
      {offer !== null && (
        <div className="update-offer">
          <p role="status">{t("Version {version} is available.", { version: offer.version })}</p>
          {offer.reading !== null ? (
            <ReadingArticle reading={offer.reading} label={t("What's New in Tesselin {version}", { version: offer.version })} />
          ) : (
            <p>{t(unavailableDetails)}</p>
          )}
          {offer.date !== null && <p>{t("Published {date}", { date: offer.date })}</p>}
        </div>
      )}
      {installed !== null && offer === null && !installing && (
        <ReadingArticle
          reading={installed}
          label={t("What's New in installed Tesselin {version}", { version: installed.version })}
          heading={t("What's New in installed version {version}", { version: installed.version })}
        />
      )}
    </section>
  );
}

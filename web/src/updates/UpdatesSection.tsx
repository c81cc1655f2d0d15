// The settings window's "Updates" section: the check of the trusted update channel, the
// offer with its release reading, the install, and the reading of the installed version.
import { useEffect } from "react";

import { channelMarks } from "../appearance";
import { MessageText } from "../transcript";
import { useRoot } from "../store";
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

const note =
  "Checks the signed trusted update channel. Updates replace only the application bundle; Ostrel homes, memory.db, identity, credentials, Journey content and conversations are never mutated.";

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
      <p>
        Canonical release notes: <code>{reading.releaseNotesUrl}</code>
      </p>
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
        <h3>Tesselin updates</h3>
        <p>
          This build, {channelMarks(channel).title}, does not update itself; updates reach Tesselin for Ostrel.
        </p>
      </section>
    );
  }

  // A build made without an update server says so, as a development build does, and
  // offers no check.
  if (selfUpdate === "off") {
    return (
      <section className="settings-card">
        <h3>Tesselin updates</h3>
        <p>{noSelfUpdate}</p>
      </section>
    );
  }

  const checking = section.status === "checking";
  const installing = section.status === "installing";
  const offer = section.offer;
  return (
    <section className="settings-card update-section" aria-label="Trusted self-update">
      <h3>Tesselin updates</h3>
      <p className="update-note">{note}</p>
      <div className="update-actions">
        <button
          type="button"
          disabled={checking || installing}
          onClick={() => {
            void sectionCheck();
          }}
        >
          Check for updates
        </button>
        {offer !== null && (
          <button
            type="button"
            disabled={checking || installing || busy}
            onClick={() => {
              void installUpdate("section");
            }}
          >
            Update
          </button>
        )}
      </div>
      <InstallNotices view={section} busy={busy} installingText="Installing update…" />
      {checking && <p role="status">Checking trusted update channel…</p>}
      {section.status === "current" && <p role="status">Tesselin is up to date.</p>}
      {offer !== null && (
        <div className="update-offer">
          <p role="status">Version {offer.version} is available.</p>
          {offer.reading !== null ? (
            <ReadingArticle reading={offer.reading} label={`What's New in Tesselin ${offer.version}`} />
          ) : (
            <p>{unavailableDetails}</p>
          )}
          {offer.date !== null && <p>Published {offer.date}</p>}
        </div>
      )}
      {installed !== null && offer === null && !installing && (
        <ReadingArticle
          reading={installed}
          label={`What's New in installed Tesselin ${installed.version}`}
          heading={`What's New in installed version ${installed.version}`}
        />
      )}
    </section>
  );
}

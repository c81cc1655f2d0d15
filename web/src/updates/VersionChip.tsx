// The version chip of the sidebar's brand block: the running version, a mark for an
// update or an unread release reading, and its popover.
import { useEffect, useRef } from "react";

import { usePopover } from "../modal";
import { openSettings, useRoot } from "../store";
import { shownText, t } from "../texts";
import { shortVersion, type ReleaseReading } from "./reading";
import { InstallNotices } from "./InstallNotices";
import {
  acknowledgeReading,
  chipShown,
  installUpdate,
  noSelfUpdate,
  openSectionWith,
  setPopoverOpen,
  unavailableDetails,
  workInFlight,
} from "./service";
import type { UpdateOffer } from "./state";

import "./updates.css";
import { Icon, type IconName } from "../icons";

// The popover's way out, and its way to the settings' section (showing the offer, when
// there is one).
function CloseButton({ label }: { label: string }) {
  return (
    <button
      type="button"
      onClick={() => {
        setPopoverOpen(false);
      }}
    >
      {label}
    </button>
  );
}

function SettingsButton({ label, offer }: { label: string; offer: UpdateOffer | null }) {
  return (
    <button
      type="button"
      onClick={() => {
        setPopoverOpen(false);
        openSectionWith(offer);
        openSettings("updates");
      }}
    >
      {label}
    </button>
  );
}

function ReadingSummary({ reading }: { reading: ReleaseReading }) {
  return (
    <div className="update-reading-summary">
      <p className="update-reading-title">{reading.title}</p>
      <p>{reading.digest}</p>
      <ul>
        {reading.highlights.slice(0, 3).map((highlight, index) => (
          <li key={index}>{highlight}</li>
        ))}
      </ul>
    </div>
  );
}

function OfferContent() {
  const chip = useRoot((state) => state.updates.chip);
  const busy = useRoot(workInFlight);
  const offer = chip.offer;
  if (offer === null) {
    return null;
  }
  const installing = chip.status === "installing";
  return (
    <>
      <h3>{t("Tesselin update is available.")}</h3>
      <p>{t("Version: {version}", { version: shortVersion(offer.currentVersion) })}</p>
      <p>
        {t(
          "Available: {version}. This update replaces only the application. Your Journeys, conversations, memory, credentials, and local data remain intact.",
          { version: shortVersion(offer.version) },
        )}
      </p>
      {offer.reading !== null ? <ReadingSummary reading={offer.reading} /> : <p>{t(unavailableDetails)}</p>}
      <InstallNotices view={chip} busy={busy} installingText={t("Installing…")} />
      <div className="update-actions">
        <CloseButton label={t("Later")} />
        <SettingsButton label={t("Details")} offer={offer} />
        <button
          type="button"
          disabled={installing || busy}
          onClick={() => {
            void installUpdate("chip");
          }}
        >
          {t("Update")}
        </button>
      </div>
    </>
  );
}

function ReadingContent({ reading, unread }: { reading: ReleaseReading; unread: boolean }) {
  const version = shortVersion(reading.version);
  return (
    <>
      <h3>{unread ? t("What's New in Tesselin {version}", { version }) : t("Tesselin {version}", { version })}</h3>
      <ReadingSummary reading={reading} />
      <div className="update-actions">
        <CloseButton label={unread ? t("Later") : t("Close")} />
        <SettingsButton label={unread ? t("Details") : t("Release notes")} offer={null} />
        {unread && (
          <button
            type="button"
            onClick={() => {
              void acknowledgeReading();
            }}
          >
            {t("Got it")}
          </button>
        )}
      </div>
    </>
  );
}

// What the last check said: up to date only when it answered so. A build that does not
// update itself says that, and offers nothing to check.
function CurrentContent({ version }: { version: string | null }) {
  const selfUpdate = useRoot((state) => state.updates.selfUpdate);
  const chip = useRoot((state) => state.updates.chip);
  const off = selfUpdate === "off";
  return (
    <>
      <h3>{t("Tesselin")}</h3>
      <p>{t("Version: {version}", { version: version === null ? t("version") : shortVersion(version) })}</p>
      {off ? (
        <p>{t(noSelfUpdate)}</p>
      ) : chip.status === "checking" ? (
        <p role="status">{t("Checking trusted update channel…")}</p>
      ) : chip.error !== null ? (
        <p role="status">{shownText(chip.error)}</p>
      ) : (
        <p>{t("You are up to date.")}</p>
      )}
      <div className="update-actions">
        <CloseButton label={t("Close")} />
        {!off && <SettingsButton label={t("Update settings")} offer={null} />}
      </div>
    </>
  );
}

export function VersionChip() {
  const version = useRoot((state) => state.frame.appVersion);
  const chip = useRoot((state) => state.updates.chip);
  const whatsNew = useRoot((state) => state.updates.whatsNew);
  const open = useRoot((state) => state.updates.popoverOpen);
  const selfUpdate = useRoot((state) => state.updates.selfUpdate);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);

  useEffect(() => {
    chipShown();
  }, []);

  // Escape, and a press anywhere but the chip and its popover, close the popover.
  usePopover(open, {
    element: popover,
    anchor: button,
    close: () => {
      setPopoverOpen(false);
    },
  });

  const name = version === null ? t("Tesselin") : t("Tesselin {version}", { version });
  const installing = chip.status === "installing";
  const offered = chip.offer !== null;
  const unread = whatsNew.installed !== null && whatsNew.reminder;
  let mark: { icon: IconName | null; label: string } | null = null;
  if (installing) {
    mark = { icon: null, label: t("Update installing") };
  } else if (offered) {
    mark = { icon: "arrowUp", label: t("Update available") };
  } else if (unread) {
    mark = { icon: "spark", label: t("Unread release notes") };
  }
  const title =
    offered && chip.offer !== null
      ? t("Tesselin {version} is available", { version: chip.offer.version })
      : unread
        ? t("What's New in {name}", { name })
        : selfUpdate === "off"
          ? t("{name} does not update itself", { name })
          : chip.error !== null && chip.status === "idle"
            ? t("{name} could not check for updates", { name })
            : t("{name} is up to date", { name });

  return (
    <span className="version-chip-anchor">
      <button
        ref={button}
        type="button"
        className="version-chip"
        data-testid="version-chip"
        data-status={chip.status}
        title={title}
        aria-expanded={open}
        onClick={() => {
          setPopoverOpen(!open);
        }}
      >
        {t("Version: {version}", { version: version === null ? t("version") : shortVersion(version) })}
        {mark !== null && (
          <span className="version-chip-mark" role="img" aria-label={mark.label}>
            {mark.icon === null ? "…" : <Icon name={mark.icon} size="1em" />}
          </span>
        )}
      </button>
      {open && (
        <div ref={popover} className="update-popover" role="dialog" aria-label={t("Tesselin update")}>
          {offered ? (
            <OfferContent />
          ) : whatsNew.installed !== null ? (
            <ReadingContent reading={whatsNew.installed} unread={unread} />
          ) : (
            <CurrentContent version={version} />
          )}
        </div>
      )}
    </span>
  );
}

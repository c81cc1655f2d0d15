// The version chip of the sidebar's brand block: the running version, a mark for an
// update or an unread release reading, and its popover.
import { useEffect, useRef } from "react";

import { openSettings, useRoot } from "../store";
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

const intact =
  "This update replaces only the application. Your Journeys, conversations, memory, credentials, and local data remain intact.";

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
      <h3>Tesselin update is available.</h3>
      <p>Version: {shortVersion(offer.currentVersion)}</p>
      <p>
        Available: {shortVersion(offer.version)}. {intact}
      </p>
      {offer.reading !== null ? <ReadingSummary reading={offer.reading} /> : <p>{unavailableDetails}</p>}
      <InstallNotices view={chip} busy={busy} installingText="Installing…" />
      <div className="update-actions">
        <CloseButton label="Later" />
        <SettingsButton label="Details" offer={offer} />
        <button
          type="button"
          disabled={installing || busy}
          onClick={() => {
            void installUpdate("chip");
          }}
        >
          Update
        </button>
      </div>
    </>
  );
}

function ReadingContent({ reading, unread }: { reading: ReleaseReading; unread: boolean }) {
  const version = shortVersion(reading.version);
  return (
    <>
      <h3>{unread ? `What's New in Tesselin ${version}` : `Tesselin ${version}`}</h3>
      <ReadingSummary reading={reading} />
      <div className="update-actions">
        <CloseButton label={unread ? "Later" : "Close"} />
        <SettingsButton label={unread ? "Details" : "Release notes"} offer={null} />
        {unread && (
          <button
            type="button"
            onClick={() => {
              void acknowledgeReading();
            }}
          >
            Got it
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
      <h3>Tesselin</h3>
      <p>Version: {version === null ? "version" : shortVersion(version)}</p>
      {off ? (
        <p>{noSelfUpdate}</p>
      ) : chip.status === "checking" ? (
        <p role="status">Checking trusted update channel…</p>
      ) : chip.error !== null ? (
        <p role="status">{chip.error}</p>
      ) : (
        <p>You are up to date.</p>
      )}
      <div className="update-actions">
        <CloseButton label="Close" />
        {!off && <SettingsButton label="Update settings" offer={null} />}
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

  // A pointer press anywhere but the chip and its popover closes the popover.
  useEffect(() => {
    if (!open) {
      return;
    }
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target !== null && (popover.current?.contains(target) || button.current?.contains(target))) {
        return;
      }
      setPopoverOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown);
    };
  }, [open]);

  const name = version === null ? "Tesselin" : `Tesselin ${version}`;
  const installing = chip.status === "installing";
  const offered = chip.offer !== null;
  const unread = whatsNew.installed !== null && whatsNew.reminder;
  let mark: { text: string; label: string } | null = null;
  if (installing) {
    mark = { text: "…", label: "Update installing" };
  } else if (offered) {
    mark = { text: "↑", label: "Update available" };
  } else if (unread) {
    mark = { text: "✦", label: "Unread release notes" };
  }
  const title =
    offered && chip.offer !== null
      ? `Tesselin ${chip.offer.version} is available`
      : unread
        ? `What's New in ${name}`
        : selfUpdate === "off"
          ? `${name} does not update itself`
          : chip.error !== null && chip.status === "idle"
            ? `${name} could not check for updates`
            : `${name} is up to date`;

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
        Version: {version === null ? "version" : shortVersion(version)}
        {mark !== null && (
          <span className="version-chip-mark" role="img" aria-label={mark.label}>
            {mark.text}
          </span>
        )}
      </button>
      {open && (
        <div ref={popover} className="update-popover" role="dialog" aria-label="Tesselin update">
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

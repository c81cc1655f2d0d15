// Looking for an update, installing it and restarting into it, and the what's-new road of
// the running version: the chip's checks and rechecks, the settings section's check, the
// install from either, the reading at start and its acknowledgement.
import { z } from "zod";

import {
  checkForUpdateWithin,
  decodeOrDrop,
  downloadAndInstallUpdate,
  errorText,
  invoke,
  restartApp,
  subscribe,
  updateProgressEvent,
  type Release,
} from "../bridge";
import { flushDrafts } from "../drafts";
import { rootStore, updateUpdates, type RootState } from "../store";
import { t, type SimpleKey } from "../texts";
import { bodyMatchesDigest, readingFromManifest, verifiedReading } from "./reading";
import { idleView, type SelfUpdate, type UpdateOffer, type UpdatesState, type UpdateView } from "./state";
import { loadWhatsNew, saveWhatsNew, type WhatsNewDocument } from "./whatsNew";

// Kept as their English words, the tables' keys, and shown with t() where they are drawn.
export const piRunsActive: SimpleKey = "Pi runs are active.";
export const finishRunsFirst: SimpleKey = "Finish the active runtime operation before updating.";
export const restartNote: SimpleKey =
  "Tesselin will close and reopen by itself in a few minutes. There is no need to open the app again until this process finishes.";
export const unavailableDetails: SimpleKey = "What's New details are unavailable for this release.";
export const downloadingMessage: SimpleKey = "Downloading verified update…";
export const preparingMessage: SimpleKey = "Preparing verified update…";
export const installingMessage: SimpleKey = "Installing update…";
export const noSelfUpdate: SimpleKey = "This build of Tesselin was made without an update server, so it does not update itself.";
export const downloadCancelled: SimpleKey = "The update download was cancelled, so nothing was installed.";
const unknownOffer: SimpleKey = "The updater answered in a form Tesselin does not know.";
const notStarted: SimpleKey = "The updates area is not started.";

export const checkLimitMs = 15_000;
export const recheckTickMs = 5 * 60_000;
export const recheckAfterMs = 4 * 60 * 60_000;
export const focusRecheckAfterMs = 60 * 60_000;

// What the updates area takes from the rest of the page: the agent work in flight, while
// which nothing is installed.
export interface UpdatesPorts {
  workInFlight(state: RootState): number;
}

let ports: UpdatesPorts | null = null;

export function workInFlight(state: RootState): boolean {
  if (ports === null) throw new Error(notStarted);
  return ports.workInFlight(state) > 0;
}

const offerShape = z.object({
  rid: z.number().int().nonnegative(),
  version: z.string().min(1).max(100),
  currentVersion: z.string().min(1).max(100),
  date: z.string().max(100).nullable(),
  body: z.string().nullable(),
  rawJson: z.record(z.string(), z.unknown()),
});

// Asks the updater, within the time limit. No update (or an answer in another form) is
// null; an update keeps its reading only when the reading holds for its version and its
// body hashes as it says.
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  const answer = await checkForUpdateWithin(checkLimitMs);
  if (answer === null) {
    return null;
  }
  const offer = decodeOrDrop(offerShape, answer);
  if (offer === undefined) {
    throw new Error(unknownOffer);
  }
  const reading = await verifiedReading(readingFromManifest(offer.rawJson.release_reading, offer.version));
  return {
    rid: offer.rid,
    version: offer.version,
    currentVersion: offer.currentVersion,
    notes: offer.body,
    date: offer.date,
    reading,
  };
}

type Place = "chip" | "section";

function setView(place: Place, view: UpdateView): void {
  updateUpdates((updates) => ({ ...updates, [place]: view }));
}

function viewOf(place: Place): UpdateView {
  return rootStore.get().updates[place];
}

// The chip's checks. Only one runs at a time; the time of the last one is taken when it
// starts.
let checking = false;
let lastCheckAt: number | null = null;

// A recheck's result as the chip merges it: installing and error stay; no update keeps an
// offer already made, else idle; the version already offered keeps its offer; another
// update replaces it.
export function mergeRecheck(chip: UpdateView, found: UpdateOffer | null): UpdateView {
  if (chip.status === "installing" || chip.status === "error") {
    return chip;
  }
  if (found === null) {
    return chip.status === "available" ? chip : idleView;
  }
  if (chip.status === "available" && chip.offer?.version === found.version) {
    return chip;
  }
  return offered(found);
}

function offered(offer: UpdateOffer): UpdateView {
  return { status: "available", offer, progress: null, error: null, notice: null };
}

// Whether this build updates itself: asked once at start. An answer that cannot be had
// leaves the check on, so that the check says why.
const selfUpdateShape = z.object({ updatesItself: z.boolean() });

let inspecting = false;

// Asked when the chip is first shown or the section first opens, after the start-up loads.
export function ensureSelfUpdateKnown(): void {
  if (inspecting || rootStore.get().updates.selfUpdate !== "unknown") {
    return;
  }
  inspecting = true;
  void inspectSelfUpdate();
}

async function inspectSelfUpdate(): Promise<void> {
  let found: SelfUpdate = "on";
  try {
    const answer = decodeOrDrop(selfUpdateShape, await invoke("inspect_self_update"));
    if (answer !== undefined && !answer.updatesItself) {
      found = "off";
    }
  } catch {
    found = "on";
  }
  inspecting = false;
  updateUpdates((updates) => ({ ...updates, selfUpdate: found }));
  startChipChecks();
}

// What a check of the section tells the chip, so the two never disagree: an offer the chip
// takes as a recheck's, no update clears what the chip last said, a failure is what the
// chip says from then on while idle.
function tellChip(found: UpdateOffer | null | { failed: string }): void {
  const chip = viewOf("chip");
  if (found !== null && "failed" in found) {
    if (chip.status === "idle") {
      setView("chip", { ...idleView, error: found.failed });
    }
    return;
  }
  setView("chip", mergeRecheck(chip, found));
}

async function chipCheck(first: boolean): Promise<void> {
  if (checking || rootStore.get().updates.selfUpdate !== "on") {
    return;
  }
  checking = true;
  lastCheckAt = Date.now();
  if (first) {
    setView("chip", { ...idleView, status: "checking" });
  }
  try {
    const found = await checkForUpdate();
    setView("chip", first ? mergeRecheck(idleView, found) : mergeRecheck(viewOf("chip"), found));
  } catch (rejection) {
    // A failed check shows no mark: the first leaves the chip idle and a recheck changes
    // nothing, but the chip no longer says it is up to date.
    const chip = viewOf("chip");
    if (first || chip.status === "idle") {
      setView("chip", { ...idleView, error: errorText(rejection) });
    }
  } finally {
    checking = false;
  }
}

function recheckAfter(ms: number): void {
  if (lastCheckAt !== null && Date.now() - lastCheckAt >= ms) {
    void chipCheck(false);
  }
}

let chipShownOnce = false;
let chipStarted = false;
let releaseChip: Release = () => {};

// When the chip is first shown: the first check, and the rechecks from then on, once it is
// known that this build updates itself.
export function chipShown(): void {
  chipShownOnce = true;
  ensureSelfUpdateKnown();
  startChipChecks();
}

function startChipChecks(): void {
  if (!chipShownOnce || chipStarted || ports === null || rootStore.get().updates.selfUpdate !== "on") {
    return;
  }
  chipStarted = true;
  void chipCheck(true);
  const tick = window.setInterval(() => {
    recheckAfter(recheckAfterMs);
  }, recheckTickMs);
  const onFocus = () => {
    recheckAfter(focusRecheckAfterMs);
  };
  const onVisibility = () => {
    if (document.visibilityState === "visible") {
      recheckAfter(focusRecheckAfterMs);
    }
  };
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisibility);
  releaseChip = () => {
    window.clearInterval(tick);
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVisibility);
  };
}

// The settings section's own check.
export async function sectionCheck(): Promise<void> {
  const section = viewOf("section");
  if (section.status === "checking" || section.status === "installing" || rootStore.get().updates.selfUpdate === "off") {
    return;
  }
  setView("section", { ...idleView, status: "checking" });
  try {
    const found = await checkForUpdate();
    setView("section", found === null ? { ...idleView, status: "current" } : offered(found));
    tellChip(found);
  } catch (rejection) {
    const text = errorText(rejection);
    setView("section", { ...idleView, status: "error", error: text });
    tellChip({ failed: text });
  }
}

// The section opened from elsewhere starts idle, or with the chip's offer ("Details").
export function openSectionWith(offer: UpdateOffer | null): void {
  const section = viewOf("section");
  if (section.status === "installing" || section.status === "checking") {
    return;
  }
  setView("section", offer === null ? idleView : offered(offer));
}

// Leaving the section forgets what it showed, unless work of its own is under way.
export function sectionLeft(): void {
  const section = viewOf("section");
  if (section.status !== "installing" && section.status !== "checking") {
    setView("section", idleView);
  }
}

const progressShape = z.discriminatedUnion("event", [
  z.object({ event: z.literal("Started"), data: z.object({ contentLength: z.number().nonnegative().nullable().optional() }) }),
  z.object({ event: z.literal("Progress"), data: z.object({ chunkLength: z.number().nonnegative() }) }),
  z.object({ event: z.literal("Finished") }),
]);

function onProgress(place: Place, payload: unknown): void {
  const view = viewOf(place);
  if (view.status !== "installing" || view.progress === null) {
    return;
  }
  const event = decodeOrDrop(progressShape, payload);
  if (event === undefined) {
    return;
  }
  const progress = view.progress;
  switch (event.event) {
    case "Started":
      setView(place, {
        ...view,
        progress: { message: downloadingMessage, downloaded: 0, total: event.data.contentLength ?? null },
      });
      return;
    case "Progress":
      setView(place, {
        ...view,
        progress: { ...progress, message: downloadingMessage, downloaded: progress.downloaded + event.data.chunkLength },
      });
      return;
    case "Finished":
      setView(place, { ...view, progress: { ...progress, message: installingMessage } });
      return;
  }
}

// Keeps the offer's reading as pending, so the new version shows it once it runs. A
// reading that cannot be kept never stops the install: it only goes unshown.
async function keepPendingReading(offer: UpdateOffer): Promise<void> {
  if (offer.reading === null || !(await bodyMatchesDigest(offer.reading))) {
    return;
  }
  try {
    const document = await loadWhatsNew();
    await saveWhatsNew({ ...document, pending: offer.reading });
  } catch (rejection) {
    console.warn("Could not keep the release reading of the update being installed.", rejection);
  }
}

// Whether the user cancelled the download under way: its failure is then no failure.
let cancelRequested = false;
const cancelled = () => cancelRequested;

// Installs the offer shown at `place` and restarts into it.
export async function installUpdate(place: Place): Promise<void> {
  const state = rootStore.get();
  const view = state.updates[place];
  const offer = view.offer;
  if (offer === null || view.status === "installing") {
    return;
  }
  if (workInFlight(state)) {
    setView(place, { ...view, status: "error", progress: null, error: piRunsActive, notice: null });
    return;
  }
  cancelRequested = false;
  setView(place, {
    status: "installing",
    offer,
    progress: { message: place === "chip" ? downloadingMessage : preparingMessage, downloaded: 0, total: null },
    error: null,
    notice: null,
  });
  try {
    await keepPendingReading(offer);
    // Opened before the install starts, so no progress is missed.
    const subscription = subscribe(updateProgressEvent, (payload) => {
      onProgress(place, payload);
    });
    await subscription.ready;
    try {
      await downloadAndInstallUpdate(offer.rid);
    } finally {
      subscription.release();
    }
    try {
      await flushDrafts();
    } catch (rejection) {
      console.warn("Could not flush Composer drafts before the restart.", rejection);
    }
    await restartApp();
  } catch (rejection) {
    // A download the user cancelled is no failure: the offer stands, to be taken later.
    setView(
      place,
      cancelled()
        ? { ...offered(offer), notice: downloadCancelled }
        : { status: "error", offer, progress: null, error: errorText(rejection), notice: null },
    );
  } finally {
    cancelRequested = false;
  }
}


// The Cancel shown while the update downloads; the install then fails with downloadCancelled.
export async function cancelUpdateDownload(): Promise<void> {
  cancelRequested = true;
  try {
    await invoke("cancel_update_download");
  } catch (rejection) {
    console.warn("Could not cancel the update download.", rejection);
  }
}

// The progress line: the message and, when the total is known, the whole percentage.
export function progressText(progress: { message: SimpleKey; downloaded: number; total: number | null }): string {
  if (progress.total === null || progress.total <= 0) {
    return t(progress.message);
  }
  const percent = Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
  return `${t(progress.message)} ${String(percent)}%`;
}

function setWhatsNew(whatsNew: UpdatesState["whatsNew"]): void {
  updateUpdates((updates) => ({ ...updates, whatsNew }));
}

// At start, once the version is known: this version's reading becomes the installed one
// (from pending after an update, or as it was), every other reading is forgotten, and the
// reminder stays until the user acknowledges it. Any failure is silent and leaves no
// reminder.
export async function startWhatsNew(version: string): Promise<void> {
  try {
    const stored = await loadWhatsNew();
    const reading =
      stored.pending?.version === version
        ? stored.pending
        : stored.installed?.version === version
          ? stored.installed
          : null;
    const acknowledged = stored.acknowledgedVersion === version ? version : null;
    const next: WhatsNewDocument = { schemaVersion: "1.0.0" };
    if (reading !== null) {
      next.installed = reading;
    }
    if (acknowledged !== null) {
      next.acknowledgedVersion = acknowledged;
    }
    await saveWhatsNew(next);
    setWhatsNew({ installed: reading, acknowledgedVersion: acknowledged, reminder: reading !== null && acknowledged === null });
  } catch {
    setWhatsNew({ installed: null, acknowledgedVersion: null, reminder: false });
  }
}

// "Got it": the installed reading is read. A failed save leaves the reminder.
export async function acknowledgeReading(): Promise<void> {
  const installed = rootStore.get().updates.whatsNew.installed;
  if (installed === null) {
    return;
  }
  try {
    const stored = await loadWhatsNew();
    await saveWhatsNew({ ...stored, acknowledgedVersion: installed.version });
    setWhatsNew({ installed, acknowledgedVersion: installed.version, reminder: false });
  } catch (rejection) {
    console.warn("Could not record that the release reading was read.", rejection);
  }
}

export function setPopoverOpen(open: boolean): void {
  updateUpdates((updates) => (updates.popoverOpen === open ? updates : { ...updates, popoverOpen: open }));
}

// Part of the page's start-up; the chip starts its checks when it is first shown.
export function startUpdates(given: UpdatesPorts): Release {
  ports = given;
  return () => {
    releaseChip();
    releaseChip = () => {};
    chipStarted = false;
    chipShownOnce = false;
    inspecting = false;
    checking = false;
    lastCheckAt = null;
    if (ports === given) {
      ports = null;
    }
  };
}

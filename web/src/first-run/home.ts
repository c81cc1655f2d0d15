// Binding, creating, adopting and copying an Ostrel home. One operation at a time (the
// busy flag the screens disable their controls on); every success reloads the page, so
// nothing after it needs undoing, and every failure is shown as the back end's sentence.
import { z } from "zod";

import { decode, errorText, invoke, RequestSequence, type Ticket } from "../bridge";
import { rootStore, updateFirstRun } from "../store";
import { t, type SimpleKey } from "../texts";
import { acceptDiagnostic } from "./diagnostic";
import { acceptInspection, separatorOf, wslLocationOf, type HomeInspection } from "./inspection";
import { removeHandOver, storeHandOver } from "./names";
import { page } from "./page";
import type { FirstRunState } from "./state";

// Starting a new flow makes every answer of an earlier one land nowhere.
const flows = new RequestSequence();

function update(change: Partial<FirstRunState>): void {
  updateFirstRun((slice) => ({ ...slice, ...change }));
}

function fail(ticket: Ticket, rejection: unknown, change: Partial<FirstRunState> = {}): void {
  if (ticket.isCurrent()) {
    update({ homeBusy: false, homeError: errorText(rejection), ...change });
  }
}

async function chosenDirectory(kind: "homeFolder" | "ostrelHome"): Promise<string | null> {
  return decode(
    z.string().min(1).nullable(),
    await invoke("choose_runtime_directory", {
      kind,
      title: kind === "ostrelHome"
        ? t("Open an existing Ostrel home")
        : t("Choose the folder your new Ostrel home is created in"),
    }),
    t("Tesselin could not read the folder you chose."),
  );
}

// A home command answers the diagnostic of the new binding; it must read as one before
// the page starts again on it.
async function bindingCommand(command: string, args: Record<string, unknown>): Promise<void> {
  acceptDiagnostic(await invoke(command, args));
  page.reload();
}

async function inspect(homePath: string): Promise<HomeInspection> {
  return acceptInspection(await invoke("inspect_home_for_adoption", { homePath }));
}

// A marked home opens at once; any other is shown in the adoption preview.
async function openInspected(ticket: Ticket, inspection: HomeInspection): Promise<void> {
  if (inspection.marked) {
    await bindingCommand("bind_ostrel_home", { homePath: inspection.homePath });
    return;
  }
  if (ticket.isCurrent()) {
    update({ homeBusy: false, adoption: inspection });
  }
}

export async function openExistingHome(): Promise<void> {
  const ticket = flows.begin();
  update({ homeError: null, startedChoosing: true, adoption: null, wslOffer: null });
  let path: string | null;
  try {
    path = await chosenDirectory("ostrelHome");
  } catch (rejection) {
    fail(ticket, rejection);
    return;
  }
  if (path === null || !ticket.isCurrent()) {
    return;
  }
  const location = wslLocationOf(path);
  if (location !== null) {
    update({ wslOffer: { path, location } });
    return;
  }
  update({ homeBusy: true });
  try {
    await openInspected(ticket, await inspect(path));
  } catch (rejection) {
    fail(ticket, rejection);
  }
}

export const copyPlaceFailure: SimpleKey = "Tesselin could not tell where the copy was made.";

export async function copyWslHome(): Promise<void> {
  const offer = rootStore.get().firstRun.wslOffer;
  if (offer === null) {
    return;
  }
  const ticket = flows.begin();
  update({ homeError: null, homeBusy: true });
  try {
    const copy = decode(z.string(), await invoke("copy_wsl_home_to_windows", { homePath: offer.path }), copyPlaceFailure);
    if (separatorOf(copy) !== "\\") {
      throw new Error(copyPlaceFailure);
    }
    const inspection = await inspect(copy);
    if (ticket.isCurrent()) {
      update({ wslOffer: null });
    }
    await openInspected(ticket, inspection);
  } catch (rejection) {
    fail(ticket, rejection);
  }
}

export async function adoptInspectedHome(): Promise<void> {
  const inspection = rootStore.get().firstRun.adoption;
  if (inspection === null || inspection.marked || inspection.offer.kind === "refuse") {
    return;
  }
  const ticket = flows.begin();
  update({ homeError: null, homeBusy: true });
  try {
    await bindingCommand("adopt_ostrel_home", {
      homePath: inspection.homePath,
      expectedPending: inspection.offer.expectedPending,
    });
  } catch (rejection) {
    fail(ticket, rejection);
  }
}

// "Choose another home": back to the create screen.
export function dropPendingHome(): void {
  flows.invalidate();
  update({ adoption: null, wslOffer: null, homeError: null, homeBusy: false });
}

export async function chooseCreateFolder(): Promise<void> {
  const ticket = flows.begin();
  update({ homeError: null, startedChoosing: true });
  try {
    const folder = await chosenDirectory("homeFolder");
    if (folder !== null && ticket.isCurrent()) {
      update({ createFolder: folder });
    }
  } catch (rejection) {
    fail(ticket, rejection);
  }
}

export async function createHome(typedName: string, ostrelName: string): Promise<void> {
  const ticket = flows.begin();
  update({ homeError: null, homeBusy: true });
  storeHandOver(ostrelName, typedName);
  try {
    await bindingCommand("create_ostrel_home", {
      userName: ostrelName,
      folder: rootStore.get().firstRun.createFolder,
    });
  } catch (rejection) {
    removeHandOver();
    fail(ticket, rejection);
  }
}

// The registry screen's "Edit connection": the home screens until an import succeeds.
export function editConnection(): void {
  update({ editConnection: true });
}

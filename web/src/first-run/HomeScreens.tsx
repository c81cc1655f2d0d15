// The home screens of the gate: create a home, open an existing one, copy one out of WSL,
// the adoption preview, and the reinstall screen. One busy flag disables them all.
import { useState, type SyntheticEvent } from "react";

import { shownText, t, tNodes } from "../texts";

import { adoptInspectedHome, chooseCreateFolder, copyWslHome, createHome, dropPendingHome, openExistingHome } from "./home";
import { useFirstRun } from "./hooks";
import { markText, type HomeInspection } from "./inspection";
import { deriveOstrelName, ostrelNameProblem } from "./names";

// The folder new homes go to, a name on disk that no language changes.
// eslint-disable-next-line texts/from-tables -- a folder's name
const homesFolderName = "Ostrel Homes";
const defaultHomesFolder = `~/${homesFolderName}`;

function HomeError() {
  const error = useFirstRun((slice) => slice.homeError);
  return error === null ? null : (
    <p className="first-run-alert" role="alert" data-testid="home-error">
      {shownText(error)}
    </p>
  );
}

export function CreateHomeScreen() {
  const busy = useFirstRun((slice) => slice.homeBusy);
  const folder = useFirstRun((slice) => slice.createFolder);
  const diagnostic = useFirstRun((slice) => slice.diagnostic);
  const startedChoosing = useFirstRun((slice) => slice.startedChoosing);
  const [typed, setTyped] = useState("");
  const [edited, setEdited] = useState<string | null>(null);
  const name = edited ?? deriveOstrelName(typed);
  const problem = ostrelNameProblem(name);
  const showProblem = typed.trim() !== "" || edited !== null;

  const submit = (event: SyntheticEvent) => {
    event.preventDefault();
    if (!busy && problem === null) {
      void createHome(typed, name);
    }
  };

  return (
    <form onSubmit={submit} aria-label={t("Create your Ostrel")}>
      <h2>{t("Create your Ostrel")}</h2>
      <p>
        {t(
          "Your Ostrel keeps your Journeys, Conversations and memory in one folder on this computer. Tesselin also writes each Journey's working folder (in ~/Ostrel Journeys/ unless you choose another) and Pi's own agent folder (~/.pi/agent), which a Pi in a terminal shares.",
        )}
      </p>
      {diagnostic?.status === "invalid" && !startedChoosing && (
        <p className="first-run-note">
          {t("The Ostrel home this app opened before can no longer be opened: {message} Create a new one, or open another.", {
            message: shownText(diagnostic.message ?? ""),
          })}
        </p>
      )}
      <label>
        {t("What should your Ostrel call you?")}
        <input
          autoFocus
          value={typed}
          disabled={busy}
          onChange={(event) => {
            setTyped(event.target.value);
          }}
        />
      </label>
      <label>
        {t("Your Ostrel name")}
        <input
          spellCheck={false}
          value={name}
          disabled={busy}
          onChange={(event) => {
            setEdited(event.target.value);
          }}
        />
      </label>
      {showProblem && problem !== null && (
        <p className="first-run-alert" data-testid="name-problem">
          {problem}
        </p>
      )}
      <p className="first-run-hint" data-testid="home-hint">
        {t("Your Ostrel home will be {folder}", { folder: `${folder ?? defaultHomesFolder}/${name === "" ? "…" : name}` })}
      </p>
      <HomeError />
      <button type="submit" disabled={busy || problem !== null}>
        {busy ? t("Creating…") : t("Create my Ostrel")}
      </button>
      <button type="button" disabled={busy} onClick={() => void chooseCreateFolder()}>
        {t("Create it in another folder…")}
      </button>
      <p>{t("Already have an Ostrel home made by Tesselin?")}</p>
      <button type="button" disabled={busy} onClick={() => void openExistingHome()}>
        {t("Open an existing Ostrel home…")}
      </button>
    </form>
  );
}

export function WslScreen() {
  const offer = useFirstRun((slice) => slice.wslOffer);
  const busy = useFirstRun((slice) => slice.homeBusy);
  if (offer === null) {
    return null;
  }
  return (
    <div className="first-run-wsl" data-testid="wsl-screen">
      <h2>{t("This Ostrel home lives inside WSL")}</h2>
      <p>
        <code>{offer.path}</code>
      </p>
      <p>
        {t(
          "It is in the Linux distribution {distro}, at {linuxPath}. Tesselin runs on Windows and does not open an Ostrel database through the bridge between Windows and WSL: the database can be damaged there.",
          { distro: offer.location.distro, linuxPath: offer.location.linuxPath },
        )}
      </p>
      <p>
        {tNodes(
          "Tesselin can copy this home into the {folder} folder of your Windows user, check the copy, and then show you the copy before opening it. The home in WSL is not changed, and its backups folder is not copied. Close the Ostrel in WSL before copying.",
          { folder: <code>{homesFolderName}</code> },
        )}
      </p>
      <p>
        {t(
          "After the copy you have two homes. What you write in the Ostrel in WSL does not reach Tesselin, and what you write in Tesselin does not reach WSL.",
        )}
      </p>
      <HomeError />
      <button type="button" disabled={busy} onClick={() => void copyWslHome()}>
        {busy ? t("Copying…") : t("Copy to Windows and open")}
      </button>
      <button type="button" disabled={busy} onClick={dropPendingHome}>
        {t("Choose another home")}
      </button>
    </div>
  );
}

function UpdateOffer({ inspection, pending }: { inspection: HomeInspection; pending: string[] }) {
  return (
    <>
      <p>{t("Tesselin updates this home before opening it. These changes are applied:")}</p>
      <ul>
        {pending.map((change) => (
          <li key={change}>{change}</li>
        ))}
      </ul>
      <p>
        {t("A copy of the home is taken first, checked, and kept in {folder}.", {
          folder: `${inspection.homePath}${inspection.separator}backups`,
        })}
      </p>
      <p>
        {t(
          "Afterwards the 0.2 desktop app and the terminal's Python Ostrel can no longer open it. Going back to them means restoring the copy, and what was written after the update is not in it.",
        )}
      </p>
    </>
  );
}

export function AdoptionPreview() {
  const inspection = useFirstRun((slice) => slice.adoption);
  const busy = useFirstRun((slice) => slice.homeBusy);
  if (inspection === null || inspection.marked) {
    return null;
  }
  const { offer, contents } = inspection;
  return (
    <div className="first-run-adoption" data-testid="adoption-preview">
      <h2>{t("Open this Ostrel home?")}</h2>
      <p>
        <code>{inspection.homePath}</code>
      </p>
      {contents !== null && (
        <p>
          {t("It holds {journeys} Journeys, {conversations} Conversations, {memories} memories and {personas} personas.", {
            journeys: contents.journeys,
            conversations: contents.conversations,
            memories: contents.memories,
            personas: contents.personas,
          })}
        </p>
      )}
      {offer.kind === "update" && <UpdateOffer inspection={inspection} pending={offer.expectedPending} />}
      {offer.kind === "mark" && <p>{t(markText)}</p>}
      {offer.kind === "refuse" && <p>{t(offer.text)}</p>}
      <HomeError />
      {offer.kind !== "refuse" && (
        <button type="button" disabled={busy} onClick={() => void adoptInspectedHome()}>
          {busy ? t("Updating…") : offer.kind === "update" ? t("Update and open") : t("Open this home")}
        </button>
      )}
      <button type="button" disabled={busy} onClick={dropPendingHome}>
        {t("Choose another home")}
      </button>
    </div>
  );
}

export function ReinstallScreen() {
  const message = useFirstRun((slice) => slice.diagnostic?.message);
  return (
    <>
      <h2>{t("Install Tesselin again")}</h2>
      <p role="alert">{message === undefined ? null : shownText(message)}</p>
      <p>
        {t(
          "Your Ostrel home is not affected: its Journeys, Conversations and memory open as before once Tesselin is installed again.",
        )}
      </p>
    </>
  );
}

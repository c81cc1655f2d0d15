// The install screens: Pi inside the gate, Claude Code inside the provider step and the
// Models settings, both with the same progress bar and line.
import { shownText, t, type SimpleKey } from "../texts";
import { installClaudeModels, installPi } from "./installs";
import { useFirstRun } from "./hooks";
import type { InstallView } from "./state";

type Product = "Pi" | "Claude Code";

// MiB with one decimal, written "MB" as the page writes sizes elsewhere.
function megabytes(bytes: number): string {
  return new Intl.NumberFormat(document.documentElement.lang || "en", {
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  }).format(bytes / 1_048_576);
}

export function progressLine(view: Extract<InstallView, { state: "installing" }>, product: Product): string {
  switch (view.phase) {
    case undefined:
      return t("Starting…");
    case "check":
      return t("Checking that {product} starts…", { product });
    case "download":
      // The installer counts a download's bytes as they arrive.
      return t("Downloading {product} · {done} of {total} MB", {
        product,
        done: megabytes(view.done),
        total: megabytes(view.total),
      });
    default:
      return t("Unpacking {product} · {done} of {total} packages", { product, done: view.done, total: view.total });
  }
}

export function InstallProgress({ view, product }: { view: Extract<InstallView, { state: "installing" }>; product: Product }) {
  const max = view.total === 0 ? 1 : view.total;
  const value = view.phase === "check" ? view.total : view.done;
  const line = progressLine(view, product);
  return (
    <div className="install-progress" data-testid="install-progress">
      <progress max={max} value={value} aria-label={line} />
      <p role="status">{line}</p>
    </div>
  );
}

function InstallControls({
  view,
  product,
  idleLabel,
  onStart,
  disabled = false,
}: {
  view: InstallView;
  product: Product;
  idleLabel: SimpleKey;
  onStart: () => void;
  disabled?: boolean;
}) {
  if (view.state === "installing") {
    return <InstallProgress view={view} product={product} />;
  }
  return (
    <>
      {view.state === "failed" && (
        <p className="first-run-alert" role="alert">
          {shownText(view.message)}
        </p>
      )}
      <button type="button" onClick={onStart} disabled={disabled}>
        {view.state === "failed" ? t("Try again") : t(idleLabel)}
      </button>
    </>
  );
}

export function PiInstallScreen() {
  const view = useFirstRun((slice) => slice.piInstall);
  return (
    <>
      <h2>{t("Install Pi")}</h2>
      <p>
        {t(
          "Tesselin talks to models through Pi, an open-source agent. It installs the version it was made with into its own folder: about 24 MB to download, each package checked before it is used.",
        )}
      </p>
      <p>{t("A Pi you already have is left alone. The sign-ins Pi keeps on this computer are used as they are.")}</p>
      <InstallControls view={view} product="Pi" idleLabel="Install Pi" onStart={() => void installPi()} />
    </>
  );
}

// Shown by the provider step and the Models settings while the Claude option is chosen
// and Claude models are not installed; settings disable it during a sign-in or disconnect.
export function ClaudeModelsPanel({ disabled = false }: { disabled?: boolean }) {
  const view = useFirstRun((slice) => slice.claudeInstall);
  return (
    <div className="claude-models" data-testid="claude-models">
      <p>
        {t(
          "Use your Claude subscription. Tesselin installs its own copy of Claude Code into its folder (about 135 MB, each package checked) and uses the Claude sign-in already on this computer.",
        )}
      </p>
      <p>{t("Your own Claude Code, its plugins and its hooks are left alone, and stay out of Tesselin's turns.")}</p>
      <InstallControls
        view={view}
        product="Claude Code"
        idleLabel="Connect"
        onStart={() => void installClaudeModels()}
        disabled={disabled}
      />
    </div>
  );
}

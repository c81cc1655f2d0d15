// What these screens say, worked out from the slice: row order and state texts, the
// only-provider warning, the key's status line and the learning line.
import type { ClaudeSignIn, KeyStatus, LearningStatus, ProviderRow } from "./state";

// The Claude models provider as it stands in provider lists.
export const claudeOption = { id: "ostrel-desktop:claude-code", name: "Claude · through Claude Code" } as const;

export const openRouterKeysPage = "https://openrouter.ai/keys";
export const openRouterKeyPrefix = "sk-or-v1-";

// Ready rows first, then by name in the locale's order.
export function sortRows(rows: readonly ProviderRow[]): ProviderRow[] {
  return [...rows].sort((a, b) => {
    const readyFirst = Number(b.ready !== null) - Number(a.ready !== null);
    return readyFirst !== 0 ? readyFirst : a.name.localeCompare(b.name);
  });
}

// A provider's state as a list of providers shows it. A key Pi reads from its own models.json
// or from the environment is not a sign-in Pi keeps, and is named as what it is.
export function rowStateText(row: ProviderRow): string {
  if (row.ready === null) {
    return row.models !== undefined ? "Not connected · in Pi's models.json, without a key" : "Not connected";
  }
  if (!row.stored && row.keySource === "models_json") return "Connected · from Pi's models.json";
  if (!row.stored && row.keySource === "environment") return "Connected · from your environment";
  return row.ready.type === "oauth" ? "Connected · signed in" : "Connected · API key";
}

// A connected provider's line in the settings' list: one Pi keeps no sign-in for is connected
// through its models.json or, else, the environment.
export function readyRowText(row: ProviderRow): string {
  if (row.stored) return rowStateText(row);
  return row.keySource === "models_json" ? "Connected · from Pi's models.json" : "Connected · from your environment";
}

// Where a model server of the user's own is described to Pi.
export const modelsJsonHint =
  "A model server of your own (one that speaks the OpenAI API, on this computer or your network) is described to Pi in its models.json, in ~/.pi/agent/. Once it is there, choose Check again: no restart is needed.";

export function claudeSignInText(status: ClaudeSignIn): string | null {
  switch (status) {
    case "checking":
      return "Asking Claude Code whether it is signed in…";
    case "signedIn":
      return "Connected · signed in to Claude";
    case "signedOut":
      return "Signed out of Claude";
    case "undetermined":
      return "Claude Code did not say whether it is signed in";
    case "unasked":
      return null;
  }
}

export function disconnectQuestion(
  row: ProviderRow,
  rows: readonly ProviderRow[],
  claudeInstalled: boolean,
  claude: ClaudeSignIn,
): string {
  const question = `Disconnect ${row.name}? Pi forgets this sign-in, in Tesselin and in Pi in a terminal.`;
  const otherReady = rows.some((other) => other.id !== row.id && other.ready !== null);
  const claudeConnected = claudeInstalled && claude !== "signedOut";
  return otherReady || claudeConnected
    ? question
    : `${question} It is your only connected provider, so Tesselin will ask you to connect one.`;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export function shownDate(value: number | string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : dateFormat.format(date);
}

export const noKeySentence =
  "Without a key, your turns still work, but the model answers without Ostrel's context: your identity, Journeys and memories.";

export function keyStatusLine(status: KeyStatus): string {
  const check = status.lastCheck;
  if (check === null) {
    return "A key is kept on this computer, readable only by you; it has not been checked yet.";
  }
  const date = shownDate(check.atMs);
  switch (check.outcome) {
    case "worked":
      return `A key is kept on this computer. It worked on ${date}.`;
    case "refused":
      return `A key is kept on this computer, but OpenRouter refused it on ${date}. Replace it.`;
    case "unreachable":
      return `A key is kept on this computer. OpenRouter could not be reached on ${date}.`;
  }
}

function counted(n: number, one: string, many: string): string {
  return `${String(n)} ${n === 1 ? one : many}`;
}

export function learningLine(status: LearningStatus | null): string {
  if (status === null) {
    return "Ostrel learns from a Conversation once it has been quiet for 30 minutes. It has not checked yet since Tesselin opened.";
  }
  const date = shownDate(status.at);
  if (status.outcome === "no_key") {
    return `On ${date}, Conversations were ready to learn from, but no OpenRouter key is kept. Ostrel learns once one is.`;
  }
  if (status.outcome === "failed") {
    return `Learning did not finish on ${date}: ${status.message ?? "no reason was given."} It tries again in ten minutes.`;
  }
  const { pieces, memories, failed, skipped, waiting } = status;
  if (pieces === 0 && failed === 0 && skipped === 0 && waiting === 0) {
    return `Checked on ${date}: nothing new to learn.`;
  }
  const parts = [
    `On ${date}, Ostrel learned from ${counted(pieces, "stretch", "stretches")} of your Conversations: ${counted(memories, "new memory", "new memories")}.`,
  ];
  if (failed > 0) parts.push(`${counted(failed, "stretch", "stretches")} could not be learned and will be tried again.`);
  if (skipped > 0) parts.push(`${counted(skipped, "stretch was", "stretches were")} set aside after three failures.`);
  if (waiting > 0) parts.push(`${counted(waiting, "Conversation waits", "Conversations wait")} for the next run.`);
  return parts.join(" ");
}

// A turn's provider failure: a signed-out Claude is told apart, so the user can sign in.
export function providerFailure(failure: string): { signedOut: boolean; text: string } {
  return failure.toLowerCase().includes("please run /login")
    ? { signedOut: true, text: "Claude is signed out, so this turn could not run." }
    : { signedOut: false, text: `The provider reported: ${failure}` };
}

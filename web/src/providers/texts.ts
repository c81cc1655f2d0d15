// What these screens say, worked out from the slice: row order and state texts, the
// only-provider warning, the key's status line and the learning line.
import { currentLanguage, quoted, shownText, t, tn, type SimpleKey } from "../texts";
import type { ClaudeSignIn, KeyStatus, LearningStatus, ProviderRow } from "./state";

// The Claude models provider as it stands in provider lists; its name is shown with t().
export const claudeOption: { readonly id: "ostrel-desktop:claude-code"; readonly name: SimpleKey } = {
  id: "ostrel-desktop:claude-code",
  name: "Claude · through Claude Code",
};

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
    return row.models !== undefined ? t("Not connected · in Pi's models.json, without a key") : t("Not connected");
  }
  if (!row.stored && row.keySource === "models_json") return t("Connected · from Pi's models.json");
  if (!row.stored && row.keySource === "environment") return t("Connected · from your environment");
  return row.ready.type === "oauth" ? t("Connected · signed in") : t("Connected · API key");
}

// A connected provider's line in the settings' list: one Pi keeps no sign-in for is connected
// through its models.json or, else, the environment.
export function readyRowText(row: ProviderRow): string {
  if (row.stored) return rowStateText(row);
  return row.keySource === "models_json" ? t("Connected · from Pi's models.json") : t("Connected · from your environment");
}

// Where a model server of the user's own is described to Pi.
export const modelsJsonHint: SimpleKey =
  "A model server of your own (one that speaks the OpenAI API, on this computer or your network) is described to Pi in its models.json, in ~/.pi/agent/. Once it is there, choose Check again: no restart is needed.";

export function claudeSignInText(status: ClaudeSignIn): string | null {
  switch (status) {
    case "checking":
      return t("Asking Claude Code whether it is signed in…");
    case "signedIn":
      return t("Connected · signed in to Claude");
    case "signedOut":
      return t("Signed out of Claude");
    case "undetermined":
      return t("Claude Code did not say whether it is signed in");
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
  const name = row.name;
  const otherReady = rows.some((other) => other.id !== row.id && other.ready !== null);
  const claudeConnected = claudeInstalled && claude !== "signedOut";
  return otherReady || claudeConnected
    ? t("Disconnect {name}? Pi forgets this sign-in, in Tesselin and in Pi in a terminal.", { name })
    : t(
        "Disconnect {name}? Pi forgets this sign-in, in Tesselin and in Pi in a terminal. It is your only connected provider, so Tesselin will ask you to connect one.",
        { name },
      );
}

export function shownDate(value: number | string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime())
    ? String(value)
    : new Intl.DateTimeFormat(currentLanguage(), { dateStyle: "medium", timeStyle: "short" }).format(date);
}

export const noKeySentence: SimpleKey =
  "Without a key, your turns still work, but the model answers without Ostrel's context: your identity, Journeys and memories.";

export function keyStatusLine(status: KeyStatus): string {
  const check = status.lastCheck;
  if (check === null) {
    return t("A key is kept on this computer, readable only by you; it has not been checked yet.");
  }
  const date = shownDate(check.atMs);
  switch (check.outcome) {
    case "worked":
      return t("A key is kept on this computer. It worked on {date}.", { date });
    case "refused":
      return t("A key is kept on this computer, but OpenRouter refused it on {date}. Replace it.", { date });
    case "unreachable":
      return t("A key is kept on this computer. OpenRouter could not be reached on {date}.", { date });
  }
}

export function learningLine(status: LearningStatus | null): string {
  if (status === null) {
    return t(
      "Ostrel learns from a Conversation once it has been quiet for 30 minutes. It has not checked yet since Tesselin opened.",
    );
  }
  const date = shownDate(status.at);
  if (status.outcome === "no_key") {
    return t("On {date}, Conversations were ready to learn from, but no OpenRouter key is kept. Ostrel learns once one is.", {
      date,
    });
  }
  if (status.outcome === "failed") {
    return t("Learning did not finish on {date}: {reason} It tries again in ten minutes.", {
      date,
      reason: status.message === undefined ? t("no reason was given.") : shownText(status.message),
    });
  }
  const { pieces, memories, failed, skipped, waiting } = status;
  if (pieces === 0 && failed === 0 && skipped === 0 && waiting === 0) {
    return t("Checked on {date}: nothing new to learn.", { date });
  }
  const parts = [
    t("On {date}, Ostrel learned from {stretches} of your Conversations: {memories}.", {
      date,
      stretches: tn("{count} stretches", pieces),
      memories: tn("{count} new memories", memories),
    }),
  ];
  if (failed > 0) parts.push(tn("{count} stretches could not be learned and will be tried again.", failed));
  if (skipped > 0) parts.push(tn("{count} stretches were set aside after three failures.", skipped));
  if (waiting > 0) parts.push(tn("{count} Conversations wait for the next run.", waiting));
  return parts.join(" ");
}

// The message of a provider's error body: its own "message", or its "error"'s.
function bodyMessage(body: unknown): string | null {
  if (typeof body !== "object" || body === null) return null;
  const { message, error } = body as { message?: unknown; error?: unknown };
  if (typeof message === "string" && message.trim() !== "") return message.trim();
  if (typeof error === "string" && error.trim() !== "") return error.trim();
  return bodyMessage(error);
}

// The message of a body as text, also of one cut short when its message came whole.
function bodyMessageOf(body: string): string | null {
  try {
    return bodyMessage(JSON.parse(body));
  } catch {
    const whole = /"message"\s*:\s*("(?:[^"\\]|\\.)*")/.exec(body)?.[1];
    if (whole === undefined) return null;
    try {
      return (JSON.parse(whole) as string).trim() || null;
    } catch {
      return null;
    }
  }
}

// A provider's refusal as a person reads it: Pi passes on the HTTP status and the error body
// as the provider sent it ("401 {"message":…}"), so the body's message is taken out of its
// JSON; words that are no such body stay as they came. A body cut short still gives its
// message when that came whole.
export function plainProviderWords(failure: string): string {
  const words = failure.trim();
  const found = /^(?:\d{3}\b[\s:]*)?(\{[\s\S]*\})\s*(.*)$/s.exec(words) ?? /^(?:\d{3}\b[\s:]*)?(\{[\s\S]*)$/s.exec(words);
  if (found === null) return words;
  const [, body = "", rest = ""] = found;
  const message = bodyMessageOf(body);
  if (message === null) return words;
  const after = rest.replace(/^[\s.]+/, "");
  return after === "" ? message : `${/[.!?]$/.test(message) ? message : `${message}.`} ${after}`;
}

// A turn's provider failure: a signed-out Claude is told apart, so the user can sign in. The
// provider's own words are quoted once, in plain words.
export function providerFailure(failure: string): { signedOut: boolean; text: string } {
  // Claude Code's own words when it is signed out.
  // eslint-disable-next-line texts/from-tables -- another program's words, looked for as they come
  return failure.toLowerCase().includes("please run /login")
    ? { signedOut: true, text: t("Claude is signed out, so this turn could not run.") }
    : { signedOut: false, text: t("The provider reported: {failure}", { failure: quoted(plainProviderWords(failure)) }) };
}

// The runtime channel diagnostic as the page accepts it: what the start-up inspection and
// the home commands answer. Each check has its own sentence, in this order.
import { DecodeError } from "../bridge";
import type { SimpleKey } from "../texts";

// The application identifier the program is built with; the development channel's
// bundle carries it with ".dev" after it.
export const applicationIdentifier: string =
  (import.meta.env.VITE_TESSELIN_IDENTIFIER as string | undefined) ?? "io.quillworks.tesselin";

// The channels a build can be made for. Defined here, not in the root store: the store
// takes it through state.ts, and the slice's files import nothing of the store.
export type RuntimeChannel = "user" | "development" | "evaluation";

export type ChannelStatus = "unbound" | "invalid" | "validated";

export interface RuntimeChannelDiagnostic {
  channel: RuntimeChannel;
  productName: string;
  bundleIdentifier: string;
  appDataRoot: string;
  status: ChannelStatus;
  ostrelRoot?: string;
  ostrelHome?: string;
  ostrelUser?: string;
  dbPath?: string;
  message?: string;
  piInstalled?: boolean;
  anthropicInstalled?: boolean;
  anthropicUpdating?: boolean;
  claudeBridgeBorrowed?: boolean;
}

const knownKeys = new Set([
  "channel",
  "productName",
  "bundleIdentifier",
  "appDataRoot",
  "ostrelRoot",
  "ostrelHome",
  "ostrelUser",
  "dbPath",
  "status",
  "message",
  "piInstalled",
  "anthropicInstalled",
  "anthropicUpdating",
  "claudeBridgeBorrowed",
]);

const coordinates = ["ostrelRoot", "ostrelHome", "ostrelUser", "dbPath"] as const;
const claudeFlags = ["anthropicInstalled", "anthropicUpdating", "claudeBridgeBorrowed"] as const;

function isText(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

function refuse(message: SimpleKey): never {
  throw new DecodeError(message);
}

export function acceptDiagnostic(
  value: unknown,
  identifier: string = applicationIdentifier,
): RuntimeChannelDiagnostic {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    refuse("Runtime channel diagnostic is invalid.");
  }
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !knownKeys.has(key))) {
    refuse("Runtime channel diagnostic contains unsupported fields.");
  }
  const { channel, productName, bundleIdentifier, appDataRoot, status } = record;
  if (!isText(channel) || !isText(productName) || !isText(bundleIdentifier) || !isText(appDataRoot) || !isText(status)) {
    refuse("Runtime channel diagnostic contains invalid identity fields.");
  }
  if (
    (channel !== "user" && channel !== "development" && channel !== "evaluation") ||
    (status !== "unbound" && status !== "invalid" && status !== "validated")
  ) {
    refuse("Runtime channel diagnostic contains an unsupported identity.");
  }
  const expectedBundle = channel === "development" ? `${identifier}.dev` : identifier;
  if (bundleIdentifier !== expectedBundle) {
    refuse("Runtime channel diagnostic diverges from its bundle identity.");
  }
  const present = (key: string) => key in record;
  if (status === "validated") {
    const optionalText = (key: string) => !present(key) || isText(record[key]);
    if (!isText(record.ostrelHome) || !isText(record.dbPath) || !optionalText("ostrelRoot") || !optionalText("ostrelUser")) {
      refuse("Validated runtime channel diagnostic lacks required coordinates.");
    }
  } else if (coordinates.some(present) || !isText(record.message)) {
    refuse("Unavailable runtime channel diagnostic contains invalid details.");
  }
  // A correction on a validated diagnostic is still a sentence.
  if (present("message") && typeof record.message !== "string") {
    refuse("Runtime channel diagnostic contains invalid identity fields.");
  }
  if (present("piInstalled") && (typeof record.piInstalled !== "boolean" || status !== "validated")) {
    refuse("Runtime channel diagnostic reports Pi outside a validated home.");
  }
  if (claudeFlags.some((key) => present(key) && (typeof record[key] !== "boolean" || status !== "validated"))) {
    refuse("Runtime channel diagnostic reports Claude models outside a validated home.");
  }
  return record as unknown as RuntimeChannelDiagnostic;
}

// The two sentences after which only installing the application again helps.
/* eslint-disable texts/from-tables -- the back end's sentences, compared as they arrive */
export const reinstallMessages: readonly string[] = [
  "Tesselin is missing its Ostrel host runtime. Reinstall the app.",
  "Tesselin was updated, but its Node runtime is from another version. Close Tesselin and install it again.",
];
/* eslint-enable texts/from-tables */

export function needsReinstall(diagnostic: RuntimeChannelDiagnostic): boolean {
  return diagnostic.status === "invalid" && diagnostic.message !== undefined && reinstallMessages.includes(diagnostic.message);
}

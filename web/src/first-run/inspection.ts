// What a chosen folder holds, as the adoption preview accepts it, and the path rules the
// home screens share: separator styles and homes that live inside WSL.
import { z } from "zod";

import { DecodeError } from "../bridge";
import type { SimpleKey } from "../texts";

export type Separator = "/" | "\\";

// "/" for a POSIX path (but not "//"); "\" for a drive path or a UNC share.
export function separatorOf(path: string): Separator | null {
  if (path.startsWith("/") && !path.startsWith("//")) {
    return "/";
  }
  if (/^[A-Za-z]:\\/.test(path) || /^\\\\[^\\/]+\\[^\\/]+/.test(path)) {
    return "\\";
  }
  return null;
}

export interface WslLocation {
  distro: string;
  linuxPath: string;
}

const wslPattern = /^[\\/]{2}(?:wsl\$|wsl\.localhost)[\\/]([^\\/]+)((?:[\\/].*)?)$/i;

export function wslLocationOf(path: string): WslLocation | null {
  const match = wslPattern.exec(path);
  if (match === null) {
    return null;
  }
  const segments = (match[2] ?? "").split(/[\\/]/).filter((segment) => segment.length > 0);
  return { distro: match[1] ?? "", linuxPath: `/${segments.join("/")}` };
}

export type InspectionState = "missing" | "not_ostrel" | "current" | "pending" | "ahead";

export interface HomeContents {
  journeys: number;
  conversations: number;
  memories: number;
  personas: number;
}

export type AdoptionOffer =
  | { kind: "update"; expectedPending: string[] }
  | { kind: "mark"; expectedPending: [] }
  | { kind: "refuse"; text: SimpleKey };

export type HomeInspection =
  | { marked: true; homePath: string; separator: Separator }
  | {
      marked: false;
      homePath: string;
      separator: Separator;
      state: InspectionState;
      pending: string[];
      contents: HomeContents | null;
      offer: AdoptionOffer;
    };

export const inspectionFailure: SimpleKey = "Tesselin could not read what this home holds. Choose it again.";

const count = z.number().int().min(0).max(Number.MAX_SAFE_INTEGER);
const contentsSchema = z.object({ journeys: count, conversations: count, memories: count, personas: count });
const reportSchema = z.object({
  state: z.enum(["missing", "not_ostrel", "current", "pending", "ahead"]),
  pending: z.array(z.string()),
  unknown: z.array(z.string()),
  coreVersion: z.string().nullable(),
});

const refusals: Record<"ahead" | "not_ostrel" | "missing", SimpleKey> = {
  ahead: "This home was updated by a newer Ostrel than this app carries. Update Tesselin first, then open it again.",
  not_ostrel: "The memory.db in this folder is not an Ostrel database.",
  missing: "This folder holds no Ostrel database.",
};

export const markText: SimpleKey = "This home is already up to date. Tesselin will mark it as its own and open it.";

function offerFor(state: InspectionState, pending: string[]): AdoptionOffer {
  switch (state) {
    case "pending":
      return { kind: "update", expectedPending: pending };
    case "current":
      return { kind: "mark", expectedPending: [] };
    default:
      return { kind: "refuse", text: refusals[state] };
  }
}

export function acceptInspection(value: unknown): HomeInspection {
  const fail = (): never => {
    throw new DecodeError(inspectionFailure);
  };
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return fail();
  }
  const record = value as Record<string, unknown>;
  const { homePath, dbPath, marked } = record;
  if (typeof homePath !== "string") {
    return fail();
  }
  const separator = separatorOf(homePath);
  if (separator === null || dbPath !== `${homePath}${separator}memory.db` || typeof marked !== "boolean") {
    return fail();
  }
  if (marked) {
    return { marked, homePath, separator };
  }
  const report = reportSchema.safeParse(record.report);
  const contents = record.contents === null ? null : contentsSchema.safeParse(record.contents);
  if (!report.success || (contents !== null && !contents.success)) {
    return fail();
  }
  const { state, pending } = report.data;
  const holdsContents = state === "pending" || state === "current";
  if (holdsContents !== (contents !== null)) {
    return fail();
  }
  return {
    marked,
    homePath,
    separator,
    state,
    pending,
    contents: contents?.data ?? null,
    offer: offerFor(state, pending),
  };
}

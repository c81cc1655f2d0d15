// The what's-new state: the reading of an update being installed (pending), the reading of
// the version now running (installed) and the version whose reading the user acknowledged,
// kept by the back end as one compact JSON text.
import { z } from "zod";

import { decode, invoke } from "../bridge";
import type { SimpleKey } from "../texts";
import { characterCount, readingFromState, verifiedReading, type ReleaseReading } from "./reading";

export interface WhatsNewDocument {
  schemaVersion: "1.0.0";
  pending?: ReleaseReading;
  installed?: ReleaseReading;
  acknowledgedVersion?: string;
}

export const emptyWhatsNew = (): WhatsNewDocument => ({ schemaVersion: "1.0.0" });

const loadShape: SimpleKey = "load_whats_new_state answered in a form Tesselin does not know.";

// The stored text as the page reads it: anything it cannot use reads as the empty state,
// and each entry survives only while it passes the reading's rules and its body hashes.
export async function readWhatsNew(text: string | null): Promise<WhatsNewDocument> {
  if (text === null) {
    return emptyWhatsNew();
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return emptyWhatsNew();
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return emptyWhatsNew();
  }
  const record = value as Record<string, unknown>;
  if (record.schemaVersion !== "1.0.0") {
    return emptyWhatsNew();
  }
  const document = emptyWhatsNew();
  const pending = await verifiedReading(readingFromState(record.pending));
  const installed = await verifiedReading(readingFromState(record.installed));
  if (pending !== null) {
    document.pending = pending;
  }
  if (installed !== null) {
    document.installed = installed;
  }
  const acknowledged = record.acknowledgedVersion;
  if (typeof acknowledged === "string" && characterCount(acknowledged) <= 100) {
    document.acknowledgedVersion = acknowledged;
  }
  return document;
}

export async function loadWhatsNew(): Promise<WhatsNewDocument> {
  const text = decode(z.string().nullable(), await invoke("load_whats_new_state"), loadShape);
  return readWhatsNew(text);
}

export async function saveWhatsNew(document: WhatsNewDocument): Promise<void> {
  await invoke("save_whats_new_state", { payload: JSON.stringify(document) });
}

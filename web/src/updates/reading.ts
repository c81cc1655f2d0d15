// The release reading: the short text an update carries about itself, as the manifest
// names it and as the what's-new state keeps it, and the check of its body's digest.
//
// Nothing of a reading is trusted: it travels in the update server's unsigned manifest,
// so it is shown as text in elements (never parsed as markup), and it is kept only while
// its body still hashes to the digest it names.

export interface ReleaseReading {
  schemaVersion: "1.0.0";
  product: "Ostrel Desktop";
  version: string;
  title: string;
  digest: string;
  highlights: string[];
  body: string;
  bodySha256: string;
  releaseNotesUrl: string;
}

export const readingSchemaVersion = "1.0.0";
export const readingProduct: ReleaseReading["product"] = "Ostrel Desktop";
const versionPattern = /^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$/;
const digestPattern = /^[0-9a-f]{64}$/;

// Lengths count characters (Unicode scalar values), the one unit the back end's store
// counts too, so a reading the page accepts is one the store keeps.
export function characterCount(text: string): number {
  return Array.from(text).length;
}

function isText(value: unknown, max: number): value is string {
  return typeof value === "string" && value.trim() !== "" && characterCount(value) <= max;
}

function notesAddressNames(value: unknown, version: string): value is string {
  if (typeof value !== "string" || characterCount(value) > 2048) {
    return false;
  }
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return url.protocol === "https:" && url.pathname.endsWith(`/releases/v${version}.md`);
}

// The reading's fields by the names of one form, checked in the table's order.
interface Fields {
  schemaVersion: unknown;
  product: unknown;
  version: unknown;
  title: unknown;
  digest: unknown;
  highlights: unknown;
  body: unknown;
  bodySha256: unknown;
  releaseNotesUrl: unknown;
}

function checkFields(fields: Fields, version: string): ReleaseReading | null {
  if (fields.schemaVersion !== readingSchemaVersion || fields.product !== readingProduct) {
    return null;
  }
  if (!isText(fields.version, 100) || fields.version !== version || !versionPattern.test(version)) {
    return null;
  }
  if (!isText(fields.title, 160) || !isText(fields.digest, 1000)) {
    return null;
  }
  const highlights = fields.highlights;
  if (!Array.isArray(highlights) || highlights.length < 1 || highlights.length > 8) {
    return null;
  }
  if (!highlights.every((highlight) => isText(highlight, 400))) {
    return null;
  }
  if (!isText(fields.body, 50_000)) {
    return null;
  }
  if (typeof fields.bodySha256 !== "string" || !digestPattern.test(fields.bodySha256)) {
    return null;
  }
  if (!notesAddressNames(fields.releaseNotesUrl, version)) {
    return null;
  }
  return {
    schemaVersion: readingSchemaVersion,
    product: readingProduct,
    version,
    title: fields.title,
    digest: fields.digest,
    highlights,
    body: fields.body,
    bodySha256: fields.bodySha256,
    releaseNotesUrl: fields.releaseNotesUrl,
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The manifest's `release_reading` (snake_case) for the offered version, or null.
export function readingFromManifest(value: unknown, version: string): ReleaseReading | null {
  if (!isRecord(value)) {
    return null;
  }
  return checkFields(
    {
      schemaVersion: value.schema_version,
      product: value.product,
      version: value.version,
      title: value.title,
      digest: value.digest,
      highlights: value.highlights,
      body: value.body,
      bodySha256: value.body_sha256,
      releaseNotesUrl: value.release_notes_url,
    },
    version,
  );
}

// A what's-new entry (camelCase) against its own version, or null.
export function readingFromState(value: unknown): ReleaseReading | null {
  if (!isRecord(value) || typeof value.version !== "string") {
    return null;
  }
  return checkFields(
    {
      schemaVersion: value.schemaVersion,
      product: value.product,
      version: value.version,
      title: value.title,
      digest: value.digest,
      highlights: value.highlights,
      body: value.body,
      bodySha256: value.bodySha256,
      releaseNotesUrl: value.releaseNotesUrl,
    },
    value.version,
  );
}

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// Whether the body still hashes (SHA-256 of its UTF-8) to the digest the reading names.
export async function bodyMatchesDigest(reading: ReleaseReading): Promise<boolean> {
  try {
    return (await sha256Hex(reading.body)) === reading.bodySha256;
  } catch {
    return false;
  }
}

// The reading when it passes its rules and its body hashes as it says; null otherwise.
export async function verifiedReading(reading: ReleaseReading | null): Promise<ReleaseReading | null> {
  if (reading === null) {
    return null;
  }
  return (await bodyMatchesDigest(reading)) ? reading : null;
}

// 0.4.0-alpha.41 is shown as 0.4.0-a41; any other version trimmed, as it is.
export function shortVersion(version: string): string {
  const match = /^(\d+\.\d+\.\d+)-([A-Za-z]+)\.(\d+)$/.exec(version.trim());
  if (match === null) {
    return version.trim();
  }
  const [, numbers, label, number] = match as unknown as [string, string, string, string];
  return `${numbers}-${label.charAt(0).toLowerCase()}${number}`;
}

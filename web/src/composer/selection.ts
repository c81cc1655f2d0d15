// Reading an attachment command's answer. Each check names its own sentence, and the
// first failing one is what the user reads; a record is never taken half-checked.
import { isObject } from "../bridge";
import type { AttachmentThumbnail, FileAttachment } from "./state";
import { type SimpleKey, t } from "../texts";

export const responseInvalid: SimpleKey = "File attachment response is invalid.";
export const responseUnsupported: SimpleKey = "File attachment response contains unsupported fields.";
export const recordInvalid: SimpleKey = "File attachment is invalid.";
export const recordUnsupported: SimpleKey = "File attachment contains unsupported fields.";
export const recordRefused: SimpleKey = "File attachment is invalid or belongs to another Journey.";
export const previewInconsistent: SimpleKey = "File attachment image preview is inconsistent.";
export const thumbnailInvalid: SimpleKey = "File attachment thumbnail is invalid.";
export const thumbnailUnsupported: SimpleKey = "File attachment thumbnail contains unsupported fields.";
export const countInvalid: SimpleKey = "File attachment count is invalid.";
export const duplicates: SimpleKey = "File attachment response contains duplicate paths or IDs.";

export class AttachmentRefusal extends Error {
  override name = "AttachmentRefusal";
}

export interface AttachmentSelection {
  maxFiles: number;
  attachments: FileAttachment[];
}

type Json = Record<string, unknown>;

const selectionKeys = ["schemaVersion", "maxFiles", "attachments"];
const recordKeys = [
  "schemaVersion",
  "attachmentId",
  "journeyId",
  "absolutePath",
  "displayName",
  "sizeBytes",
  "selectedAt",
  "kind",
  "thumbnail",
];
const thumbnailKeys = ["schemaVersion", "mediaType", "dataUrl", "width", "height"];
const maxDataUrlBytes = 524_288;
const dataUrlPrefix = "data:image/png;base64,";
const encoder = new TextEncoder();

// Refuses what is not an object, then what holds keys outside `allowed`.
function shaped(value: unknown, allowed: readonly string[], invalid: string, unsupported: string): Json {
  if (!isObject(value)) {
    throw new AttachmentRefusal(invalid);
  }
  if (Object.keys(value).some((key) => !allowed.includes(key))) {
    throw new AttachmentRefusal(unsupported);
  }
  return value;
}

function isWhole(value: unknown, min: number, max = Number.MAX_SAFE_INTEGER): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

function isText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

// A POSIX path, a UNC path or a drive path; the page never resolves it, it only shows it
// and hands it back to the back end.
function isAbsolutePath(value: unknown): value is string {
  return (
    isText(value) &&
    !value.includes("\0") &&
    (value.startsWith("/") || value.startsWith("\\\\") || /^[A-Za-z]:[\\/]/.test(value))
  );
}

function readThumbnail(value: unknown): AttachmentThumbnail {
  const thumbnail = shaped(value, thumbnailKeys, t(thumbnailInvalid), t(thumbnailUnsupported));
  const { schemaVersion, mediaType, dataUrl, width, height } = thumbnail;
  if (
    schemaVersion !== "0.1.0" ||
    mediaType !== "image/png" ||
    typeof dataUrl !== "string" ||
    !dataUrl.startsWith(dataUrlPrefix) ||
    encoder.encode(dataUrl).length > maxDataUrlBytes ||
    !isWhole(width, 1, 512) ||
    !isWhole(height, 1, 512)
  ) {
    throw new AttachmentRefusal(t(thumbnailInvalid));
  }
  return { schemaVersion, mediaType, dataUrl, width, height };
}

export function readAttachment(value: unknown, journeyId: string): FileAttachment {
  const record = shaped(value, recordKeys, t(recordInvalid), t(recordUnsupported));
  const { schemaVersion, attachmentId, absolutePath, displayName, sizeBytes, selectedAt, kind } = record;
  if (
    schemaVersion !== "0.2.0" ||
    !isText(attachmentId) ||
    record.journeyId !== journeyId ||
    !isAbsolutePath(absolutePath) ||
    !isText(displayName) ||
    !isWhole(sizeBytes, 0) ||
    typeof selectedAt !== "string" ||
    Number.isNaN(Date.parse(selectedAt)) ||
    (kind !== "file" && kind !== "image")
  ) {
    throw new AttachmentRefusal(t(recordRefused));
  }
  const base: FileAttachment = {
    schemaVersion: "0.2.0",
    attachmentId,
    journeyId,
    absolutePath,
    displayName,
    sizeBytes,
    selectedAt,
    kind,
  };
  if ((kind === "image") !== ("thumbnail" in record)) {
    throw new AttachmentRefusal(t(previewInconsistent));
  }
  return kind === "image" ? { ...base, thumbnail: readThumbnail(record.thumbnail) } : base;
}

// Paths in the order the page lists them: the user's locale, as the list is read.
export function byPath(a: FileAttachment, b: FileAttachment): number {
  return a.absolutePath.localeCompare(b.absolutePath);
}

// The answer of choose_file_attachments, inspect_file_attachments,
// inspect_clipboard_files and save_pasted_image, for the Journey it was asked for.
export function readSelection(value: unknown, journeyId: string): AttachmentSelection {
  const selection = shaped(value, selectionKeys, t(responseInvalid), t(responseUnsupported));
  const { schemaVersion, maxFiles, attachments } = selection;
  if (schemaVersion !== "0.2.0" || !isWhole(maxFiles, 1, 32) || !Array.isArray(attachments)) {
    throw new AttachmentRefusal(t(responseInvalid));
  }
  const records = attachments.map((entry) => readAttachment(entry, journeyId)).sort(byPath);
  if (records.length > maxFiles) {
    throw new AttachmentRefusal(t(countInvalid));
  }
  const paths = new Set(records.map((record) => record.absolutePath));
  const ids = new Set(records.map((record) => record.attachmentId));
  if (paths.size !== records.length || ids.size !== records.length) {
    throw new AttachmentRefusal(t(duplicates));
  }
  return { maxFiles, attachments: records };
}

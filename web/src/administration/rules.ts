// The administration's pure rules: the Journey id a new Journey may take and the one its
// name suggests, the ground preview's notes, and how a deletion preview is read and told.
import { z } from "zod";

import { formatNumber, t, tn, type CountKey, type SimpleKey } from "../texts";

// 3 to 80 lowercase letters, digits and hyphens, beginning and ending with a letter or digit.
const slugPattern = /^[a-z0-9][a-z0-9-]{1,78}[a-z0-9]$/;

export function isValidSlug(slug: string): boolean {
  return slugPattern.test(slug);
}

// The id a name suggests: accents dropped, lower case, every other run of characters one
// hyphen, none at either end, at most 80 characters.
export function slugFromName(name: string): string {
  return name
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "")
    .slice(0, 80);
}

// Each kind of record by its counted text ("{count} conversations").
type Labels = Readonly<Record<string, CountKey>>;

export const recordLabels: Labels = {
  conversations: "{count} conversations",
  memories: "{count} memories",
  tasks: "{count} tasks",
  attachments: "{count} attachments",
  journey_paths: "{count} Journey paths",
  scene_orientations: "{count} scene orientations",
  identity_integrations: "{count} integrations",
  runtime_sessions: "{count} runtime sessions",
  explorer_stories: "{count} Explorer stories",
  refinement_stories: "{count} refinement stories",
  change_requests: "{count} change requests",
  refinement_cursors: "{count} refinement cursors",
};

export const contentLabels: Labels = {
  messages: "{count} messages",
  conversation_embeddings: "{count} conversation embeddings",
  llm_calls: "{count} provider call records",
  memory_access_log: "{count} memory access records",
};

export const detachedLabels: Labels = {
  memories: "{count} memories of other Journeys",
  runtime_sessions: "{count} runtime sessions of other Journeys",
  identity_integrations: "{count} integrations of other Journeys",
  change_requests: "{count} change requests of other Journeys",
  refinement_cursors: "{count} refinement cursors of other Journeys",
};

// The app's own files of a Journey, named without their count (one, or more than one);
// its agent sessions are counted.
const tesselinLabels: Readonly<Record<string, readonly [SimpleKey, SimpleKey]>> = {
  thread: ["its thread", "its threads"],
  thread_operation: ["a pending thread operation", "pending thread operations"],
  dedicated_conversations: ["its Conversation history", "its Conversation histories"],
  dedicated_conversation_record: ["its Conversation record", "its Conversation records"],
  conversation_segments: ["its Conversation segments", "its Conversation segments"],
  conversation_space: ["its Conversation list", "its Conversation lists"],
  settlement_timings: ["its settlement timings", "its settlement timings"],
  turn_journal: ["its turn journal", "its turn journals"],
  appearance: ["its custom image", "its custom images"],
};
const piSessions: CountKey = "{count} agent sessions";

// A kind no table names is shown by its key, "_" read as a blank, after its count.
function unknownKind(key: string, count: number): string {
  return `${formatNumber(count)} ${key.replaceAll("_", " ")}`;
}

// The kinds of a count table with a count above 0: the table's order first, then the
// others in the answer's order.
function orderedKinds(table: Readonly<Record<string, unknown>>, counts: Readonly<Record<string, number>>): [string, number][] {
  const known = Object.keys(table).filter((key) => (counts[key] ?? 0) > 0);
  const others = Object.keys(counts).filter((key) => !(key in table) && (counts[key] ?? 0) > 0);
  return [...known, ...others].map((key) => [key, counts[key] ?? 0]);
}

export function countPhrases(table: Labels, counts: Readonly<Record<string, number>>): string[] {
  return orderedKinds(table, counts).map(([key, count]) => {
    const label = table[key];
    return label === undefined ? unknownKind(key, count) : tn(label, count);
  });
}

const count = z.number().int().min(0);
const counts = z.record(z.string(), count);

const previewShape = z.object({
  ostrel: z.object({
    journeyId: z.string(),
    digest: z.string().min(1),
    children: z.array(z.string()),
    records: counts,
    contents: counts,
    detached: counts,
    extensions: z.array(z.object({ extension: z.string().nullable(), table: z.string(), rows: count })),
  }),
  tesselin: counts,
  busy: z.string().nullable(),
  folder: z.object({ path: z.string(), refusal: z.string().nullable() }).nullable(),
});

export type DeletionPreview = z.infer<typeof previewShape>;

export const previewUnreadable: SimpleKey = "Ostrel's list of what this Journey holds could not be read.";

// The preview's JSON text as the back end answers it; anything else is unreadable.
export function readDeletionPreview(answer: unknown): DeletionPreview {
  if (typeof answer !== "string") throw new Error(t(previewUnreadable));
  let document: unknown;
  try {
    document = JSON.parse(answer);
  } catch {
    throw new Error(t(previewUnreadable));
  }
  const reading = previewShape.safeParse(document);
  if (!reading.success) throw new Error(t(previewUnreadable));
  return reading.data;
}

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// One line per extension: its rows counted, with the tables they are in.
export function extensionLines(extensions: DeletionPreview["ostrel"]["extensions"]): string[] {
  const groups = new Map<string | null, { rows: number; tables: Set<string> }>();
  for (const entry of extensions) {
    const group = groups.get(entry.extension) ?? { rows: 0, tables: new Set<string>() };
    group.rows += entry.rows;
    const prefix = entry.extension === null ? null : `ext_${entry.extension}_`;
    group.tables.add(prefix !== null && entry.table.startsWith(prefix) ? entry.table.slice(prefix.length) : entry.table);
    groups.set(entry.extension, group);
  }
  const named = [...groups.keys()].filter((key): key is string => key !== null).sort();
  const order: (string | null)[] = groups.has(null) ? [...named, null] : named;
  return order.map((key) => {
    const group = groups.get(key) ?? { rows: 0, tables: new Set<string>() };
    const name = key === null ? t("An extension that is not installed") : capitalized(key);
    return t("{name}: {records} ({tables})", { name, records: tn("{count} records", group.rows), tables: [...group.tables].sort().join(", ") });
  });
}

// What deleting takes from the companion, in all: records, contents and extension rows.
export function deletedRecordTotal(preview: DeletionPreview): number {
  const sum = (values: Readonly<Record<string, number>>) => Object.values(values).reduce((total, value) => total + value, 0);
  return sum(preview.ostrel.records) + sum(preview.ostrel.contents) + preview.ostrel.extensions.reduce((total, entry) => total + entry.rows, 0);
}

export function confirmDeletionLabel(preview: DeletionPreview | null): string {
  const total = preview === null ? 0 : deletedRecordTotal(preview);
  return total === 0 ? t("Delete Journey") : tn("Delete Journey and {count} records", total);
}

function joinedWithAnd(names: string[]): string {
  if (names.length <= 1) return names.join("");
  return t("{names} and {last}", { names: names.slice(0, -1).join(", "), last: names[names.length - 1] ?? "" });
}

// The sentence on the app's own files, or null when it keeps none for the Journey.
export function tesselinSentence(tesselin: Readonly<Record<string, number>>): string | null {
  const kinds = orderedKinds({ ...tesselinLabels, pi_session: piSessions }, tesselin);
  const total = kinds.reduce((sum, [, value]) => sum + value, 0);
  if (total === 0) return null;
  const names = kinds.map(([key, value]) => {
    if (key === "pi_session") return tn(piSessions, value);
    const labels = tesselinLabels[key];
    if (labels === undefined) return key.replaceAll("_", " ");
    return t(value === 1 ? labels[0] : labels[1]);
  });
  return tn("Tesselin's {count} files for this Journey ({names}) will be moved to deleted-journeys in the app's data folder, not erased.", total, {
    names: joinedWithAnd(names),
  });
}

// The ground preview as the back end answers it.
export interface GroundPreview {
  folder: string;
  source: string;
  existing: string;
  wouldAdd: string[];
  alreadyThere: string[];
}

export const groundPreviewShape = z.object({
  folder: z.string(),
  source: z.string(),
  existing: z.string(),
  wouldAdd: z.array(z.string()),
  alreadyThere: z.array(z.string()),
});

const sourceSentences: Readonly<Record<string, SimpleKey>> = {
  inside_parent: "Inside its parent's folder.",
  shared_root: "Next to your other root Journeys.",
  default_root: "Under Ostrel Journeys, where a Journey with no other home lives.",
  chosen: "The folder you chose.",
};

// The notes under the folder choice: the first case that applies.
export function groundNotes(input: {
  error: string | null;
  choice: "make" | "existing";
  slug: string;
  preview: GroundPreview | null;
}): string[] {
  const { error, choice, slug, preview } = input;
  if (error !== null) return [error];
  if (choice === "make" && slug.trim() === "") return [t("Type an id to see the folder.")];
  if (preview === null) return choice === "existing" ? [t("Choose a folder, or type its full path.")] : [];
  const lines: string[] = [];
  if (choice === "make") {
    lines.push(preview.folder);
    const source = sourceSentences[preview.source];
    if (source !== undefined) lines.push(t(source));
  }
  switch (preview.existing) {
    case "link":
      lines.push(t("That path is a link, and a Journey's folder is not made through a link."));
      break;
    case "not_a_folder":
      lines.push(t("That path is a file, not a folder."));
      break;
    case "nothing":
      lines.push(t("A new folder, with the five starting files."));
      break;
    case "empty_folder":
      lines.push(t("The folder exists and is empty. It gets the five starting files."));
      break;
    default:
      if (preview.existing === "folder_with_files" && choice === "make") {
        lines.push(t("That folder already exists and holds files."));
        lines.push(t("The Journey is not created there unless you choose it with Use an existing folder."));
      } else if (preview.wouldAdd.length === 0) {
        lines.push(t("Everything is already there. Nothing will be added."));
      } else {
        lines.push(t("Will add: {files}.", { files: preview.wouldAdd.join(", ") }));
        if (preview.alreadyThere.length > 0) lines.push(t("Already there, kept: {files}.", { files: preview.alreadyThere.join(", ") }));
      }
  }
  return lines;
}

// A project path as the registration check compares it: trimmed, "/" for "\", no trailing
// "/", and a drive letter in lower case.
export function comparablePath(path: string): string {
  let text = path.trim().replaceAll("\\", "/");
  while (text.length > 1 && text.endsWith("/")) text = text.slice(0, -1);
  return /^[A-Za-z]:/.test(text) ? text.toLowerCase() : text;
}

// A sentence with a final stop, for joining another after it.
export function withStop(text: string): string {
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

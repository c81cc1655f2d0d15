// What the page accepts of the persona commands' answers, field by field.
import { isObject, isPngDataUrl } from "../bridge";
import { t, type SimpleKey } from "../texts";
import { displayNameOf, isPersonaId, personaName } from "./identity";
import type { DeletionPreview, DeletionResult, Persona, PersonaSummary } from "./state";

export type { DeletionPreview, DeletionResult, Persona, PersonaSummary };

export const personaAnswerInvalid: SimpleKey = "Ostrel answered without the persona.";
export const previewInvalid: SimpleKey = "Ostrel's list of what this persona holds could not be read.";

const isWhole = (value: unknown): value is number => typeof value === "number" && Number.isInteger(value) && value >= 0;
const isStringList = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === "string");
const trimmedOrNull = (value: unknown) => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);

// Ordered by display name without regard to case, then by id.
export function comparePersonas(a: PersonaSummary, b: PersonaSummary): number {
  const byName = displayNameOf(a).toLocaleLowerCase().localeCompare(displayNameOf(b).toLocaleLowerCase());
  if (byName !== 0) return byName;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function decodePersonaList(value: unknown): PersonaSummary[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const list: PersonaSummary[] = [];
  for (const element of value.slice(0, 512)) {
    if (!isObject(element) || !isPersonaId(element.id) || seen.has(element.id)) continue;
    const { name, description } = element;
    if (name !== undefined && name !== null && typeof name !== "string") continue;
    if (description !== undefined && description !== null && typeof description !== "string") continue;
    seen.add(element.id);
    list.push({
      id: element.id,
      name: typeof name === "string" ? personaName(name) : null,
      description: trimmedOrNull(description),
    });
  }
  return list.sort(comparePersonas);
}

export function decodePersona(value: unknown): Persona {
  if (!isObject(value) || !isPersonaId(value.id) || typeof value.prompt !== "string" || typeof value.updatedAt !== "string") {
    throw new Error(t(personaAnswerInvalid));
  }
  const keywords = Array.isArray(value.routingKeywords)
    ? value.routingKeywords.filter((keyword): keyword is string => typeof keyword === "string" && keyword.trim() !== "")
    : [];
  return {
    id: value.id,
    name: trimmedOrNull(value.name),
    description: trimmedOrNull(value.description),
    prompt: value.prompt,
    routingKeywords: keywords,
    updatedAt: value.updatedAt,
  };
}

export function decodeDeletionPreview(value: unknown): DeletionPreview {
  const fail = () => new Error(t(previewInvalid));
  if (!isObject(value) || !isPersonaId(value.persona) || !isStringList(value.heirs)) throw fail();
  const { kept, deleted, cleared, digest, image } = value;
  if (!isObject(kept) || !isWhole(kept.conversations) || !isWhole(kept.memories) || !isWhole(kept.runtime_sessions)) {
    throw fail();
  }
  if (
    !isObject(deleted) ||
    !isWhole(deleted.descriptors) ||
    !isWhole(deleted.identity_integrations) ||
    !isWhole(deleted.extension_bindings)
  ) {
    throw fail();
  }
  if (!isObject(cleared) || !isStringList(cleared.journey_defaults) || typeof cleared.sticky_default !== "boolean") {
    throw fail();
  }
  if (typeof digest !== "string" || digest === "" || typeof image !== "boolean") throw fail();
  return {
    persona: value.persona,
    heirs: value.heirs,
    kept: { conversations: kept.conversations, memories: kept.memories, runtime_sessions: kept.runtime_sessions },
    deleted: {
      descriptors: deleted.descriptors,
      identity_integrations: deleted.identity_integrations,
      extension_bindings: deleted.extension_bindings,
    },
    cleared: { journey_defaults: cleared.journey_defaults, sticky_default: cleared.sticky_default },
    digest,
    image,
  };
}

export function decodeDeletionResult(value: unknown): DeletionResult {
  if (!isObject(value)) return { backup: null, problem: null };
  const text = (field: unknown) => (typeof field === "string" ? field : null);
  const backup = value.backup;
  const problem = value.problem;
  const valid = (backup === null || typeof backup === "string") && (problem === null || typeof problem === "string");
  return valid ? { backup: text(backup), problem: text(problem) } : { backup: null, problem: null };
}

export function decodePersonaImages(value: unknown): Record<string, string> {
  if (!isObject(value)) return {};
  return Object.fromEntries(Object.entries(value).filter(([id, url]) => isPersonaId(id) && isPngDataUrl(url))) as Record<
    string,
    string
  >;
}

export function decodePersonaNames(value: unknown): Record<string, string> {
  if (!isObject(value)) return {};
  const names: Record<string, string> = {};
  for (const [id, name] of Object.entries(value)) {
    if (!isPersonaId(id) || typeof name !== "string") continue;
    const kept = personaName(name);
    if (kept !== null) names[id] = kept;
  }
  return names;
}

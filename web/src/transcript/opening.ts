// Opening what a message links to. The page never opens anything itself: addresses go
// to the back end's external opener, local paths to its reference commands, which
// decide what may be opened.
import { z } from "zod";

import { decode, errorText, invoke } from "../bridge";
import { t, type SimpleKey } from "../texts";

export async function openExternalUrl(url: string): Promise<void> {
  await invoke("open_external_url", { url });
}

export async function openLocalReference(path: string, basePath: string | null): Promise<void> {
  await invoke("open_local_reference", { path, basePath });
}

export async function inspectLocalReferences(paths: string[], basePath: string | null): Promise<Set<string>> {
  const confirmed = new Set<string>();
  // The back end takes at most 64 paths a call.
  for (let at = 0; at < paths.length; at += 64) {
    const answer = decode(
      z.array(z.string()),
      await invoke("inspect_local_references", { paths: paths.slice(at, at + 64), basePath }),
      t("Tesselin could not check the file this names."),
    );
    for (const path of answer) confirmed.add(path);
  }
  return confirmed;
}

export type ChatReferenceClass = { kind: "journey_document"; relativePath: string } | { kind: "external_file" };

const ROUTING_INVALID: SimpleKey = "Tesselin could not tell where this file is.";

export function readReferenceClass(value: unknown): ChatReferenceClass {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error(t(ROUTING_INVALID));
  const answer = value as Record<string, unknown>;
  if (answer.kind === "external_file" && Object.keys(answer).length === 1) return { kind: "external_file" };
  if (answer.kind === "journey_document" && typeof answer.relativePath === "string") {
    const relativePath = answer.relativePath;
    const parts = relativePath.split(/[/\\]/);
    if (relativePath !== "" && !relativePath.startsWith("/") && parts.every((part) => part !== "" && part !== "." && part !== "..")) {
      return { kind: "journey_document", relativePath };
    }
  }
  throw new Error(t(ROUTING_INVALID));
}

export interface LocalPathRoute {
  journeyId: string;
  projectFolder: string | null;
  // Opens a Journey document in the Journey's own workspace; absent while that
  // surface is off, and the file then opens with the system's opener.
  openJourneyDocument?: (relativePath: string) => void;
}

// A click on a confirmed local path in the transcript. Answers the failure's text, or
// null when the file was opened.
export async function openChatLocalPath(route: LocalPathRoute, path: string): Promise<string | null> {
  try {
    const kind = readReferenceClass(await invoke("classify_chat_local_reference", { journeyId: route.journeyId, path }));
    if (kind.kind === "journey_document" && route.openJourneyDocument !== undefined) {
      route.openJourneyDocument(kind.relativePath);
      return null;
    }
    await openLocalReference(path, route.projectFolder);
    return null;
  } catch (failure) {
    return errorText(failure);
  }
}

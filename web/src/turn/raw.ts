// A raw-mode answer (Pi's plain output, not its event stream) made into the turn's answer:
// the structured Mission draft it may hold, its open questions and safety block, and the
// prose shown to the user.
import { isObject } from "../bridge";
import { type Json } from "./events";
import { t, type SimpleKey } from "../texts";

export interface MissionDraft {
  id: string;
  title: string;
  purpose: string;
  status: "formulated" | "draft";
}

export interface RawAnswer {
  answer: string;
  missionDraft: MissionDraft | null;
  openQuestions: string[];
  safety: { execution?: unknown; filesMutated?: unknown; ostrelInvoked?: unknown } | null;
}

// Said in the answer's place, in the language of the day, and kept with the conversation.
export const noReadableResponse: SimpleKey = "Pi returned no readable response.";
export const noProse: SimpleKey = "Pi answered with data only, and no words for you.";

// Trims, breaks a one-line text before its headings, bullets, numbered items and long
// lead-in sentences, and keeps at most one blank line between paragraphs.
export function tidy(text: string): string {
  let result = text.trim();
  if (!result.includes("\n")) {
    result = result
      .replace(/\s+(?=#{1,6}\s)/g, "\n")
      .replace(/\s+(?=[-*•]\s)/g, "\n")
      .replace(/\s+(?=\d+[.)]\s)/g, "\n")
      .replace(/(?<=[.!?])\s+(?=[^.!?\n]{35,}:(?:\s|$))/g, "\n");
  }
  return result
    .split("\n")
    .map((line) => line.replace(/\s+$/, ""))
    .join("\n")
    .replace(/^\n+/, "")
    .replace(/\n{3,}/g, "\n\n");
}

function jsonPart(text: string): { json: string; rest: string } | null {
  const fence = /```(?:json)?\s*\n?([\s\S]*?)```/.exec(text);
  if (fence !== null) return { json: fence[1] ?? "", rest: `${text.slice(0, fence.index).trim()}\n${text.slice(fence.index + fence[0].length).trim()}` };
  const start = text.indexOf("{");
  const end = text.lastIndexOf("}");
  if (start < 0 || end < start) return null;
  return { json: text.slice(start, end + 1), rest: `${text.slice(0, start).trim()}\n${text.slice(end + 1).trim()}` };
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function normalizeRawAnswer(raw: string): RawAnswer {
  const part = jsonPart(raw);
  let parsed: unknown = null;
  if (part !== null) {
    try {
      parsed = JSON.parse(part.json);
    } catch {
      parsed = null;
    }
  }
  if (part === null || !isObject(parsed)) {
    const kept = raw
      .split("\n")
      .filter((line) => !line.startsWith("⏳ ") && !line.startsWith("⚠️ "))
      .join("\n");
    const answer = tidy(kept);
    return { answer: answer === "" ? t(noReadableResponse) : answer, missionDraft: null, openQuestions: [], safety: null };
  }
  const object: Json = parsed;
  const source = isObject(object.missionDraft) ? object.missionDraft : isObject(object.mission) ? object.mission : object;
  const missionDraft: MissionDraft = {
    id: text(source.id),
    title: text(source.title),
    purpose: text(source.purpose) || text(source.intention),
    status: source.status === "formulated" ? "formulated" : "draft",
  };
  const questions = Array.isArray(object.openQuestions) ? object.openQuestions : [];
  const openQuestions = questions.filter((question): question is string => typeof question === "string" && question.trim() !== "");
  const safety = isObject(object.safety)
    ? { execution: object.safety.execution, filesMutated: object.safety.filesMutated, ostrelInvoked: object.safety.ostrelInvoked }
    : null;
  const prose = tidy(text(object.assistantMessage));
  const outside = tidy(part.rest);
  const answer = prose !== "" ? prose : outside !== "" ? outside : t(noProse);
  return { answer, missionDraft, openQuestions, safety };
}

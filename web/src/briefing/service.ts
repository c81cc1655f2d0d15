// Reading and writing a Journey's briefing through the back end, and the writers of the
// app's two sections: after a Journey is created, and when its language changes.
import { z } from "zod";

import { decode, invoke } from "../bridge";
import type { JourneyLanguage } from "./languages";
import { hasAppSection, mergeAppSections } from "./sections";
import { type SimpleKey, t } from "../texts";

export interface Briefing {
  id: string;
  name: string;
  content: string;
  updatedAt: string;
}

export const BRIEFING_INVALID: SimpleKey = "Ostrel answered without the briefing.";

const briefingShape = z.object({
  id: z.string().min(1),
  name: z.string(),
  content: z.string(),
  updatedAt: z.string(),
});

export async function readBriefing(journeyId: string): Promise<Briefing> {
  const answer = decode(briefingShape, await invoke("read_journey_briefing", { journeyId }), t(BRIEFING_INVALID));
  // Another Journey's briefing is never taken for this one's.
  if (answer.id !== journeyId) throw new Error(t(BRIEFING_INVALID));
  return { id: answer.id, name: answer.name, content: answer.content, updatedAt: answer.updatedAt };
}

// Writes the whole briefing on the base of the read whose token is `expectedUpdatedAt`;
// the back end refuses it when the briefing changed since. Answers the briefing as read back.
export async function writeBriefing(
  journeyId: string,
  content: string,
  expectedUpdatedAt: string,
): Promise<Briefing & { written: boolean }> {
  const answer = decode(
    briefingShape.extend({ written: z.boolean() }),
    await invoke("write_journey_briefing", { journeyId, content, expectedUpdatedAt }),
    BRIEFING_INVALID,
  );
  if (answer.id !== journeyId) throw new Error(t(BRIEFING_INVALID));
  return answer;
}

export type SectionsOutcome = "unchanged" | "written" | "no_sections";

// Puts the app's sections into the Journey's briefing (in English when no language is
// given) and writes it only when that changed it.
export async function writeAppSections(journeyId: string, language: JourneyLanguage = "en"): Promise<SectionsOutcome> {
  const briefing = await readBriefing(journeyId);
  const merged = mergeAppSections(briefing.content, journeyId, language);
  if (merged === briefing.content) return "unchanged";
  await writeBriefing(journeyId, merged, briefing.updatedAt);
  return "written";
}

// The same after the Journey's language changed, but only for a briefing that already has
// one of the app's sections: one without them was not written by the app, and is left alone.
export async function rewriteAppSections(journeyId: string, language: JourneyLanguage): Promise<SectionsOutcome> {
  const briefing = await readBriefing(journeyId);
  if (!hasAppSection(briefing.content)) return "no_sections";
  const merged = mergeAppSections(briefing.content, journeyId, language);
  if (merged === briefing.content) return "unchanged";
  await writeBriefing(journeyId, merged, briefing.updatedAt);
  return "written";
}

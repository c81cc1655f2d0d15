// The built-in medals, in the order the gallery shows them, each an embedded picture. The
// list is the one tools/persona_medals.mjs draws the pictures from, and the program takes a
// medal only as the picture the page carries.
import medalIds from "./medal-ids.json";
import { t, type SimpleKey } from "../texts";

export const builtinMedals: readonly string[] = medalIds;

export const medalImage = (id: string) => `/persona-medals/${id}.png`;

// Each medal's name: its id's words, each capitalized ("ma-strategist" reads "M&A Strategist"),
// shown in the page's language.
const medalNames: Readonly<Record<string, SimpleKey>> = {
  "ai-engineer": "AI Engineer",
  "coach": "Coach",
  "database-architect": "Database Architect",
  "designer": "Designer",
  "devops-engineer": "DevOps Engineer",
  "doctor": "Doctor",
  "engineer": "Engineer",
  "financial": "Financial",
  "fiscal-navigator": "Fiscal Navigator",
  "learning-architect": "Learning Architect",
  "ma-strategist": "M&A Strategist",
  "media-buyer": "Media Buyer",
  "prompt-engineer": "Prompt Engineer",
  "quality-assurance": "Quality Assurance",
  "quartermaster": "Quartermaster",
  "researcher": "Researcher",
  "security-engineer": "Security Engineer",
  "stoic": "Stoic",
  "strategist": "Strategist",
  "teacher": "Teacher",
  "therapist": "Therapist",
  "thinker": "Thinker",
  "writer": "Writer",
};

export const medalName = (id: string): string => {
  const name = medalNames[id];
  return name === undefined ? id : t(name);
};

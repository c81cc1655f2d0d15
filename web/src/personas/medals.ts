// The 23 built-in medals, in the order the gallery shows them, each an embedded picture.
export const builtinMedals = [
  "ai-engineer",
  "coach",
  "database-architect",
  "designer",
  "devops-engineer",
  "doctor",
  "engineer",
  "financial",
  "fiscal-navigator",
  "learning-architect",
  "ma-strategist",
  "media-buyer",
  "prompt-engineer",
  "quality-assurance",
  "quartermaster",
  "researcher",
  "security-engineer",
  "stoic",
  "strategist",
  "teacher",
  "therapist",
  "thinker",
  "writer",
] as const;

export const medalImage = (id: string) => `/persona-medals/${id}.png`;

// "ma-strategist" reads "Ma Strategist".
export const medalName = (id: string) =>
  id
    .split("-")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(" ");

// The built-in medals, in the order the gallery shows them, each an embedded picture. The
// list is the one tools/persona_medals.mjs draws the pictures from, and the program takes a
// medal only as the picture the page carries.
import medalIds from "./medal-ids.json";

export const builtinMedals: readonly string[] = medalIds;

export const medalImage = (id: string) => `/persona-medals/${id}.png`;

// "ma-strategist" reads "Ma Strategist".
export const medalName = (id: string) =>
  id
    .split("-")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(" ");

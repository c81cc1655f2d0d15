// The per-Journey maps the preferences keep: at most 256 Journeys, and one Journey's entry
// taken out without touching the others.
export const mapLimit = 256;

export function withoutKey<T>(map: Readonly<Record<string, T>>, key: string): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([other]) => other !== key));
}

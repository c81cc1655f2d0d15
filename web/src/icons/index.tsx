// The page's icons, drawn inline as SVG so that they show on any machine whatever fonts it
// has: a glyph of a font the system may lack (a paperclip, a full-width plus) draws as an
// empty box. Each icon is a few strokes in a 16 by 16 box, in the colour of the text around
// it; the button or label that holds one names it, so the drawing itself is hidden from
// assistive technology.
import type { ReactElement } from "react";

const strokes = {
  // Attach files.
  paperclip: <path d="M13.2 7.4 8.1 12.5a3.3 3.3 0 0 1-4.6-4.6l5.4-5.4a2.2 2.2 0 0 1 3.1 3.1L6.6 11a1.1 1.1 0 0 1-1.6-1.6l4.8-4.8" />,
  plus: <path d="M8 2.75v10.5M2.75 8h10.5" />,
  close: <path d="m3.75 3.75 8.5 8.5m0-8.5-8.5 8.5" />,
  // Send: up, away from the text.
  arrowUp: <path d="M8 13.25V2.75M3.5 7.25 8 2.75l4.5 4.5" />,
  arrowDown: <path d="M8 2.75v10.5M3.5 8.75 8 13.25l4.5-4.5" />,
  // Steer the running turn: a correction sent on its way.
  steer: <path d="M4.25 11.75 11.75 4.25M5.75 4.25h6v6" />,
  chevronLeft: <path d="M10 3.5 5.5 8l4.5 4.5" />,
  chevronRight: <path d="M6 3.5 10.5 8 6 12.5" />,
  chevronDown: <path d="M3.5 6 8 10.5 12.5 6" />,
  chevronUp: <path d="M3.5 10 8 5.5l4.5 4.5" />,
  refresh: (
    <>
      <path d="M12.9 9.2A5 5 0 1 1 11.4 4.4" />
      <path d="M11.9 1.9v2.9H9" />
    </>
  ),
  collapseAll: (
    <>
      <rect x="2.25" y="2.25" width="11.5" height="11.5" rx="1.5" />
      <path d="M5.25 8h5.5" />
    </>
  ),
  expandAll: (
    <>
      <rect x="2.25" y="2.25" width="11.5" height="11.5" rx="1.5" />
      <path d="M5.25 8h5.5M8 5.25v5.5" />
    </>
  ),
  gear: (
    <>
      <path d="M12.76 6.45 14.45 6.59 14.45 9.41 12.76 9.55 12.46 10.27 13.56 11.56 11.56 13.56 10.27 12.46 9.55 12.76 9.41 14.45 6.59 14.45 6.45 12.76 5.73 12.46 4.44 13.56 2.44 11.56 3.54 10.27 3.24 9.55 1.55 9.41 1.55 6.59 3.24 6.45 3.54 5.73 2.44 4.44 4.44 2.44 5.73 3.54 6.45 3.24 6.59 1.55 9.41 1.55 9.55 3.24 10.27 3.54 11.56 2.44 13.56 4.44 12.46 5.73Z" />
      <circle cx="8" cy="8" r="2.1" />
    </>
  ),
  // The Activity view: what is going on now.
  activity: (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <circle cx="8" cy="8" r="2" />
    </>
  ),
  // The Journeys view: a tree.
  tree: (
    <>
      <path d="M4 2.75v9.5M4 5.5h4.5M4 10.5h4.5" />
      <circle cx="11" cy="5.5" r="1.6" />
      <circle cx="11" cy="10.5" r="1.6" />
    </>
  ),
  // The Personas view: a person.
  person: (
    <>
      <circle cx="8" cy="5.5" r="2.5" />
      <path d="M3 13.5a5 5 0 0 1 10 0" />
    </>
  ),
  // A file without a picture of its own.
  file: (
    <>
      <path d="M9.25 1.75H4.5a1 1 0 0 0-1 1v10.5a1 1 0 0 0 1 1h7a1 1 0 0 0 1-1V5z" />
      <path d="M9.25 1.75V5h3.25" />
    </>
  ),
} satisfies Record<string, ReactElement>;

export type IconName = keyof typeof strokes;

export const iconNames = Object.keys(strokes) as IconName[];

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg
      className="icon"
      data-icon={name}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {strokes[name]}
    </svg>
  );
}

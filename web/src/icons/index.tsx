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
  // Marks of a state or a kind, some filled: a pinned Journey, a persona, a turn's state.
  diamond: <path d="M8 2.5 13.5 8 8 13.5 2.5 8Z" fill="currentColor" />,
  diamondOutline: <path d="M8 2.5 13.5 8 8 13.5 2.5 8Z" />,
  // The agentic field: a diamond around a point.
  field: (
    <>
      <path d="M8 1.75 14.25 8 8 14.25 1.75 8Z" />
      <path d="M8 5.5 10.5 8 8 10.5 5.5 8Z" fill="currentColor" />
    </>
  ),
  more: (
    <>
      <circle cx="3.5" cy="8" r="1.1" fill="currentColor" stroke="none" />
      <circle cx="8" cy="8" r="1.1" fill="currentColor" stroke="none" />
      <circle cx="12.5" cy="8" r="1.1" fill="currentColor" stroke="none" />
    </>
  ),
  check: <path d="m3.25 8.5 3 3 6.5-7" />,
  // Applied: taken in and acted on.
  doubleCheck: <path d="m1.25 8.75 2.75 2.75 5.5-6.5M7 11.5l5.5-6.5M12.25 11.5 14.75 8.5" />,
  reply: <path d="M4 2.75v6.5h8.5M10 6.75l2.5 2.5-2.5 2.5" />,
  orb: <circle cx="8" cy="8" r="4.75" fill="currentColor" />,
  ring: <circle cx="8" cy="8" r="4.75" />,
  ringDot: (
    <>
      <circle cx="8" cy="8" r="5.25" />
      <circle cx="8" cy="8" r="2.1" fill="currentColor" stroke="none" />
    </>
  ),
  target: (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <circle cx="8" cy="8" r="2.4" />
    </>
  ),
  bar: <rect x="2.75" y="6.5" width="10.5" height="3" rx="0.75" fill="currentColor" />,
  square: <rect x="3.5" y="3.5" width="9" height="9" rx="0.75" fill="currentColor" />,
  triangle: <path d="M8 2.75 14 13H2Z" />,
  dottedCircle: <circle cx="8" cy="8" r="5.25" strokeDasharray="1.6 2.1" />,
  parallelogram: <path d="M5 4h9l-3 8H2Z" />,
  moon: <path d="M11.75 12.25A5.5 5.5 0 0 1 7.25 2.5a5.75 5.75 0 1 0 4.5 9.75Z" />,
  picture: (
    <>
      <rect x="2.25" y="2.75" width="11.5" height="10.5" rx="1.25" />
      <circle cx="6" cy="6.25" r="1.1" />
      <path d="m2.5 11.5 3.5-3.25 2.5 2.25 2-1.75 3 2.75" />
    </>
  ),
  // The marks a Journey can wear.
  compass: (
    <>
      <circle cx="8" cy="8" r="5.75" />
      <path d="M8 3.75 9.6 8 8 12.25 6.4 8Z" fill="currentColor" />
    </>
  ),
  spark: <path d="M8 1.75 9.4 6.6 14.25 8 9.4 9.4 8 14.25 6.6 9.4 1.75 8 6.6 6.6Z" fill="currentColor" />,
  book: (
    <>
      <path d="M8 4.25C6.5 3 4.5 2.75 2.25 3v9.5c2.25-.25 4.25 0 5.75 1.25 1.5-1.25 3.5-1.5 5.75-1.25V3C11.5 2.75 9.5 3 8 4.25Z" />
      <path d="M8 4.25v9.5" />
    </>
  ),
  pen: <path d="M10.75 2.5 13.5 5.25 6 12.75l-3.5.75.75-3.5ZM9.25 4l2.75 2.75" />,
  code: <path d="M5.25 4.5 1.75 8l3.5 3.5M10.75 4.5 14.25 8l-3.5 3.5M9.25 3 6.75 13" />,
  leaf: <path d="M2.75 13.25C2.75 7 6.5 2.75 13.25 2.75 13.25 9 9.25 13.25 2.75 13.25ZM2.75 13.25 9 7" />,
  heart: (
    <path
      d="M8 13.5S2.25 10 2.25 6.1A2.85 2.85 0 0 1 8 4.6a2.85 2.85 0 0 1 5.75 1.5C13.75 10 8 13.5 8 13.5Z"
      fill="currentColor"
    />
  ),
  star: <path d="M8 2.5 9.5 6.54 13.8 6.71 10.43 9.39 11.59 13.54 8 11.15 4.41 13.54 5.57 9.39 2.2 6.71 6.5 6.54Z" fill="currentColor" />,
  mountain: <path d="M8 2.75 14.25 13H1.75Z" fill="currentColor" />,
  wave: <path d="M1.75 5c2-1.5 4.25 1.5 6.25 0s4.25-1.5 6.25 0M1.75 8c2-1.5 4.25 1.5 6.25 0s4.25-1.5 6.25 0M1.75 11c2-1.5 4.25 1.5 6.25 0s4.25-1.5 6.25 0" />,
  anchor: (
    <>
      <circle cx="8" cy="3.25" r="1.5" />
      <path d="M8 4.75v9M5.25 7.25h5.5M2.75 9.25a5.25 5.25 0 0 0 10.5 0" />
    </>
  ),
} satisfies Record<string, ReactElement>;

export type IconName = keyof typeof strokes;

export const iconNames = Object.keys(strokes) as IconName[];

// A size as a number is in pixels; "1em" sizes the icon with the text around it.
export function Icon({ name, size = 16 }: { name: IconName; size?: number | string }) {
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

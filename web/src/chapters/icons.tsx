// The header's glyphs, drawn inline so they take the text colour of their button.

export function SearchGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
        <circle cx="7" cy="7" r="4.25" />
        <path d="M10.25 10.25 14 14" />
      </g>
    </svg>
  );
}

// A speech mark over three lines: the user's turns, one under another.
export function TurnsGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
        <path d="M2 3.5h2M2 8h2M2 12.5h2" />
        <path d="M6.5 3.5H14M6.5 8H14M6.5 12.5H11" />
      </g>
    </svg>
  );
}

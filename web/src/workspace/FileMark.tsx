// The mark of a workspace item, drawn as inline SVG: a folder (open or closed), or a page
// with the kind of file on it.
import type { MarkKind } from "./paths";

const labels: Partial<Record<MarkKind, string>> = {
  markdown: "MD",
  pdf: "PDF",
  text: "TXT",
  data: "{}",
  archive: "ZIP",
  document: "DOC",
};

function Page({ children }: { children?: React.ReactNode }) {
  return (
    <>
      <path d="M3 1.5h6.5L13 5v9.5H3z" fill="none" stroke="currentColor" strokeWidth="1" strokeLinejoin="round" />
      <path d="M9.5 1.5V5H13" fill="none" stroke="currentColor" strokeWidth="1" strokeLinejoin="round" />
      {children}
    </>
  );
}

function Inside({ kind }: { kind: MarkKind }) {
  const label = labels[kind];
  if (label !== undefined) {
    return (
      <text x="8" y="12" textAnchor="middle" fontSize={label.length > 2 ? 4 : 4.5} fontWeight="700" fill="currentColor">
        {label}
      </text>
    );
  }
  switch (kind) {
    case "image":
      return (
        <>
          <circle cx="6.5" cy="8" r="1" fill="currentColor" />
          <path d="M4.5 13l3-3 2 2 1.5-1.5 1.5 2.5z" fill="currentColor" />
        </>
      );
    case "code":
      return <path d="M6.5 8.5L4.8 10.5l1.7 2M9.5 8.5l1.7 2-1.7 2" fill="none" stroke="currentColor" strokeWidth="1" />;
    default:
      return <path d="M5 9h6M5 11.5h6" stroke="currentColor" strokeWidth="1" />;
  }
}

export function FileMark({ kind }: { kind: MarkKind }) {
  return (
    <svg className={`file-mark mark-${kind}`} viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      {kind === "folder" ? (
        <path d="M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z" fill="none" stroke="currentColor" strokeWidth="1" strokeLinejoin="round" />
      ) : kind === "folder-open" ? (
        <>
          <path d="M1.5 13.5v-10h4.5l1.5 1.5h6v2" fill="none" stroke="currentColor" strokeWidth="1" strokeLinejoin="round" />
          <path d="M1.5 13.5l2.5-6h11l-2.5 6z" fill="none" stroke="currentColor" strokeWidth="1" strokeLinejoin="round" />
        </>
      ) : (
        <Page>
          <Inside kind={kind} />
        </Page>
      )}
    </svg>
  );
}

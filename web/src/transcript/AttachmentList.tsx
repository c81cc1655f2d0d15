// Files attached to a message: current attachments open through the back end, inside the
// home or the Journey's folder as any file the transcript names; older provenance
// records only say what was used.
import { useReferenceScope } from "./MessageText";
import { openLocalReference } from "./opening";
import type { AttachmentRecord } from "./types";
import { t, tn } from "../texts";
import { Icon } from "../icons";

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// Only a PNG data URL is shown as a thumbnail.
function thumbnail(record: AttachmentRecord): string | null {
  const thumb = record.thumbnail;
  if (typeof thumb !== "object" || thumb === null) return null;
  const url = (thumb as Record<string, unknown>).dataUrl;
  return typeof url === "string" && url.startsWith("data:image/png;base64,") ? url : null;
}

export function AttachmentList({ attachments }: { attachments: AttachmentRecord[] }) {
  const { basePath, onFailure } = useReferenceScope();
  const files = attachments.filter((record) => record.schemaVersion === "0.2.0");
  const context = attachments.filter((record) => record.schemaVersion === "0.1.0");
  return (
    <>
      {files.length > 0 && (
        <section className="attachments" aria-label={t("Files attached to this message")}>
          <small>{t("Files attached")}</small>
          {files.map((record, index) => {
            const path = text(record.absolutePath) ?? "";
            const name = text(record.displayName) ?? path;
            const image = thumbnail(record);
            return (
              <button
                key={text(record.attachmentId) ?? index}
                type="button"
                className="attachment"
                title={t("Open {path}", { path: path })}
                onClick={() => {
                  openLocalReference(path, basePath).catch((failure: unknown) => {
                    onFailure?.(failure instanceof Error ? failure.message : String(failure));
                  });
                }}
              >
                {image === null ? <Icon name={record.kind === "image" ? "picture" : "file"} size="1.5em" /> : <img src={image} alt={t("Preview of {name}", { name: name })} />}
                <span>{name}</span>
                <small>{path}</small>
              </button>
            );
          })}
        </section>
      )}
      {context.length > 0 && (
        <section className="attachments" aria-label={t("Context used for this turn")}>
          <small>{t("Attached context")}</small>
          {context.map((record, index) => (
            <p key={text(record.attachmentId) ?? index}>
              {text(record.displayName) ?? ""}{" "}
              <small>
                {[text(record.relativePath) ?? "", ...(typeof record.sizeBytes === "number" ? [tn("{count} bytes", record.sizeBytes)] : []), `${(text(record.sha256) ?? "").slice(0, 12)}…`].join(" · ")}
              </small>
            </p>
          ))}
          {context.length > 0 && <p className="note">{t("The file as it was for this turn, not as it is now.")}</p>}
        </section>
      )}
    </>
  );
}

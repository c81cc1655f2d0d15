// The files that go with the next message, each with its preview, its path (which opens
// the file) and its size, and the controls that take them off again. A pasted picture,
// which the back end saves in the Journey's folder, says where it was saved.
import { useState } from "react";

import { invoke } from "../bridge";
import { Icon } from "../icons";
import { currentLanguage, shownError, t, tn } from "../texts";
import { clearPending, folderOf, removePending } from "./attaching";
import type { FileAttachment } from "./state";

function oneDecimal(value: number): string {
  return new Intl.NumberFormat(currentLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value);
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) {
    return t("{size} B", { size: bytes });
  }
  if (bytes < 1_048_576) {
    return t("{size} KiB", { size: oneDecimal(bytes / 1024) });
  }
  return t("{size} MiB", { size: oneDecimal(bytes / 1_048_576) });
}

export function countText(count: number): string {
  return tn("{count} files selected", count);
}

// A file opens only inside the user's home or the Journey's folder (`basePath`).
export function PendingFiles({
  files,
  pasted,
  locked,
  basePath,
}: {
  files: readonly FileAttachment[];
  // The files that are pictures pasted from the clipboard.
  pasted: readonly string[];
  locked: boolean;
  basePath: string | null;
}) {
  const [openFailure, setOpenFailure] = useState<string | null>(null);
  const open = (path: string) => {
    setOpenFailure(null);
    invoke("open_local_reference", { path, basePath }).catch((rejection: unknown) => {
      setOpenFailure(shownError(rejection));
    });
  };
  return (
    <div className="composer-files" role="group" aria-label={t("Files selected for the next message")} data-testid="pending-files">
      <div className="composer-files-head">
        <span>{countText(files.length)}</span>
        <button type="button" disabled={locked} onClick={clearPending}>
          {t("Clear all")}
        </button>
      </div>
      {openFailure !== null && (
        <p role="alert">
          <strong>{t("File could not be opened")}</strong> {openFailure}
        </p>
      )}
      <ul>
        {files.map((file) => (
          <li key={file.absolutePath} data-testid="pending-file">
            {file.thumbnail === undefined ? (
              <span className="composer-file-preview">
                <Icon name="file" />
              </span>
            ) : (
              <img
                className="composer-file-preview"
                src={file.thumbnail.dataUrl}
                alt={t("Preview of {name}", { name: file.displayName })}
                width={32}
                height={32}
              />
            )}
            <span className="composer-file-name" title={file.displayName}>
              {file.displayName}
            </span>
            {pasted.includes(file.absolutePath) && (
              <small className="composer-file-saved" data-testid="pasted-saved-in">
                {t("Pasted picture, saved in {folder}", { folder: folderOf(file.absolutePath) })}
              </small>
            )}
            <button
              type="button"
              className="composer-file-path"
              title={t("Open {path}", { path: file.absolutePath })}
              onClick={() => {
                open(file.absolutePath);
              }}
            >
              {file.absolutePath}
            </button>
            <span className="composer-file-size">{sizeText(file.sizeBytes)}</span>
            <button
              type="button"
              className="composer-file-remove"
              aria-label={t("Remove file {name}", { name: file.displayName })}
              disabled={locked}
              onClick={() => {
                removePending(file.absolutePath);
              }}
            >
              {t("Remove file")}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

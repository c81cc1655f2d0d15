// The files that go with the next message, each with its preview, its path (which opens
// the file) and its size, and the controls that take them off again.
import { useState } from "react";

import { errorText, invoke } from "../bridge";
import { clearPending, removePending } from "./attaching";
import type { FileAttachment } from "./state";

export function sizeText(bytes: number): string {
  if (bytes < 1024) {
    return `${String(bytes)} B`;
  }
  if (bytes < 1_048_576) {
    return `${(bytes / 1024).toFixed(1)} KiB`;
  }
  return `${(bytes / 1_048_576).toFixed(1)} MiB`;
}

export function countText(count: number): string {
  return `${String(count)} ${count === 1 ? "file" : "files"} selected`;
}

// A file opens only inside the user's home or the Journey's folder (`basePath`).
export function PendingFiles({ files, locked, basePath }: { files: readonly FileAttachment[]; locked: boolean; basePath: string | null }) {
  const [openFailure, setOpenFailure] = useState<string | null>(null);
  const open = (path: string) => {
    setOpenFailure(null);
    invoke("open_local_reference", { path, basePath }).catch((rejection: unknown) => {
      setOpenFailure(errorText(rejection));
    });
  };
  return (
    <div className="composer-files" role="group" aria-label="Files selected for the next message" data-testid="pending-files">
      <div className="composer-files-head">
        <span>{countText(files.length)}</span>
        <button type="button" disabled={locked} onClick={clearPending}>
          Clear all
        </button>
      </div>
      {openFailure !== null && (
        <p role="alert">
          <strong>File could not be opened</strong> {openFailure}
        </p>
      )}
      <ul>
        {files.map((file) => (
          <li key={file.absolutePath} data-testid="pending-file">
            {file.thumbnail === undefined ? (
              <span aria-hidden="true">▧</span>
            ) : (
              <img src={file.thumbnail.dataUrl} alt={`Preview of ${file.displayName}`} width={32} height={32} />
            )}
            <span title={file.displayName}>{file.displayName}</span>
            <button
              type="button"
              className="composer-file-path"
              title={`Open ${file.absolutePath}`}
              onClick={() => {
                open(file.absolutePath);
              }}
            >
              {file.absolutePath}
            </button>
            <span>{sizeText(file.sizeBytes)}</span>
            <button
              type="button"
              aria-label={`Remove file ${file.displayName}`}
              disabled={locked}
              onClick={() => {
                removePending(file.absolutePath);
              }}
            >
              Remove file
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

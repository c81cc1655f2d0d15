// The composer slice of the root store: the files waiting to go with the next message
// of the selected Journey and what the composer shows about them. The text itself is a
// draft (drafts slice), so it survives a change of destination and a restart.

export interface AttachmentThumbnail {
  schemaVersion: "0.1.0";
  mediaType: "image/png";
  dataUrl: string;
  width: number;
  height: number;
}

export interface FileAttachment {
  schemaVersion: "0.2.0";
  attachmentId: string;
  journeyId: string;
  absolutePath: string;
  displayName: string;
  sizeBytes: number;
  selectedAt: string;
  kind: "file" | "image";
  thumbnail?: AttachmentThumbnail;
}

export const defaultFileLimit = 32;

export interface AttachmentError {
  text: string;
  // Each error shown gets its own number, so the timer that clears it never clears a
  // newer one.
  serial: number;
}

export interface ComposerState {
  // The Journey the pending files were chosen for; null before any was selected.
  journeyId: string | null;
  // Sorted by absolute path.
  pending: readonly FileAttachment[];
  fileLimit: number;
  error: AttachmentError | null;
  // Where the last pasted picture was saved, said above the input for a while.
  notice: AttachmentError | null;
  // The pending files that are pictures pasted from the clipboard, saved in the Journey's
  // folder: their chips say where.
  pasted: readonly string[];
  attaching: boolean;
  // Files are dragged over the window.
  dropping: boolean;
  // The composer holds a message the program wrote for the user in this Journey.
  opening: { journeyId: string } | null;
}

export const initialComposerState: ComposerState = {
  journeyId: null,
  pending: [],
  fileLimit: defaultFileLimit,
  error: null,
  notice: null,
  pasted: [],
  attaching: false,
  dropping: false,
  opening: null,
};

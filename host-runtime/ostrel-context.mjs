// Pi extension that hands the companion's context block of this turn to the model.
//
// The program writes the block into a per-turn file before it starts Pi and names that
// file in OSTREL_DESKTOP_CONTEXT_FILE. When the host had nothing to say the variable still
// names a path but no file exists; then the turn simply runs without a block.
//
// The block goes in as a context message of the run, not into the system prompt: the host
// may send only what changed since its last delivery for this session, so earlier blocks
// must stay in the conversation. Once Pi compacts the session those earlier blocks may be
// summarised away, so the extension leaves "<context file>.compacted" beside the file; the
// program sees it when the turn ends and tells the host to start over for the session.
//
// Nothing here may throw: an extension that fails to load makes Pi exit before the turn,
// and a broken context file must cost the turn its context, never the turn itself.
import { closeSync, constants, fstatSync, openSync, readSync } from 'node:fs';
import { isAbsolute } from 'node:path';

const CONTEXT_FILE_VARIABLE = 'OSTREL_DESKTOP_CONTEXT_FILE';
const MESSAGE_TYPE = 'ostrel-context';
const MAX_BLOCK_BYTES = 1024 * 1024;

function contextFilePath() {
  const path = process.env[CONTEXT_FILE_VARIABLE];
  if (typeof path !== 'string' || path === '' || !isAbsolute(path)) return null;
  return path;
}

// Reads the block, or null when there is none to give. The file is the program's own, but
// it is still opened without following a link and without blocking (a FIFO in its place
// must not hang the turn), and only a regular file within the size limit is read.
function readBlock(path) {
  let fd;
  try {
    fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
  } catch {
    return null;
  }
  try {
    const info = fstatSync(fd);
    if (!info.isFile() || info.size > MAX_BLOCK_BYTES) return null;
    // One byte more than allowed, so a file that grew after the check is still refused.
    const buffer = Buffer.alloc(MAX_BLOCK_BYTES + 1);
    let length = 0;
    while (length < buffer.length) {
      const read = readSync(fd, buffer, length, buffer.length - length, null);
      if (read === 0) break;
      length += read;
    }
    if (length > MAX_BLOCK_BYTES) return null;
    const block = buffer.toString('utf8', 0, length);
    return block.trim() === '' ? null : block;
  } catch {
    return null;
  } finally {
    try {
      closeSync(fd);
    } catch {
      // Nothing left to do with a descriptor that will not close.
    }
  }
}

// Created new and left empty; an existing marker (or a link in its place) already says
// what it has to say, so a failure to create it is not an error.
function leaveCompactionMarker(path) {
  try {
    const flags = constants.O_WRONLY | constants.O_CREAT | constants.O_EXCL;
    closeSync(openSync(`${path}.compacted`, flags, 0o600));
  } catch {
    // Without the marker the host keeps its view of the session; nothing better to do here.
  }
}

export default function ostrelContext(pi) {
  // A long-lived Pi keeps one environment, so the same file would be offered to every run;
  // the model needs each block once.
  let delivered = null;

  pi.on('before_agent_start', () => {
    try {
      const path = contextFilePath();
      if (path === null) return undefined;
      const block = readBlock(path);
      if (block === null || block === delivered) return undefined;
      delivered = block;
      return { message: { customType: MESSAGE_TYPE, content: block, display: false } };
    } catch {
      return undefined;
    }
  });

  // Also when this turn's file is absent: blocks of earlier turns sat in the session too.
  // The block given in this process may be gone from the session as well, so a later run
  // gets it again.
  pi.on('session_compact', () => {
    delivered = null;
    try {
      const path = contextFilePath();
      if (path !== null) leaveCompactionMarker(path);
    } catch {
      // See leaveCompactionMarker.
    }
  });
}

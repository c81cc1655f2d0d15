// The program's readers of a Pi session beside Pi's own loader: the pinned package's
// SessionManager, the context it builds from the session (what Pi sends the model next) and
// its estimate of that context, which decides when Pi compacts. Each reader's answer is set
// against what the loader holds, as rows {reader, ours, pi}; they agree when both are equal.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { PI_PACKAGE } from '../fixtures/rpc_pi.mjs';

const core = (name) => pathToFileURL(path.join(PI_PACKAGE, 'dist', 'core', name)).href;
const { SessionManager } = await import(core('session-manager.js'));
const { estimateProjectedContextTokens } = await import(core('compaction/compaction.js'));

// What Pi's loader makes of `file`, opened on a copy (the loader repairs a damaged line and
// rewrites a file of an older format, and Pi's file is left as Pi left it).
export function piLoaderOf(file) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-loader-'));
  try {
    const copy = path.join(folder, path.basename(file));
    fs.copyFileSync(file, copy);
    const lines = fs.readFileSync(copy, 'utf8').split('\n');
    const manager = SessionManager.open(copy, folder);
    const entries = manager.getEntries();
    // Pi gives an entry of its first format an id of its own at random; the program, its
    // place.
    const migrated = (JSON.parse(lines[0]).version ?? 1) < 2;
    const ids = new Map(entries.map((entry, at) =>
      [entry.id, migrated ? (at + 1).toString(16).padStart(8, '0') : entry.id]));
    // The lines Pi's loader passed over that held something.
    const damaged = lines.slice(0, -1).filter((line) => {
      if (line.trim() === '') return false;
      try { JSON.parse(line); return false; } catch { return true; }
    }).length;
    return {
      branch: manager.getBranch(),
      leaf: manager.getLeafEntry(),
      projection: manager.buildSessionProjection(),
      estimate: estimateProjectedContextTokens(manager.buildSessionProjection(), manager.getBranch()),
      id: (id) => ids.get(id) ?? id,
      damaged,
    };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.filter((part) => part?.type === 'text' && typeof part.text === 'string')
    .map((part) => part.text).join('\n');
}

// The text the view shows of a message: the typed request of a plain prompt, else its text.
const shown = (message) => textOf(message.content).trim();
const isSystem = (entry) => entry.type === 'message' && entry.message?.role === 'system';

// The completed turns of a branch: a user message opens one, the first assistant answer
// that stops with "stop" or "length" closes it, both with words.
function turnsOf(branch, id) {
  const turns = [];
  let open = null;
  let words = false;
  for (const entry of branch) {
    const message = entry.type === 'message' ? entry.message : null;
    if (message?.role === 'user') {
      open = entry;
      words = false;
    } else if (message?.role === 'assistant' && open) {
      if (shown(message) !== '') words = true;
      if (message.stopReason === 'stop' || message.stopReason === 'length') {
        if (shown(open.message) !== '' && words) turns.push([id(open.id), id(entry.id)]);
        open = null;
      }
    }
  }
  return turns;
}

// Every reader of the session `args` names (the five arguments of the session commands),
// set against Pi's loader of the same file.
export async function readersBesidePi(driver, args, file) {
  const pi = piLoaderOf(file);
  const call = async (command, extra = {}) => {
    const answer = await driver.call(command, { ...args, ...extra });
    return 'ok' in answer ? answer.ok : { refused: answer.error };
  };
  const chapter = await call('inspect_dedicated_pi_transcript', { scope: 'current_segment' });
  const complete = await call('inspect_dedicated_pi_transcript', { scope: 'complete' });
  const leaf = await call('inspect_pi_session_leaf');
  const users = await call('load_dedicated_pi_user_entries');
  const turns = await call('load_dedicated_pi_transcript');
  const stats = await call('read_pi_session_context_stats');
  const entriesOf = (summary) => summary.refused ?? summary.entries.map((e) => [e.entryId, e.role, e.visibleText]);
  const branch = pi.branch.filter((entry) => !isSystem(entry));
  return [
    {
      reader: 'current chapter',
      ours: entriesOf(chapter),
      pi: pi.projection.entries
        .filter((e) => e.sourceEntry.type === 'message' && !isSystem(e.sourceEntry) && e.messages.length > 0)
        .map((e) => [pi.id(e.sourceEntry.id), e.messages[0].role, shown(e.messages[0])]),
    },
    {
      reader: 'active branch',
      ours: complete.refused ?? [complete.leafEntryId, complete.activeEntryCount, complete.compactionCount],
      pi: [pi.id(pi.leaf?.id ?? null), branch.length, branch.filter((e) => e.type === 'compaction').length],
    },
    {
      reader: 'damaged lines',
      ours: complete.refused ?? complete.damagedLineCount,
      pi: pi.damaged,
    },
    {
      reader: 'leaf',
      ours: leaf?.refused ?? (leaf === null ? null : [leaf.entryId, leaf.entryType]),
      pi: pi.leaf ? [pi.id(pi.leaf.id), pi.leaf.type] : null,
    },
    {
      reader: 'user entries',
      ours: users.refused ?? users.map((u) => u.userEntryId),
      pi: branch.filter((e) => e.type === 'message' && e.message.role === 'user' && shown(e.message) !== '')
        .map((e) => pi.id(e.id)),
    },
    {
      reader: 'completed turns',
      ours: turns.refused ?? turns.map((t) => [t.userEntryId, t.assistantEntryId]),
      pi: turnsOf(pi.branch, pi.id),
    },
    {
      reader: 'context tokens',
      ours: stats.refused ?? stats.snapshot?.tokens ?? stats.status,
      pi: pi.estimate.tokens,
    },
  ];
}

// The rows where the readers and Pi's loader differ.
export function differences(rows) {
  return rows.filter((row) => JSON.stringify(row.ours) !== JSON.stringify(row.pi));
}

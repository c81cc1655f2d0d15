// A Journey's briefing: the Markdown text the companion keeps for the Journey and hands to
// the agent on every turn. It lives in its own table, made on first write, with a change
// token of its own: the agent rewrites the briefing often, and that must not make every copy
// of the Journey tree stale (a Journey's own token is what tree changes are checked against).

import { inTransaction, tableColumns } from './database.mjs';
import { characterCount, newUpdatedAt } from './shared.mjs';

// The longest briefing kept, in characters: far above what a turn should carry (the page
// calls one over 12,000 long), and small enough that a reply holding it stays well below
// Tesselin's limit on one reply line.
export const BRIEFING_MAX = 1_000_000;

const BRIEFING_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS journey_briefings (journey_id TEXT PRIMARY KEY, ' +
  'content TEXT NOT NULL, updated_at TEXT NOT NULL)';

export class BriefingRefusal extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

function journeyOf(db, id) {
  if (tableColumns(db, 'journeys').length === 0) return undefined;
  return db.prepare('SELECT id, name, created_at FROM journeys WHERE id = ?').get(id);
}

function storedBriefing(db, id) {
  if (tableColumns(db, 'journey_briefings').length === 0) return undefined;
  return db
    .prepare(
      `SELECT substr(content, 1, ${BRIEFING_MAX + 1}) AS content, updated_at ` +
        'FROM journey_briefings WHERE journey_id = ?',
    )
    .get(id);
}

// {id, name, content, updatedAt}. A Journey never briefed has an empty briefing whose token
// is the Journey's creation time, so the first write is checked like any other.
export function readBriefing(db, id) {
  const journey = journeyOf(db, id);
  if (journey === undefined) throw new BriefingRefusal('unknown_journey', 'The home keeps no such Journey.');
  const stored = storedBriefing(db, id);
  const content = stored === undefined ? '' : String(stored.content);
  if (characterCount(content) > BRIEFING_MAX) {
    throw new BriefingRefusal('briefing_too_long', 'This briefing is longer than Ostrel hands out.');
  }
  return {
    id: String(journey.id),
    name: String(journey.name),
    content,
    updatedAt: String(stored === undefined ? journey.created_at : stored.updated_at),
  };
}

// Replaces the briefing whole and answers it as read back. Blank text is refused: a
// briefing is never emptied by accident.
export function writeBriefing(db, id, content) {
  if (typeof content !== 'string' || content.trim() === '') {
    throw new BriefingRefusal('empty_briefing', 'A briefing cannot be empty.');
  }
  if (characterCount(content) > BRIEFING_MAX) {
    throw new BriefingRefusal('briefing_too_long', 'A briefing is at most 1,000,000 characters.');
  }
  return inTransaction(db, () => {
    const before = readBriefing(db, id);
    db.exec(BRIEFING_TABLE_SQL);
    db.prepare(
      'INSERT INTO journey_briefings (journey_id, content, updated_at) VALUES (?, ?, ?) ' +
        'ON CONFLICT (journey_id) DO UPDATE SET content = excluded.content, ' +
        'updated_at = excluded.updated_at',
    ).run(id, content, newUpdatedAt(before.updatedAt));
    return readBriefing(db, id);
  });
}

// Inside a Journey's deletion: its briefing goes with it.
export function deleteBriefing(db, id) {
  if (tableColumns(db, 'journey_briefings').length === 0) return;
  db.prepare('DELETE FROM journey_briefings WHERE journey_id = ?').run(id);
}

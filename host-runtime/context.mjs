// The companion's context for one Pi turn, built plainly from the home: the Journey's persona,
// the newest memories and the newest messages of the Journey's conversations. A session's
// first delivery is "full"; later ones carry only what is new since its last delivery
// ("delta"), or "nothing". What each session was given is kept in a table of its own, so a
// restarted host goes on where it was; forgetting a session makes its next delivery full.
// The key only says the user allows a model to be used; it is never written anywhere.

import { inTransaction, tableColumns, withHomeDatabase } from './database.mjs';
import { STICKY_PERSONA_KEY, hasPersonaTable, personaRow } from './personas.mjs';
import { HostRefusal, textOrNull } from './shared.mjs';

const CONTEXT_REFUSAL = 'ContextCallRejectedError';
const refuseContext = (reason, message) => new HostRefusal(CONTEXT_REFUSAL, reason, message);
const CONTEXT_ITEMS_MAX = 20;
const CONTEXT_ITEM_CHARS_MAX = 2000;
const CONTEXT_SESSIONS_SQL =
  'CREATE TABLE IF NOT EXISTS ostrel_context_sessions (session_id TEXT PRIMARY KEY, ' +
  'journey_id TEXT NOT NULL, memory_mark INTEGER NOT NULL, message_mark INTEGER NOT NULL, ' +
  'persona TEXT, delivered_at TEXT NOT NULL)';

function contextRequest(params, names) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refuseContext('invalid_request', 'params.request must be an object.');
  }
  for (const name of names) {
    if (typeof request[name] !== 'string' || request[name] === '') {
      throw refuseContext('invalid_request', `request.${name} must be a non-empty text.`);
    }
  }
  return request;
}

// One line per item, so an item cannot start a heading or a list of its own.
function contextLine(text) {
  const line = String(text).replace(/\s+/gu, ' ').trim();
  const characters = [...line];
  if (characters.length <= CONTEXT_ITEM_CHARS_MAX) return line;
  return `${characters.slice(0, CONTEXT_ITEM_CHARS_MAX).join('')}…`;
}

// The newest items after `mark`, oldest first, and the highest id among them.
function newestAfter(db, sql, args, mark) {
  const rows = db.prepare(sql).all(...args, mark).reverse();
  const top = rows.reduce((highest, row) => Math.max(highest, Number(row.id)), mark);
  return { rows, mark: top };
}

function journeyMemories(db, journeyId, mark) {
  const columns = tableColumns(db, 'memories');
  if (!columns.includes('id') || !columns.includes('content')) return { rows: [], mark };
  // Memories that name no Journey belong to the whole home, and so to every Journey.
  const byJourney = columns.includes('journey_id');
  return newestAfter(
    db,
    'SELECT id, content FROM memories WHERE ' +
      (byJourney ? '(journey_id IS NULL OR journey_id = ?) AND ' : '') +
      `id > ? ORDER BY id DESC LIMIT ${CONTEXT_ITEMS_MAX}`,
    byJourney ? [journeyId] : [],
    mark,
  );
}

function journeyMessages(db, journeyId, mark) {
  if (!tableColumns(db, 'conversations').includes('journey_id')) return { rows: [], mark };
  if (tableColumns(db, 'messages').length === 0) return { rows: [], mark };
  return newestAfter(
    db,
    'SELECT m.id, m.role, m.content FROM messages m JOIN conversations c ' +
      'ON c.id = m.conversation_id WHERE c.journey_id = ? AND m.id > ? ' +
      `ORDER BY m.id DESC LIMIT ${CONTEXT_ITEMS_MAX}`,
    [journeyId],
    mark,
  );
}

// The Journey's own default persona, else the home's sticky one; null when neither names a
// persona the home keeps.
function journeyPersona(db, journeyId) {
  let id = null;
  const journeyColumns = tableColumns(db, 'journeys');
  if (journeyColumns.includes('id') && journeyColumns.includes('default_persona')) {
    const row = db.prepare('SELECT default_persona FROM journeys WHERE id = ?').get(journeyId);
    if (typeof row?.default_persona === 'string') id = row.default_persona;
  }
  if (id === null && tableColumns(db, 'ostrel_meta').length > 0) {
    const row = db.prepare('SELECT value FROM ostrel_meta WHERE key = ?').get(STICKY_PERSONA_KEY);
    if (typeof row?.value === 'string') id = row.value;
  }
  if (id === null || !hasPersonaTable(db, { create: false })) return null;
  const row = personaRow(db, id);
  if (row === undefined) return null;
  return { id: row.id, name: textOrNull(row.name) };
}

function contextBlock({ full, journeyId, persona, personaChanged, memories, messages }) {
  const lines = [full ? "# Ostrel's context" : "# New in Ostrel's context", ''];
  if (full) lines.push(`Journey: ${journeyId}`);
  if (full || personaChanged) {
    if (persona === null) lines.push('Persona: none');
    else lines.push(`Persona: ${contextLine(persona.name ?? persona.id)} (${persona.id})`);
  }
  if (memories.length > 0) {
    lines.push('', '## Memories', ...memories.map((row) => `- ${contextLine(row.content)}`));
  }
  if (messages.length > 0) {
    lines.push(
      '',
      '## Recent messages',
      ...messages.map((row) => `- ${contextLine(row.role)}: ${contextLine(row.content)}`),
    );
  }
  return `${lines.join('\n')}\n`;
}

export async function deliverOstrelContext(params) {
  if (typeof params.apiKey !== 'string' || params.apiKey.trim() === '') {
    throw refuseContext('no_key', "Ostrel's context needs an OpenRouter key.");
  }
  // The prompt is accepted for hosts that choose by it; this one goes by recency.
  const request = contextRequest(params, ['sessionId', 'journeyId']);
  if (typeof request.prompt !== 'string') {
    throw refuseContext('invalid_request', 'request.prompt must be a text.');
  }
  const { sessionId, journeyId } = request;
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      db.exec(CONTEXT_SESSIONS_SQL);
      const before = db
        .prepare('SELECT * FROM ostrel_context_sessions WHERE session_id = ?')
        .get(sessionId);
      // A session that moved to another Journey starts over.
      const full = before === undefined || before.journey_id !== journeyId;
      const persona = journeyPersona(db, journeyId);
      const personaId = persona?.id ?? null;
      const personaChanged = !full && (before.persona ?? null) !== personaId;
      const memories = journeyMemories(db, journeyId, full ? 0 : Number(before.memory_mark));
      const messages = journeyMessages(db, journeyId, full ? 0 : Number(before.message_mark));
      const answer = { persona: personaId, personaName: persona?.name ?? null };
      if (!full && !personaChanged && memories.rows.length === 0 && messages.rows.length === 0) {
        return { kind: 'nothing', block: '', ...answer };
      }
      db.prepare(
        'INSERT OR REPLACE INTO ostrel_context_sessions (session_id, journey_id, memory_mark, ' +
          'message_mark, persona, delivered_at) VALUES (?, ?, ?, ?, ?, ?)',
      ).run(
        sessionId,
        journeyId,
        memories.mark,
        messages.mark,
        personaId,
        new Date().toISOString(),
      );
      const block = contextBlock({
        full,
        journeyId,
        persona,
        personaChanged,
        memories: memories.rows,
        messages: messages.rows,
      });
      return { kind: full ? 'full' : 'delta', block, ...answer };
    }),
  );
}

export async function forgetOstrelContext(params) {
  const { sessionId } = contextRequest(params, ['sessionId']);
  return withHomeDatabase(params, (db) => {
    if (tableColumns(db, 'ostrel_context_sessions').length === 0) return { forgotten: false };
    const done = db
      .prepare('DELETE FROM ostrel_context_sessions WHERE session_id = ?')
      .run(sessionId);
    return { forgotten: Number(done.changes) > 0 };
  });
}

// The companion's own conversations, in memory.db. What this area needs beyond the home's
// schema (conversation_sessions, the conversations' interface column) is made on first use,
// so homes made before it stay current.

import { randomBytes } from 'node:crypto';

import {
  backUp,
  backupRecord,
  deleteConversationRows,
  inTransaction,
  isCurrent,
  messageCount,
  tableColumns,
  withHomeDatabase,
} from './database.mjs';
import { journeyRow } from './journeys.mjs';
import {
  HostRefusal,
  allowOnly,
  checkedJourneyReference,
  cutRow,
  hasControl,
  lineText,
  objectRequest,
} from './shared.mjs';

const CONVERSATION_REFUSAL = 'ConversationCallRejectedError';
const refuseConversation = (reason, message) =>
  new HostRefusal(CONVERSATION_REFUSAL, reason, message);

// What Tesselin accepts as a companion conversation id; the ids minted here are far stricter.
const CONVERSATION_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{7,255}$/;
const CONVERSATION_ID_MAX = 256;
// What a catalog row carries at most of the texts another program may have stored.
const LISTED_TITLE_MAX = 1000;
const LISTED_TIME_MAX = 64;
const LISTED_PERSONA_MAX = 80;

const CONVERSATION_TITLE_MAX = 160;
const CONVERSATION_SESSION_MAX = 1024;
const CONVERSATION_INTERFACES = ['tesselin', 'tesselin_harness'];

const CONVERSATION_SESSION_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS conversation_sessions (session_id TEXT PRIMARY KEY, ' +
  'conversation_id TEXT NOT NULL, created_at TEXT NOT NULL)';

function checkedConversationId(value) {
  if (typeof value !== 'string' || !CONVERSATION_ID.test(value)) {
    throw refuseConversation('invalid_request', 'The conversation id is not one Tesselin names.');
  }
  return value;
}

// The conversations table as this section writes it: with the interface a conversation was
// made for, which learning reads.
function preparedConversations(db) {
  const columns = tableColumns(db, 'conversations');
  if (!['id', 'journey_id', 'title', 'started_at'].every((column) => columns.includes(column))) {
    throw new HostRefusal(
      'DatabaseNotCurrentError',
      'database_not_current',
      "The database's conversations table is missing or has another shape.",
    );
  }
  if (!columns.includes('interface')) {
    db.exec('ALTER TABLE conversations ADD COLUMN interface TEXT');
  }
  db.exec(CONVERSATION_SESSION_TABLE_SQL);
}

function conversationRow(db, id) {
  return db
    .prepare('SELECT id, journey_id, title, started_at FROM conversations WHERE id = ?')
    .get(id);
}

// A Journey is known to the home when it keeps the Journey or any conversation of it: Tesselin
// may pair conversations with Journeys the home's journeys table does not list.
function isKnownJourney(db, journeyId) {
  if (journeyRow(db, journeyId) !== undefined) return true;
  const any = db.prepare('SELECT 1 FROM conversations WHERE journey_id = ? LIMIT 1');
  return any.get(journeyId) !== undefined;
}

function conversationTitle(value) {
  const title = lineText(value, CONVERSATION_TITLE_MAX);
  if (title === null) {
    throw refuseConversation('invalid_request', 'A title is 1 to 160 characters on one line.');
  }
  return title;
}

function newConversationId() {
  return `conversation-${randomBytes(12).toString('hex')}`;
}

export async function listJourneyConversations(params) {
  const request = objectRequest(params, refuseConversation);
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  const limit = request.limit;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > 100) {
    throw refuseConversation('invalid_request', 'The limit must be 1 to 100.');
  }
  return withHomeDatabase(params, (db) => {
    const withPersona = tableColumns(db, 'conversations').includes('persona');
    // Ids longer than Tesselin accepts are left out and the texts are cut, so that at most 100
    // rows always fit in one reply line.
    const rows = db
      .prepare(
        `SELECT id, substr(title, 1, ${LISTED_TITLE_MAX + 1}) AS title, ` +
          `substr(started_at, 1, ${LISTED_TIME_MAX + 1}) AS started_at` +
          (withPersona ? `, substr(persona, 1, ${LISTED_PERSONA_MAX + 1}) AS persona` : '') +
          ` FROM conversations WHERE journey_id = ? AND length(id) <= ${CONVERSATION_ID_MAX} ` +
          'ORDER BY conversations.started_at DESC, id LIMIT ?',
      )
      .all(journeyId, limit);
    return rows.map((row) => {
      const entry = { conversationId: String(row.id), messageCount: messageCount(db, row.id) };
      if (typeof row.title === 'string') entry.title = row.title;
      if (row.started_at !== null) entry.startedAt = row.started_at;
      if (typeof row.persona === 'string' && row.persona !== '') entry.persona = row.persona;
      return cutRow(entry, {
        title: LISTED_TITLE_MAX,
        startedAt: LISTED_TIME_MAX,
        persona: LISTED_PERSONA_MAX,
      });
    });
  });
}

export async function inspectConversation(params) {
  const request = objectRequest(params, refuseConversation);
  const conversationId = checkedConversationId(request.conversationId);
  return withHomeDatabase(params, (db) => {
    const row = conversationRow(db, conversationId);
    if (row === undefined) {
      throw refuseConversation('conversation_unavailable', 'No conversation has this id.');
    }
    return {
      conversationId: row.id,
      journeyId: row.journey_id,
      title: row.title,
      startedAt: row.started_at,
      messageCount: messageCount(db, row.id),
    };
  });
}

// The conversation of the Journey, or a refusal naming why it is not there.
function journeyConversation(db, journeyId, conversationId) {
  const row = conversationRow(db, conversationId);
  if (row === undefined || row.journey_id !== journeyId) {
    if (!isKnownJourney(db, journeyId)) {
      throw refuseConversation('unknown_journey', 'The home keeps no such Journey.');
    }
    throw refuseConversation('conversation_unavailable', 'The Journey has no such conversation.');
  }
  return row;
}

export async function renameConversation(params) {
  const request = objectRequest(params, refuseConversation);
  const conversationId = checkedConversationId(request.conversationId);
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  const title = conversationTitle(request.title);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      journeyConversation(db, journeyId, conversationId);
      db.prepare('UPDATE conversations SET title = ? WHERE id = ?').run(title, conversationId);
      return { conversationId, journeyId, title };
    }),
  );
}

export async function rebindConversationJourney(params) {
  const request = objectRequest(params, refuseConversation);
  const conversationId = checkedConversationId(request.conversationId);
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = conversationRow(db, conversationId);
      if (row === undefined) {
        throw refuseConversation('conversation_unavailable', 'No conversation has this id.');
      }
      if (row.journey_id === journeyId) return { conversationId, journeyId, rebound: false };
      db.prepare('UPDATE conversations SET journey_id = ? WHERE id = ?').run(
        journeyId,
        conversationId,
      );
      return { conversationId, journeyId, rebound: true, previousJourneyId: row.journey_id };
    }),
  );
}

// One conversation per Pi session: asked again for the same session, the host answers the
// conversation it made the first time, wherever that conversation now belongs.
export async function ensureConversation(params) {
  const request = objectRequest(params, refuseConversation);
  allowOnly(request, ['interface', 'journeyId', 'sessionId', 'title'], refuseConversation);
  if (!CONVERSATION_INTERFACES.includes(request.interface)) {
    throw refuseConversation('invalid_request', 'The interface is not one this host serves.');
  }
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  const sessionId = request.sessionId;
  if (
    typeof sessionId !== 'string' ||
    sessionId.trim() === '' ||
    sessionId.length > CONVERSATION_SESSION_MAX ||
    hasControl(sessionId)
  ) {
    throw refuseConversation('invalid_request', 'The session id must be a one-line text.');
  }
  const title = conversationTitle(request.title);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      preparedConversations(db);
      const known = db
        .prepare(
          'SELECT c.id, c.journey_id FROM conversation_sessions s JOIN conversations c ' +
            'ON c.id = s.conversation_id WHERE s.session_id = ?',
        )
        .get(sessionId);
      if (known !== undefined) return { journeyId: known.journey_id, conversationId: known.id };
      let conversationId = newConversationId();
      while (conversationRow(db, conversationId) !== undefined) {
        conversationId = newConversationId();
      }
      const now = new Date().toISOString();
      db.prepare(
        'INSERT INTO conversations (id, journey_id, title, started_at, interface) ' +
          'VALUES (?, ?, ?, ?, ?)',
      ).run(conversationId, journeyId, title, now, request.interface);
      db.prepare(
        'INSERT OR REPLACE INTO conversation_sessions (session_id, conversation_id, created_at) ' +
          'VALUES (?, ?, ?)',
      ).run(sessionId, conversationId, now);
      return { journeyId, conversationId };
    }),
  );
}

export async function deleteConversation(params) {
  const request = objectRequest(params, refuseConversation);
  const conversationId = checkedConversationId(request.conversationId);
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  return withHomeDatabase(params, async (db, home) => {
    if (!isCurrent(db)) {
      throw new HostRefusal('DatabaseNotCurrentError', 'database_not_current', 'Update the home.');
    }
    journeyConversation(db, journeyId, conversationId);
    // VACUUM INTO cannot run inside a transaction; the conversation is looked up once more in
    // the one that deletes, in case another connection removed it in between.
    const backup = backupRecord(await backUp(db, home, refuseConversation));
    inTransaction(db, () => {
      journeyConversation(db, journeyId, conversationId);
      deleteConversationRows(db, conversationId);
    });
    return { conversationId, journeyId, backup };
  });
}

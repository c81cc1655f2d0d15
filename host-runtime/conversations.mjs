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

// Which Tesselin message each stored message is, so that delivering a turn again answers
// what is already there instead of storing it twice.
const DELIVERED_MESSAGES_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS conversation_delivered_messages (message_id TEXT PRIMARY KEY, ' +
  'conversation_id TEXT NOT NULL, message_row INTEGER NOT NULL, role TEXT NOT NULL, ' +
  'content TEXT NOT NULL, created_at TEXT NOT NULL)';
const DELIVERY_SCHEMA_VERSION = '1.0.0';

// The reasons a delivery is answered "rejected" with: the program reads each as the code
// "ostrel_append_<reason>", and the page knows every one of them.
export const DELIVERY_REJECTIONS = Object.freeze(['conversation_unavailable', 'journey_mismatch', 'idempotency_conflict']);
const DELIVERY_INTERFACE = 'tesselin-harness';
const DELIVERED_MESSAGE_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/;
const DELIVERED_ROLES = ['user', 'assistant'];
const DELIVERED_CONTENT_MAX = 65536;
const DELIVERED_TIME_MAX = 40;
const DELIVERED_MESSAGES_MAX = 2;

function deliveredMessage(value) {
  const bad = (message) => refuseConversation('invalid_request', message);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw bad('Each message must be an object.');
  }
  if (typeof value.id !== 'string' || !DELIVERED_MESSAGE_ID.test(value.id)) {
    throw bad('A message id is 1 to 128 characters Tesselin names.');
  }
  if (!DELIVERED_ROLES.includes(value.role)) throw bad('A message role is user or assistant.');
  if (typeof value.content !== 'string' || value.content.length > DELIVERED_CONTENT_MAX) {
    throw bad('A message content is a text of at most 65,536 characters.');
  }
  const createdAt = lineText(value.createdAt, DELIVERED_TIME_MAX);
  if (createdAt === null) throw bad('A message createdAt is a one-line time.');
  return { id: value.id, role: value.role, content: value.content, createdAt };
}

// A finished turn's messages into a conversation, idempotently by message id: a message
// stored before with the same role, content and time answers "existing"; one stored with
// anything else is an idempotency conflict, and then nothing of the request is stored. The
// two refusals that Tesselin repairs or reports are answers, not errors.
export async function appendConversationMessages(params) {
  const request = objectRequest(params, refuseConversation);
  allowOnly(
    request,
    ['conversationId', 'journeyId', 'messages', 'schemaVersion', 'sourceInterface', 'storedOnly'],
    refuseConversation,
  );
  // Asks only whether every message is stored already, storing nothing: how Tesselin learns
  // that a turn it can no longer prove from Pi's session was delivered before.
  if (request.storedOnly !== undefined && typeof request.storedOnly !== 'boolean') {
    throw refuseConversation('invalid_request', 'storedOnly is true or false.');
  }
  const storedOnly = request.storedOnly === true;
  if (request.schemaVersion !== DELIVERY_SCHEMA_VERSION) {
    throw refuseConversation('invalid_request', 'The schemaVersion must be "1.0.0".');
  }
  if (request.sourceInterface !== DELIVERY_INTERFACE) {
    throw refuseConversation('invalid_request', 'The source interface is not one this host serves.');
  }
  const conversationId = checkedConversationId(request.conversationId);
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  if (
    !Array.isArray(request.messages) ||
    request.messages.length === 0 ||
    request.messages.length > DELIVERED_MESSAGES_MAX
  ) {
    throw refuseConversation('invalid_request', 'A delivery carries one or two messages.');
  }
  const messages = request.messages.map(deliveredMessage);
  const rejected = (reason) => {
    if (!DELIVERY_REJECTIONS.includes(reason)) throw new Error(`no delivery rejection is named ${reason}`);
    return { schemaVersion: DELIVERY_SCHEMA_VERSION, status: 'rejected', reason };
  };
  return withHomeDatabase(params, (db) => {
    if (!isCurrent(db)) {
      throw new HostRefusal('DatabaseNotCurrentError', 'database_not_current', 'Update the home.');
    }
    // A conflict must leave nothing behind, so it is thrown through the transaction and
    // turned into its answer outside.
    const conflict = new Error('idempotency conflict');
    const notStored = new Error('not stored');
    try {
      return inTransaction(db, () => {
        preparedConversations(db);
        db.exec(DELIVERED_MESSAGES_TABLE_SQL);
        const row = conversationRow(db, conversationId);
        if (row === undefined) return rejected('conversation_unavailable');
        if (row.journey_id !== journeyId) return rejected('journey_mismatch');
        const known = db.prepare(
          'SELECT conversation_id, role, content, created_at FROM conversation_delivered_messages ' +
            'WHERE message_id = ?',
        );
        const insertMessage = db.prepare(
          'INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?, ?, ?, ?)',
        );
        const insertDelivered = db.prepare(
          'INSERT INTO conversation_delivered_messages (message_id, conversation_id, message_row, ' +
            'role, content, created_at) VALUES (?, ?, ?, ?, ?, ?)',
        );
        const states = messages.map((message) => {
          const stored = known.get(message.id);
          if (stored !== undefined) {
            const same =
              stored.conversation_id === conversationId &&
              stored.role === message.role &&
              stored.content === message.content &&
              stored.created_at === message.createdAt;
            if (!same) throw conflict;
            return { id: message.id, state: 'existing' };
          }
          if (storedOnly) throw notStored;
          const inserted = insertMessage.run(
            conversationId,
            message.role,
            message.content,
            message.createdAt,
          );
          insertDelivered.run(
            message.id,
            conversationId,
            inserted.lastInsertRowid,
            message.role,
            message.content,
            message.createdAt,
          );
          return { id: message.id, state: 'inserted' };
        });
        const insertedCount = states.filter((entry) => entry.state === 'inserted').length;
        return {
          schemaVersion: DELIVERY_SCHEMA_VERSION,
          status: 'accepted',
          conversationId,
          journeyId,
          messages: states,
          insertedCount,
          existingCount: states.length - insertedCount,
        };
      });
    } catch (error) {
      if (error === conflict) return rejected('idempotency_conflict');
      if (error === notStored) return { schemaVersion: DELIVERY_SCHEMA_VERSION, status: 'not_stored' };
      throw error;
    }
  });
}

// Learning turns the user's own words in the home's conversations into memories. It is
// deliberately plain: each message of role "user" not learned yet becomes one memory row. What
// was looked at is kept in a table of its own, so a later pass takes only what is new, and a
// pass is one transaction, so a host that dies half-way leaves nothing half-learned.
// The key only says the user allows a model to be used; it is never written anywhere.

import { inTransaction, tableColumns, withHomeDatabase } from './database.mjs';
import { HostRefusal } from './shared.mjs';
import { modes } from './test-modes.mjs';

const LEARNING_REFUSAL = 'LearningCallRejectedError';
const refuseLearning = (reason, message) => new HostRefusal(LEARNING_REFUSAL, reason, message);
const LEARNING_INTERFACES = ['tesselin', 'tesselin_harness'];
// A message is matched by its id, conversation and time, so a row id that SQLite hands out
// again after a deletion is not taken for the message it once was.
const LEARNED_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS learned_messages (message_id INTEGER PRIMARY KEY, ' +
  'conversation_id TEXT NOT NULL, created_at TEXT NOT NULL, interface TEXT NOT NULL, ' +
  'outcome TEXT NOT NULL, memory_id INTEGER, learned_at TEXT NOT NULL)';
let learningRequests = 0;

function learningRequest(params) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refuseLearning('invalid_request', 'params.request must be an object.');
  }
  if (!LEARNING_INTERFACES.includes(request.interface)) {
    throw refuseLearning('invalid_interface', 'The interface is not one this host learns from.');
  }
  if (!Number.isSafeInteger(request.limit) || request.limit < 0) {
    throw refuseLearning('invalid_limit', 'The limit must be a non-negative integer.');
  }
  return { conversationInterface: request.interface, limit: request.limit };
}

// Conversations made before the host recorded an interface are Tesselin's own.
function interfaceClause(db) {
  return tableColumns(db, 'conversations').includes('interface')
    ? "COALESCE(c.interface, 'tesselin') = ?"
    : "'tesselin' = ?";
}

// The messages of the interface this host has not looked at yet, as SQL that the three steps
// of a pass share: `m` is the message, `c` its conversation.
function notLearnedFrom(db) {
  return (
    'FROM messages m JOIN conversations c ON c.id = m.conversation_id ' +
    `WHERE ${interfaceClause(db)} AND NOT EXISTS (SELECT 1 FROM learned_messages l ` +
    'WHERE l.message_id = m.id AND l.conversation_id = m.conversation_id ' +
    'AND l.created_at = m.created_at)'
  );
}

export async function learnFromConversations(params) {
  learningRequests += 1;
  const { conversationInterface, limit } = learningRequest(params);
  if (typeof params.apiKey !== 'string' || params.apiKey.trim() === '') {
    throw refuseLearning('no_key', 'Learning needs an OpenRouter key.');
  }
  if (modes.has('learning-fail-second') && learningRequests === 2) {
    throw refuseLearning('test_failure', 'The test mode refuses this learning request.');
  }
  return withHomeDatabase(params, (db) => {
    for (const table of ['conversations', 'messages', 'memories']) {
      if (tableColumns(db, table).length === 0) {
        throw new HostRefusal(
          'CoreCallRejectedError',
          'database_not_current',
          `The database has no ${table} table.`,
        );
      }
    }
    return inTransaction(db, () => {
      db.exec(LEARNED_TABLE_SQL);
      const now = new Date().toISOString();
      const report = { pieces: 0, memories: 0, failed: 0, skipped: 0, waiting: 0 };
      const notLearned = notLearnedFrom(db);
      // Only the user's own words are learned; the companion's answers are passed over in
      // SQL, without reading them here.
      report.skipped = Number(
        db
          .prepare(
            'INSERT OR REPLACE INTO learned_messages (message_id, conversation_id, created_at, ' +
              'interface, outcome, memory_id, learned_at) SELECT m.id, ' +
              "CAST(m.conversation_id AS TEXT), CAST(m.created_at AS TEXT), ?, 'skipped', NULL, ? " +
              `${notLearned} AND m.role IS NOT 'user'`,
          )
          .run(conversationInterface, now, conversationInterface).changes,
      );
      // Only the messages this pass learns are read; the others wait and are only counted.
      const pieces = db
        .prepare(
          'SELECT m.id, m.conversation_id, m.content, m.created_at, c.journey_id ' +
            `${notLearned} AND m.role = 'user' ORDER BY m.id LIMIT ?`,
        )
        .all(conversationInterface, limit);
      const remember = db.prepare(
        'INSERT OR REPLACE INTO learned_messages (message_id, conversation_id, created_at, ' +
          'interface, outcome, memory_id, learned_at) VALUES (?, ?, ?, ?, ?, ?, ?)',
      );
      // A memory belongs to the Journey of the conversation it was learned from: its memory
      // panel lists it, and it goes when that Journey is deleted.
      if (!tableColumns(db, 'memories').includes('journey_id')) {
        db.exec('ALTER TABLE memories ADD COLUMN journey_id TEXT');
      }
      const addMemory = db.prepare(
        'INSERT INTO memories (content, created_at, journey_id) VALUES (?, ?, ?)',
      );
      for (const message of pieces) {
        const keep = (outcome, memoryId) =>
          remember.run(
            message.id,
            String(message.conversation_id),
            String(message.created_at),
            conversationInterface,
            outcome,
            memoryId,
            now,
          );
        report.pieces += 1;
        if (typeof message.content !== 'string' || message.content.trim() === '') {
          keep('failed', null);
          report.failed += 1;
        } else {
          const journeyId = typeof message.journey_id === 'string' ? message.journey_id : null;
          const memory = addMemory.run(message.content.trim(), now, journeyId);
          keep('learned', Number(memory.lastInsertRowid));
          report.memories += 1;
        }
      }
      report.waiting = Number(
        db
          .prepare(`SELECT count(*) AS n ${notLearned} AND m.role = 'user'`)
          .get(conversationInterface).n,
      );
      return report;
    });
  });
}

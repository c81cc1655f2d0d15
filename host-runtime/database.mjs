// The home's memory.db: opening it, its core schema, transactions and verified backups.

import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { HostRefusal, lstatOrNull, ownFolder } from './shared.mjs';

export const SCHEMA_VERSION = 1;
const BUSY_TIMEOUT_MS = 5000;
export const MARKER_FOLDER = '.ostrel-desktop';
export const MARKER_FILE = 'home.json';
export const DATABASE_FILE = 'memory.db';

let sqliteModule;
export async function sqlite() {
  // Loaded on first use so that the protocol and the test modes work without it.
  sqliteModule ??= await import('node:sqlite');
  return sqliteModule;
}

// The shape of a database this host owns. Adoption adds what a foreign memory.db lacks;
// a table that exists with other columns makes the home one this host cannot take over.
export const TABLES = [
  {
    name: 'ostrel_meta',
    summary: 'Add the table that records the home and its schema version',
    columns: ['key', 'value'],
    sql: 'CREATE TABLE ostrel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)',
  },
  {
    name: 'conversations',
    summary: 'Add the conversations table',
    columns: ['id', 'journey_id', 'title', 'started_at'],
    sql:
      'CREATE TABLE conversations (id TEXT PRIMARY KEY, journey_id TEXT, title TEXT, ' +
      'started_at TEXT)',
  },
  {
    name: 'messages',
    summary: 'Add the messages table',
    columns: ['id', 'conversation_id', 'role', 'content', 'created_at'],
    sql:
      'CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL, ' +
      'role TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT NULL)',
  },
  {
    name: 'memories',
    summary: 'Add the memories table',
    columns: ['id', 'content', 'created_at'],
    // A memory learned from a Journey's conversation names that Journey; one without names the
    // whole home. Homes made before the column have it added by their first learning pass.
    sql:
      'CREATE TABLE memories (id INTEGER PRIMARY KEY, content TEXT NOT NULL, ' +
      'created_at TEXT NOT NULL, journey_id TEXT)',
  },
];

export async function openDatabase(dbPath) {
  const { DatabaseSync } = await sqlite();
  const db = new DatabaseSync(dbPath);
  try {
    db.exec(`PRAGMA busy_timeout = ${BUSY_TIMEOUT_MS}`);
  } catch (error) {
    db.close();
    throw error;
  }
  return db;
}

// A table name as SQL quotes it. Some names come from the home's own schema (extension
// tables), so a quote inside one must not end the name.
export function quotedName(name) {
  return `"${String(name).replaceAll('"', '""')}"`;
}

export function tableColumns(db, table) {
  return db
    .prepare('SELECT name FROM pragma_table_info(?)')
    .all(table)
    .map((row) => row.name);
}

export function storedSchemaVersion(db) {
  if (tableColumns(db, 'ostrel_meta').length === 0) return null;
  const row = db.prepare("SELECT value FROM ostrel_meta WHERE key = 'schema_version'").get();
  if (row === undefined) return null;
  const version = Number(row.value);
  return Number.isSafeInteger(version) ? version : null;
}

export function isCurrent(db) {
  if (storedSchemaVersion(db) !== SCHEMA_VERSION) return false;
  return TABLES.every((table) => {
    const present = tableColumns(db, table.name);
    return table.columns.every((column) => present.includes(column));
  });
}

export function setMeta(db, key, value) {
  db.prepare('INSERT OR REPLACE INTO ostrel_meta (key, value) VALUES (?, ?)').run(key, value);
}

// The rows of a table, 0 when the home has no such table.
export function rowCount(db, table) {
  if (tableColumns(db, table).length === 0) return 0;
  return Number(db.prepare(`SELECT count(*) AS n FROM ${quotedName(table)}`).get().n);
}

// A copy taken with VACUUM INTO is a consistent snapshot even while another connection
// writes; it counts only once SQLite finds it intact.
// Two backups within one millisecond get different names: VACUUM INTO refuses an existing file.
export async function backUp(db, home, refuse) {
  const failed = (error) => {
    process.stderr.write(`ostrel-host: backup of ${home} failed: ${error.message}\n`);
    return refuse('backup_failed', 'The home could not be copied before the change.');
  };
  let folder;
  try {
    folder = ownFolder(home, MARKER_FOLDER, 'backups');
  } catch (error) {
    throw failed(error);
  }
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  let target = path.join(folder, `memory-${stamp}.db`);
  try {
    if (lstatOrNull(target) !== null) {
      target = path.join(folder, `memory-${stamp}-${randomBytes(4).toString('hex')}.db`);
    }
    db.prepare('VACUUM INTO ?').run(target);
    const copy = await openDatabase(target);
    try {
      const row = copy.prepare('PRAGMA integrity_check').get();
      if (Object.values(row)[0] !== 'ok') throw new Error('the copy is damaged');
    } finally {
      copy.close();
    }
  } catch (error) {
    // The folder was checked to be the home's own, so what lies there is this copy.
    fs.rmSync(target, { force: true });
    throw failed(error);
  }
  return target;
}

// Home-bound: Tesselin adds dbPath. A missing database is never made here, so a persona call
// against a home that lost its memory.db cannot leave an empty one behind.
async function openHomeDatabase(params) {
  const dbPath = params.dbPath;
  if (typeof dbPath !== 'string' || !path.isAbsolute(dbPath) || dbPath.includes('\0')) {
    throw new HostRefusal('CoreCallRejectedError', 'invalid_request', 'dbPath must be absolute.');
  }
  const stat = lstatOrNull(dbPath);
  if (stat === null || !stat.isFile()) {
    throw new HostRefusal('CoreCallRejectedError', 'no_database', 'dbPath names no database.');
  }
  return { db: await openDatabase(dbPath), home: path.dirname(dbPath) };
}

export async function withHomeDatabase(params, body) {
  const { db, home } = await openHomeDatabase(params);
  try {
    return await body(db, home);
  } finally {
    db.close();
  }
}

// Runs `body` in a write transaction: rolled back when it throws.
export function inTransaction(db, body) {
  db.exec('BEGIN IMMEDIATE');
  try {
    const result = body();
    db.exec('COMMIT');
    return result;
  } catch (error) {
    db.exec('ROLLBACK');
    throw error;
  }
}

export function messageCount(db, conversationId) {
  const row = db
    .prepare('SELECT count(*) AS n FROM messages WHERE conversation_id = ?')
    .get(conversationId);
  return Number(row.n);
}

// The conversations `which` selects (SQL answering their ids, with its parameters) and what
// is kept by them: their messages, which sessions and delivered messages belong to them, and
// what learning looked at in them. One statement per table however many conversations there
// are: memory.db keeps no index on conversation_id, so each is one pass over the table.
export const CONVERSATION_TABLES = [
  'messages',
  'conversation_sessions',
  'conversation_delivered_messages',
  'learned_messages',
];

export function deleteConversationsIn(db, which, parameters) {
  for (const table of CONVERSATION_TABLES) {
    if (tableColumns(db, table).length === 0) continue;
    db.prepare(`DELETE FROM ${table} WHERE conversation_id IN (${which})`).run(...parameters);
  }
  db.prepare(`DELETE FROM conversations WHERE id IN (${which})`).run(...parameters);
}

export function deleteConversationRows(db, conversationId) {
  deleteConversationsIn(db, 'SELECT ?', [String(conversationId)]);
}

// Streams the file, so a large home's backup is never held in memory at once.
function fileSha256(file) {
  const hash = createHash('sha256');
  const chunk = Buffer.alloc(1 << 20);
  const fd = fs.openSync(file, 'r');
  try {
    for (let read; (read = fs.readSync(fd, chunk, 0, chunk.length, null)) > 0; ) {
      hash.update(chunk.subarray(0, read));
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

export function backupRecord(file) {
  return { path: file, sha256: fileSha256(file), sizeBytes: fs.statSync(file).size };
}

// The home's Journeys, kept in memory.db: a tree of named Journeys with their project
// folders. Their table is made on first use, so homes made before it stay current.

import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { BriefingRefusal, deleteBriefing, readBriefing } from './briefings.mjs';
import {
  CONVERSATION_TABLES,
  backUp,
  backupRecord,
  deleteConversationsIn,
  inTransaction,
  quotedName,
  tableColumns,
  withHomeDatabase,
} from './database.mjs';
import {
  HostRefusal,
  allowOnly,
  canonicalJson,
  characterCount,
  checkedJourneyReference,
  cutRow,
  fitRows,
  isRealFolder,
  lineText,
  newUpdatedAt,
  objectRequest,
} from './shared.mjs';

const JOURNEY_REFUSAL = 'JourneyCallRejectedError';
const refuseJourney = (reason, message) => new HostRefusal(JOURNEY_REFUSAL, reason, message);

// The ids minted here: lowercase letters, digits and single hyphens, 2 to 78 characters.
const JOURNEY_ID = /^[a-z0-9]+(-[a-z0-9]+)*$/;
const JOURNEY_ID_MIN = 2;
const JOURNEY_ID_MAX = 78;
const JOURNEY_SLUG_MAX = 64;
const JOURNEY_NAME_MAX = 120;
const JOURNEY_DESCRIPTION_MIN = 20;
const JOURNEY_DESCRIPTION_MAX = 4000;
const JOURNEY_STATUSES = ['active', 'paused', 'completed', 'planned'];

// Tables of extensions are named with this prefix; their rows pointing at a Journey go with it.
const EXTENSION_TABLE_PREFIX = 'ext_';
// The host's own bookkeeping of a Journey and of its conversations (the briefing, which
// context each Pi session was given, which conversation a session or a delivered message
// belongs to, which messages learning looked at): part of the Journey itself, gone with it,
// and not listed as records of their own.
const JOURNEY_BOOKKEEPING_TABLES = ['journey_briefings', 'ostrel_context_sessions'];
const CONVERSATION_BOOKKEEPING_TABLES = CONVERSATION_TABLES.filter((table) => table !== 'messages');

const JOURNEY_COLUMNS = [
  'id',
  'name',
  'description',
  'parent_id',
  'position',
  'status',
  'project_path',
  'default_persona',
  'created_at',
  'updated_at',
];
const JOURNEY_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS journeys (id TEXT PRIMARY KEY, name TEXT NOT NULL, ' +
  'description TEXT, parent_id TEXT, position INTEGER NOT NULL, status TEXT NOT NULL, ' +
  'project_path TEXT, default_persona TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)';

function hasJourneyTable(db, { create }) {
  let present = tableColumns(db, 'journeys');
  if (present.length === 0) {
    if (!create) return false;
    db.exec(JOURNEY_TABLE_SQL);
    present = tableColumns(db, 'journeys');
  }
  if (!JOURNEY_COLUMNS.every((column) => present.includes(column))) {
    throw new HostRefusal(
      'CoreCallRejectedError',
      'database_not_current',
      "The database's journeys table has another shape.",
    );
  }
  return true;
}

export function journeyRow(db, id) {
  return hasJourneyTable(db, { create: false })
    ? db.prepare('SELECT * FROM journeys WHERE id = ?').get(id)
    : undefined;
}

// A slug of the name with a random tail, so two Journeys of one name get different ids.
function newJourneyId(name) {
  const slug =
    name
      .normalize('NFKD')
      .replace(/\p{M}/gu, '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .slice(0, JOURNEY_SLUG_MAX)
      .replace(/^-+|-+$/g, '') || 'journey';
  return `${slug}-${randomBytes(3).toString('hex')}`;
}

const isJourneyId = (id) =>
  typeof id === 'string' &&
  id.length >= JOURNEY_ID_MIN &&
  id.length <= JOURNEY_ID_MAX &&
  JOURNEY_ID.test(id);

function journeyName(value) {
  const name = lineText(value, JOURNEY_NAME_MAX);
  if (name === null) throw refuseJourney('invalid_name', 'A Journey name is 1 to 120 characters.');
  return name;
}

function journeyDescription(value) {
  if (value === null || value === undefined) return null;
  if (
    typeof value !== 'string' ||
    characterCount(value.trim()) < JOURNEY_DESCRIPTION_MIN ||
    characterCount(value.trim()) > JOURNEY_DESCRIPTION_MAX
  ) {
    throw refuseJourney('invalid_description', 'A description is 20 to 4,000 characters.');
  }
  return value.trim();
}

function journeyStatus(value) {
  if (!JOURNEY_STATUSES.includes(value)) {
    throw refuseJourney('invalid_status', 'The status is active, paused, completed or planned.');
  }
  return value;
}

// An absolute, normal path to a folder that exists, with no link in it anywhere.
function journeyProjectPath(value) {
  if (value === null || value === undefined) return null;
  const refusal = () =>
    refuseJourney('invalid_path', 'A project path is an existing folder, in full, not a link.');
  if (typeof value !== 'string' || value.includes('\0') || !path.isAbsolute(value)) throw refusal();
  const trimmed = value.length > 1 ? value.replace(/\/+$/, '') : value;
  if (path.resolve(trimmed) !== trimmed || !isRealFolder(trimmed)) throw refusal();
  let real;
  try {
    real = fs.realpathSync(trimmed);
  } catch {
    throw refusal();
  }
  if (real !== trimmed) throw refusal();
  return trimmed;
}

function journeyObject(row) {
  return {
    journeyId: row.id,
    name: row.name,
    description: row.description,
    parentId: row.parent_id,
    position: Number(row.position),
    status: row.status,
    projectPath: row.project_path,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
}

// A change answers the changed Journey and the whole tree after it, so the caller's copy of
// the tree never has to be read in a second call that could see a later change.
const withTree = (db, answer) => ({ ...answer, tree: journeyTree(db) });

function existingJourney(db, id) {
  const row = journeyRow(db, id);
  if (row === undefined) throw refuseJourney('unknown_journey', 'The home keeps no such Journey.');
  return row;
}

function checkExpected(row, expected) {
  if (typeof expected !== 'string' || expected === '') {
    throw refuseJourney('invalid_request', 'expectedUpdatedAt must be a non-empty text.');
  }
  if (row.updated_at !== expected) {
    throw refuseJourney('journey_changed', 'The Journey changed since it was read.');
  }
}

function childIds(db, parentId) {
  const rows =
    parentId === null
      ? db.prepare('SELECT id FROM journeys WHERE parent_id IS NULL ORDER BY position, id').all()
      : db
          .prepare('SELECT id FROM journeys WHERE parent_id = ? ORDER BY position, id')
          .all(parentId);
  return rows.map((row) => row.id);
}

function renumber(db, ids) {
  const update = db.prepare('UPDATE journeys SET position = ? WHERE id = ?');
  ids.forEach((id, position) => update.run(position, id));
}

function parentJourney(db, value) {
  if (value === null || value === undefined) return null;
  if (typeof value !== 'string' || journeyRow(db, value) === undefined) {
    throw refuseJourney('unknown_parent', 'The parent Journey is not in the home.');
  }
  return value;
}

export async function addJourney(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(
    request,
    ['name', 'parentId', 'description', 'projectPath', 'status', 'slug', 'position'],
    refuseJourney,
  );
  const name = journeyName(request.name);
  const description = journeyDescription(request.description);
  const status = journeyStatus(request.status ?? 'active');
  const projectPath = journeyProjectPath(request.projectPath);
  if (request.slug !== undefined && !isJourneyId(request.slug)) {
    throw refuseJourney('invalid_or_duplicate_slug', 'A slug is 2 to 78 of a-z, 0-9 and "-".');
  }
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      hasJourneyTable(db, { create: true });
      const parentId = parentJourney(db, request.parentId);
      let id = request.slug;
      if (id !== undefined && journeyRow(db, id) !== undefined) {
        throw refuseJourney('invalid_or_duplicate_slug', 'A Journey with this slug exists.');
      }
      while (id === undefined || journeyRow(db, id) !== undefined) id = newJourneyId(name);
      const siblings = childIds(db, parentId);
      const position = request.position ?? siblings.length;
      if (!Number.isSafeInteger(position) || position < 0 || position > siblings.length) {
        throw refuseJourney('invalid_position', 'The position is outside the parent.');
      }
      const now = new Date().toISOString();
      db.prepare(
        'INSERT INTO journeys (id, name, description, parent_id, position, status, ' +
          'project_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
      ).run(id, name, description, parentId, position, status, projectPath, now, newUpdatedAt());
      siblings.splice(position, 0, id);
      renumber(db, siblings);
      return withTree(db, journeyObject(journeyRow(db, id)));
    }),
  );
}

const JOURNEY_CHANGES = ['name', 'description', 'status'];

export async function updateJourney(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId', 'expectedUpdatedAt', ...JOURNEY_CHANGES], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  if (!JOURNEY_CHANGES.some((key) => Object.hasOwn(request, key))) {
    throw refuseJourney('invalid_request', 'The request changes nothing.');
  }
  const changes = {};
  if (Object.hasOwn(request, 'name')) changes.name = journeyName(request.name);
  if (Object.hasOwn(request, 'description')) {
    changes.description = journeyDescription(request.description);
  }
  if (Object.hasOwn(request, 'status')) changes.status = journeyStatus(request.status);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = existingJourney(db, id);
      checkExpected(row, request.expectedUpdatedAt);
      const columns = Object.keys(changes);
      const assignments = [...columns.map((column) => `${column} = ?`), 'updated_at = ?'];
      db.prepare(`UPDATE journeys SET ${assignments.join(', ')} WHERE id = ?`).run(
        ...columns.map((column) => changes[column]),
        newUpdatedAt(row.updated_at),
        id,
      );
      return withTree(db, journeyObject(journeyRow(db, id)));
    }),
  );
}

// Walks up from the new parent to the top. The tree is stored by whatever wrote the home,
// so a cycle or a parent that is not there is refused instead of followed.
export function checkAncestors(db, parentId, id) {
  const seen = new Set();
  for (let at = parentId; at !== null; ) {
    if (at === id) throw refuseJourney('invalid_parent', 'A Journey cannot move below itself.');
    if (seen.has(at)) {
      throw refuseJourney('parent_cycle', 'The stored Journeys above the new parent form a cycle.');
    }
    seen.add(at);
    const row = journeyRow(db, at);
    if (row === undefined) {
      throw refuseJourney('dangling_parent', 'A Journey above the new parent is not in the home.');
    }
    at = row.parent_id;
  }
}

export async function moveJourney(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId', 'parentId', 'position', 'expectedUpdatedAt'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = existingJourney(db, id);
      if (request.expectedUpdatedAt !== undefined) checkExpected(row, request.expectedUpdatedAt);
      const parentId = parentJourney(db, request.parentId);
      checkAncestors(db, parentId, id);
      const siblings = childIds(db, parentId).filter((sibling) => sibling !== id);
      const position = request.position;
      if (!Number.isSafeInteger(position) || position < 0 || position > siblings.length) {
        throw refuseJourney('invalid_position', 'The position is outside the new parent.');
      }
      db.prepare('UPDATE journeys SET parent_id = ?, updated_at = ? WHERE id = ?').run(
        parentId,
        newUpdatedAt(row.updated_at),
        id,
      );
      siblings.splice(position, 0, id);
      renumber(db, siblings);
      if (row.parent_id !== parentId) {
        renumber(
          db,
          childIds(db, row.parent_id).filter((sibling) => sibling !== id),
        );
      }
      return withTree(db, journeyObject(journeyRow(db, id)));
    }),
  );
}

export async function setJourneyProjectPath(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId', 'projectPath', 'expectedUpdatedAt'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  if (!Object.hasOwn(request, 'projectPath')) {
    throw refuseJourney('invalid_request', 'projectPath is missing; null clears it.');
  }
  const projectPath = journeyProjectPath(request.projectPath);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = existingJourney(db, id);
      if (request.expectedUpdatedAt !== undefined) checkExpected(row, request.expectedUpdatedAt);
      db.prepare('UPDATE journeys SET project_path = ?, updated_at = ? WHERE id = ?').run(
        projectPath,
        newUpdatedAt(row.updated_at),
        id,
      );
      return withTree(db, journeyObject(journeyRow(db, id)));
    }),
  );
}

// The tables of the home, by name, SQLite's own left out.
function homeTables(db) {
  return db
    .prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
    .all()
    .map((row) => String(row.name))
    .filter((name) => !name.startsWith('sqlite_'));
}

// "ext_<extension>_<table>" is a table of that extension; "ext_<extension>" its only one.
function extensionOfTable(table) {
  const rest = table.slice(EXTENSION_TABLE_PREFIX.length);
  const cut = rest.indexOf('_');
  return cut > 0 ? rest.slice(0, cut) : rest === '' ? null : rest;
}

// SQL naming the Journey's conversations, for `conversation_id IN (...)`; its one parameter
// is the Journey id. Read before the conversations themselves are deleted.
const OF_JOURNEY_CONVERSATIONS = '(SELECT id FROM conversations WHERE journey_id = ?)';

// Everything the home keeps for a Journey, by table, and how each table's rows go with it:
// - "records": rows of a table with a journey_id column that name the Journey (its
//   conversations, memories, runtime sessions, and whatever else a home of another Ostrel
//   program keeps by Journey), deleted;
// - "contents": rows of a table without one that belong to the Journey's conversations (their
//   messages, and what else is kept by conversation), deleted;
// - "detached": rows of another Journey (or of none) that point at one of the Journey's
//   conversations, kept with that link cleared;
// - "extensions": the rows of each extension table that name the Journey or belong to its
//   conversations, deleted.
// The preview counts exactly these and the deletion takes exactly these, so what the person
// is shown is what goes; only child Journeys stop a deletion.
function journeyHoldings(db, id) {
  const conversationsKept = tableColumns(db, 'conversations').includes('journey_id');
  const conversations = conversationsKept
    ? db.prepare('SELECT count(*) AS n FROM conversations WHERE journey_id = ?').get(id).n
    : 0;
  const holdings = {
    records: { conversations: Number(conversations) },
    contents: {},
    detached: {},
    extensions: [],
    // [table, where, ...parameters] of each part, as the deletion runs it.
    deletes: [],
    detaches: [],
  };
  const count = (table, where, args) =>
    Number(db.prepare(`SELECT count(*) AS n FROM ${quotedName(table)} WHERE ${where}`).get(...args).n);
  for (const table of homeTables(db)) {
    if (['journeys', 'conversations'].includes(table)) continue;
    if (JOURNEY_BOOKKEEPING_TABLES.includes(table) || CONVERSATION_BOOKKEEPING_TABLES.includes(table)) {
      continue;
    }
    const columns = tableColumns(db, table);
    const byJourney = columns.includes('journey_id');
    const byConversation = columns.includes('conversation_id') && conversationsKept;
    if (!byJourney && !byConversation) continue;
    const ownWhere = byJourney ? 'journey_id = ?' : `conversation_id IN ${OF_JOURNEY_CONVERSATIONS}`;
    const own = count(table, ownWhere, [id]);
    if (table.startsWith(EXTENSION_TABLE_PREFIX)) {
      const where = byJourney && byConversation
        ? `journey_id = ? OR (journey_id IS NULL AND conversation_id IN ${OF_JOURNEY_CONVERSATIONS})`
        : ownWhere;
      const args = byJourney && byConversation ? [id, id] : [id];
      const rows = count(table, where, args);
      if (rows > 0) {
        holdings.extensions.push({ extension: extensionOfTable(table), table, rows });
        holdings.deletes.push([table, where, ...args]);
      }
      continue;
    }
    if (byJourney) {
      holdings.records[table] = own;
      if (own > 0) holdings.deletes.push([table, ownWhere, id]);
      if (byConversation) {
        const where = `(journey_id IS NULL OR journey_id <> ?) AND conversation_id IN ${OF_JOURNEY_CONVERSATIONS}`;
        const linked = count(table, where, [id, id]);
        if (linked > 0) {
          holdings.detached[table] = linked;
          holdings.detaches.push([table, where, id, id]);
        }
      }
    } else {
      holdings.contents[table] = own;
      if (own > 0) holdings.deletes.push([table, ownWhere, id]);
    }
  }
  return holdings;
}

// What deleting the Journey would take and what stops it, with a digest over all of it.
function journeyDeletionPreview(db, id) {
  const row = existingJourney(db, id);
  const { records, contents, detached, extensions } = journeyHoldings(db, id);
  const preview = {
    journeyId: id,
    name: row.name,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    children: childIds(db, id),
    // What the desktop shows the person before they confirm: the records by kind, what
    // they hold, what stays with its link to them cleared, and the rows of each extension,
    // named by the extension the table is of.
    records,
    contents,
    detached,
    extensions,
  };
  const digest = createHash('sha256').update(canonicalJson(preview)).digest('hex');
  return { ...preview, digest };
}

export async function previewJourneyDeletion(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) => journeyDeletionPreview(db, id));
}

function confirmJourneyDeletion(preview, expected) {
  if (preview.children.length > 0) {
    throw refuseJourney(`journey_has_children:${preview.children.join(',')}`, 'It has children.');
  }
  if (preview.digest !== expected.toLowerCase()) {
    throw refuseJourney('journey_changed', 'The Journey changed since the preview.');
  }
}

// Inside the deletion's transaction, in this order: links of other rows to the Journey's
// conversations cleared, every row the preview counted deleted (while the conversations they
// are found through still stand), the bookkeeping, the conversations with their messages, and
// the Journey itself.
function deleteJourneyHoldings(db, id) {
  const holdings = journeyHoldings(db, id);
  for (const [table, where, ...args] of holdings.detaches) {
    db.prepare(`UPDATE ${quotedName(table)} SET conversation_id = NULL WHERE ${where}`).run(...args);
  }
  for (const [table, where, ...args] of holdings.deletes) {
    db.prepare(`DELETE FROM ${quotedName(table)} WHERE ${where}`).run(...args);
  }
  if (tableColumns(db, 'ostrel_context_sessions').includes('journey_id')) {
    db.prepare('DELETE FROM ostrel_context_sessions WHERE journey_id = ?').run(id);
  }
  if (tableColumns(db, 'conversations').includes('journey_id')) {
    deleteConversationsIn(db, 'SELECT id FROM conversations WHERE journey_id = ?', [id]);
  }
  deleteBriefing(db, id);
}

export async function deleteJourneyWithRecords(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId', 'expectedDigest'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  const expected = request.expectedDigest;
  if (typeof expected !== 'string' || expected === '') {
    throw refuseJourney('invalid_request', 'expectedDigest must be a non-empty text.');
  }
  return withHomeDatabase(params, async (db, home) => {
    confirmJourneyDeletion(journeyDeletionPreview(db, id), expected);
    const backup = backupRecord(await backUp(db, home, refuseJourney));
    const done = inTransaction(db, () => {
      const preview = journeyDeletionPreview(db, id);
      confirmJourneyDeletion(preview, expected);
      const parentId = journeyRow(db, id).parent_id;
      deleteJourneyHoldings(db, id);
      db.prepare('DELETE FROM journeys WHERE id = ?').run(id);
      renumber(db, childIds(db, parentId));
      return preview;
    });
    const { records, contents, detached, extensions } = done;
    return withTree(db, { journeyId: id, backup, deleted: { records, contents, detached, extensions } });
  });
}

// The Journey as the companion's identity of it: its name and its briefing, with the
// briefing's own change token (see briefings.mjs).
export async function readJourney(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) => {
    existingJourney(db, id);
    try {
      return readBriefing(db, id);
    } catch (error) {
      if (error instanceof BriefingRefusal) throw refuseJourney(error.reason, error.message);
      throw error;
    }
  });
}

// What a listed Journey carries at most of each text another program may have stored.
const LISTED_JOURNEY_MAXIMA = {
  journeyId: 128,
  name: JOURNEY_NAME_MAX,
  description: JOURNEY_DESCRIPTION_MAX,
  parentId: 128,
  status: 32,
  projectPath: 4096,
  createdAt: 64,
  updatedAt: 128,
};
const LISTED_JOURNEY_COLUMNS = {
  id: 'journeyId',
  name: 'name',
  description: 'description',
  parent_id: 'parentId',
  status: 'status',
  project_path: 'projectPath',
  created_at: 'createdAt',
  updated_at: 'updatedAt',
};
const JOURNEY_MEMORIES_DEFAULT = 200;
const JOURNEY_MEMORY_CONTENT_MAX = 20000;

// Every Journey, top level first, as far as they fit in one reply; `truncated` says whether
// some were left out.
export async function listJourneys(params) {
  return withHomeDatabase(params, (db) => {
    if (!hasJourneyTable(db, { create: false })) return { journeys: [], truncated: false };
    const columns = Object.entries(LISTED_JOURNEY_COLUMNS).map(
      ([column, key]) => `substr(${column}, 1, ${LISTED_JOURNEY_MAXIMA[key] + 1}) AS ${column}`,
    );
    const rows = db
      .prepare(
        `SELECT ${columns.join(', ')}, position FROM journeys ` +
          'ORDER BY journeys.parent_id IS NOT NULL, journeys.parent_id, position, journeys.id',
      )
      .iterate();
    const listed = (function* () {
      for (const row of rows) yield cutRow(journeyObject(row), LISTED_JOURNEY_MAXIMA);
    })();
    const { rows: journeys, truncated } = fitRows(listed);
    return { journeys, truncated };
  });
}

// What a listed memory carries at most of each text; the kind, title and the rest are
// read only when the home's memories table has their columns (homes of other Ostrel
// programs keep them; this host's own learning keeps only the text).
const MEMORY_COLUMNS = {
  memory_type: ['memoryType', 64],
  title: ['title', 300],
  layer: ['layer', 64],
  persona: ['persona', 128],
  conversation_id: ['conversationId', 256],
  readiness_state: ['readinessState', 64],
};
const MEMORY_TITLE_FROM_CONTENT = 80;

// A memory without a title of its own is named by the first line of its text.
function titleFromContent(content) {
  const line = String(content).trim().split('\n', 1)[0].trim();
  const characters = [...line];
  if (characters.length <= MEMORY_TITLE_FROM_CONTENT) return line;
  return `${characters.slice(0, MEMORY_TITLE_FROM_CONTENT - 1).join('')}…`;
}

// The home's memories keep no Journey unless their table has a journey_id column. At most
// `limit` (1 to 200, 200 when absent) are answered, newest first, each content cut to 20,000
// characters, and no more than fit in one reply; `truncated` says whether some were left out.
export async function listJourneyMemories(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId', 'limit'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  const limit = request.limit ?? JOURNEY_MEMORIES_DEFAULT;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > JOURNEY_MEMORIES_DEFAULT) {
    throw refuseJourney('invalid_request', 'The limit must be 1 to 200.');
  }
  return withHomeDatabase(params, (db) => {
    existingJourney(db, id);
    const columns = tableColumns(db, 'memories');
    if (!columns.includes('journey_id')) {
      return { journeyId: id, memories: [], truncated: false };
    }
    const present = Object.entries(MEMORY_COLUMNS).filter(([column]) => columns.includes(column));
    const extra = present.map(
      ([column, [, max]]) => `, substr(${quotedName(column)}, 1, ${max + 1}) AS ${quotedName(column)}`,
    );
    const rows = db
      .prepare(
        `SELECT id, substr(content, 1, ${JOURNEY_MEMORY_CONTENT_MAX + 1}) AS content, ` +
          `substr(created_at, 1, 65) AS created_at${extra.join('')} FROM memories ` +
          'WHERE journey_id = ? ORDER BY memories.id DESC LIMIT ?',
      )
      .all(id, limit + 1);
    const maxima = { content: JOURNEY_MEMORY_CONTENT_MAX, createdAt: 64 };
    const memories = rows.slice(0, limit).map((row) => {
      const memory = {
        id: String(row.id),
        memoryType: '',
        title: titleFromContent(row.content),
        content: row.content,
        createdAt: row.created_at,
      };
      for (const [column, [key, max]] of present) {
        const value = row[column];
        if (value === null || value === undefined) continue;
        memory[key] = typeof value === 'string' ? value : String(value);
        maxima[key] = max;
      }
      return cutRow(memory, maxima);
    });
    const fitted = fitRows(memories);
    return {
      journeyId: id,
      memories: fitted.rows,
      truncated: fitted.truncated || rows.length > limit,
    };
  });
}

// What Tesselin's copy of the tree can hold: levels 0 to 16 and at most 10,000 Journeys.
const TREE_MAX_LEVEL = 16;
const TREE_MAX_NODES = 10000;
const TREE_MAX_BYTES = 2 * 1024 * 1024 - 4096;

function treeNode(row) {
  const node = {
    id: row.id,
    name: row.name,
    description: row.description,
    status: row.status,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
  if (row.project_path !== null && row.project_path !== undefined) {
    node.projectPath = row.project_path;
  }
  return node;
}

// The whole tree, top level first, each level in its stored order. Rows the copy cannot
// carry are left out with a finding each: a blank name or id, a level beyond the
// sixteenth, whatever no longer fits, and a row no top-level Journey reaches (a cycle of
// parents, or below a row left out). A row whose parent is not there is shown at the top,
// with a finding.
function journeyTree(db) {
  if (!hasJourneyTable(db, { create: false })) return { roots: [], findings: [] };
  const rows = db
    .prepare('SELECT * FROM journeys ORDER BY position, id')
    .all()
    .filter((row) => typeof row.id === 'string');
  const findings = [];
  const named = (row) =>
    row.id.trim() !== '' && typeof row.name === 'string' && row.name.trim() !== '';
  for (const row of rows) {
    if (!named(row)) findings.push({ kind: 'unnamed_journey', journeyId: row.id });
  }
  const usable = rows.filter(named);
  const known = new Set(usable.map((row) => row.id));
  const children = new Map();
  const roots = [];
  for (const row of usable) {
    if (row.parent_id === null || row.parent_id === undefined) {
      roots.push(row);
    } else if (!known.has(row.parent_id)) {
      findings.push({ kind: 'dangling_parent', journeyId: row.id, parentId: row.parent_id });
      roots.push(row);
    } else {
      if (!children.has(row.parent_id)) children.set(row.parent_id, []);
      children.get(row.parent_id).push(row);
    }
  }
  let count = 0;
  let bytes = 0;
  const placed = new Set();
  const build = (row, level) => {
    if (level > TREE_MAX_LEVEL) {
      findings.push({ kind: 'too_deep', journeyId: row.id });
      return null;
    }
    const node = treeNode(row);
    const size = Buffer.byteLength(JSON.stringify(node)) + 16;
    if (count >= TREE_MAX_NODES || bytes + size > TREE_MAX_BYTES) {
      findings.push({ kind: 'not_listed', journeyId: row.id });
      return null;
    }
    count += 1;
    bytes += size;
    placed.add(row.id);
    const below = (children.get(row.id) ?? []).map((child) => build(child, level + 1));
    const kept = below.filter((child) => child !== null);
    // An empty list is left out: the copy refuses one on the deepest level.
    if (kept.length > 0) node.children = kept;
    return node;
  };
  const tree = roots.map((row) => build(row, 0)).filter((node) => node !== null);
  const noted = new Set(findings.map((finding) => finding.journeyId));
  for (const row of usable) {
    if (!placed.has(row.id) && !noted.has(row.id)) {
      findings.push({ kind: 'unreachable', journeyId: row.id });
    }
  }
  return { roots: tree, findings };
}

export async function readJourneyTree(params) {
  return withHomeDatabase(params, (db) => journeyTree(db));
}

// The first Journey of a new home, so its first run reaches the workspace. Called inside
// the seed's transaction.
export function seedFirstJourney(db, now) {
  hasJourneyTable(db, { create: true });
  const name = 'My first Journey';
  const id = newJourneyId(name);
  db.prepare(
    'INSERT INTO journeys (id, name, description, parent_id, position, status, ' +
      'project_path, created_at, updated_at) VALUES (?, ?, NULL, NULL, 0, ?, NULL, ?, ?)',
  ).run(id, name, 'active', now, newUpdatedAt());
  return id;
}

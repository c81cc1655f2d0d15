// The Ostrel host runtime: answers Tesselin's requests in JSON lines over stdin and stdout.
//
// Tesselin starts this script with the Node executable of the runtime folder, an empty
// environment (no PATH, no HOME) and the runtime folder as working directory, so nothing
// here may depend on either: every file this script needs is found from import.meta.url.
// Standard output carries the protocol and nothing else; diagnostics go to standard error.

import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const HOST_PROTOCOL = 1;
const DESKTOP_API_VERSION = 1;
const SCHEMA_VERSION = 1;
const BUSY_TIMEOUT_MS = 5000;
const MARKER_FOLDER = '.ostrel-desktop';
const MARKER_FILE = 'home.json';
const DATABASE_FILE = 'memory.db';

// A stray console.log from any code path must never land in the reply stream.
console.log = console.error;
console.info = console.error;
console.debug = console.error;

// node:sqlite is still flagged experimental in Node 22 and says so on stderr the first time
// it loads. Tesselin keeps the host's stderr as a diagnostic tail, where that notice would
// crowd out what matters, and the client passes no Node options, so it is filtered here.
const originalEmitWarning = process.emitWarning;
process.emitWarning = function emitWarning(warning, ...rest) {
  const type = typeof rest[0] === 'string' ? rest[0] : rest[0]?.type;
  const text = typeof warning === 'string' ? warning : warning?.message;
  if (type === 'ExperimentalWarning' && /sqlite/i.test(String(text))) return;
  return originalEmitWarning.call(process, warning, ...rest);
};

// ---------------------------------------------------------------------------------------
// Test modes

const HERE = path.dirname(fileURLToPath(import.meta.url));

const KNOWN_MODES = new Set([
  'log-before-ready',
  'protocol-2',
  'protocol-float',
  'no-api-version',
  'api-float',
  'no-methods',
  'no-handshake',
  'exit-at-once',
  'exit-on-request',
  'no-result',
  'error-without-fields',
  'ok-string',
  'id-string',
  'big-reply',
  'not-json',
  'wrong-id',
  'two-replies',
  'delay',
  'echo',
  'stderr-secret',
  'learning-fail-second',
]);
const NUMERIC_MODES = new Set(['big-reply', 'delay']);

// The mode comes from OSTREL_HOST_TEST_MODE, or, because Tesselin starts the host with an
// empty environment, from a file "test-mode" beside this script. Several modes may be
// joined with commas; "name:value" gives a mode its argument.
function readTestModes() {
  let text = process.env.OSTREL_HOST_TEST_MODE ?? '';
  if (text.trim() === '') {
    try {
      text = fs.readFileSync(path.join(HERE, 'test-mode'), 'utf8');
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
      text = '';
    }
  }
  const modes = new Map();
  for (const item of text.split(',')) {
    const entry = item.trim();
    if (entry === '') continue;
    const colon = entry.indexOf(':');
    const name = colon < 0 ? entry : entry.slice(0, colon);
    const value = colon < 0 ? '' : entry.slice(colon + 1);
    if (!KNOWN_MODES.has(name)) {
      process.stderr.write(`ostrel-host: unknown test mode "${name}"\n`);
      process.exit(2);
    }
    if (NUMERIC_MODES.has(name)) {
      const number = /^[0-9]+$/.test(value) ? Number(value) : NaN;
      if (!Number.isSafeInteger(number)) {
        process.stderr.write(`ostrel-host: test mode "${name}" needs a non-negative integer\n`);
        process.exit(2);
      }
      modes.set(name, number);
    } else {
      modes.set(name, value);
    }
  }
  return modes;
}

// ---------------------------------------------------------------------------------------
// Refusals

class HostRefusal extends Error {
  constructor(name, reason, message) {
    super(message);
    this.refusalName = name;
    this.reason = reason;
  }
}

const HOME_REFUSAL = 'HomeCallRejectedError';
const refuseHome = (reason, message) => new HostRefusal(HOME_REFUSAL, reason, message);

// ---------------------------------------------------------------------------------------
// SQLite

let sqliteModule;
async function sqlite() {
  // Loaded on first use so that the protocol and the test modes work without it.
  sqliteModule ??= await import('node:sqlite');
  return sqliteModule;
}

// The shape of a database this host owns. Adoption adds what a foreign memory.db lacks;
// a table that exists with other columns makes the home one this host cannot take over.
const TABLES = [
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
    sql:
      'CREATE TABLE memories (id INTEGER PRIMARY KEY, content TEXT NOT NULL, ' +
      'created_at TEXT NOT NULL)',
  },
];

async function openDatabase(dbPath) {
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
function quotedName(name) {
  return `"${String(name).replaceAll('"', '""')}"`;
}

function tableColumns(db, table) {
  return db
    .prepare('SELECT name FROM pragma_table_info(?)')
    .all(table)
    .map((row) => row.name);
}

function storedSchemaVersion(db) {
  if (tableColumns(db, 'ostrel_meta').length === 0) return null;
  const row = db.prepare("SELECT value FROM ostrel_meta WHERE key = 'schema_version'").get();
  if (row === undefined) return null;
  const version = Number(row.value);
  return Number.isSafeInteger(version) ? version : null;
}

// What adoption would change in this database, in a fixed order. Throws a refusal when the
// database is not one this host can take over. Reads only.
function pendingChanges(db) {
  db.prepare('SELECT count(*) FROM sqlite_master').get(); // fails on a file that is not SQLite
  const version = storedSchemaVersion(db);
  if (version !== null && version > SCHEMA_VERSION) {
    throw refuseHome('not_adoptable', `The database has schema ${version}, newer than this host.`);
  }
  const changes = [];
  for (const table of TABLES) {
    const present = tableColumns(db, table.name);
    if (present.length === 0) {
      changes.push({ name: `create_table:${table.name}`, summary: table.summary, sql: table.sql });
    } else if (!table.columns.every((column) => present.includes(column))) {
      throw refuseHome('not_adoptable', `The database's ${table.name} table has another shape.`);
    }
  }
  if (version !== SCHEMA_VERSION) {
    changes.push({ name: 'record_schema_version', summary: 'Record the schema version' });
  }
  const mode = db.prepare('PRAGMA journal_mode').get();
  if (String(Object.values(mode)[0]).toLowerCase() !== 'wal') {
    changes.push({ name: 'enable_wal', summary: 'Let several readers share the database' });
  }
  return changes;
}

function isCurrent(db) {
  if (storedSchemaVersion(db) !== SCHEMA_VERSION) return false;
  return TABLES.every((table) => {
    const present = tableColumns(db, table.name);
    return table.columns.every((column) => present.includes(column));
  });
}

function setMeta(db, key, value) {
  db.prepare('INSERT OR REPLACE INTO ostrel_meta (key, value) VALUES (?, ?)').run(key, value);
}

// ---------------------------------------------------------------------------------------
// Paths and the marker

// An absolute, already normal path without NUL; a trailing separator is tolerated.
function checkedHomePath(value) {
  if (typeof value !== 'string' || value === '' || value.includes('\0')) return null;
  if (!path.isAbsolute(value)) return null;
  const trimmed = value.length > 1 ? value.replace(/\/+$/, '') : value;
  if (path.resolve(trimmed) !== trimmed) return null;
  return trimmed;
}

function lstatOrNull(target) {
  try {
    return fs.lstatSync(target);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw error;
  }
}

function isRealFolder(target) {
  const stat = lstatOrNull(target);
  return stat !== null && stat.isDirectory();
}

// A home inside a checkout (of this runtime's own sources, for example) would mix the
// user's memories with versioned files.
function insideRepository(folder) {
  for (let current = folder; ; current = path.dirname(current)) {
    if (lstatOrNull(path.join(current, '.git')) !== null) return true;
    if (path.dirname(current) === current) return false;
  }
}

// The terminal companion keeps its own homes under ~/.ostrel; a home made for Tesselin must
// not land among them. os.homedir() falls back to the account database when HOME is unset.
function reservedLocation(target) {
  let home;
  try {
    home = os.homedir();
  } catch {
    return false;
  }
  if (!home) return false;
  const reserved = path.join(home, '.ostrel');
  return target === reserved || target.startsWith(reserved + path.sep);
}

function newHomeId() {
  return randomBytes(12).toString('hex');
}

function writeMarker(home, homeId, createdAt) {
  const folder = path.join(home, MARKER_FOLDER);
  fs.mkdirSync(folder, { recursive: true });
  if (!isRealFolder(folder)) throw new Error(`${folder} is not a real folder`);
  const marker = { line: '0.3', homeId, createdAt };
  const target = path.join(folder, MARKER_FILE);
  const staging = `${target}.${process.pid}.tmp`;
  fs.writeFileSync(staging, `${JSON.stringify(marker, null, 2)}\n`, { flag: 'wx', mode: 0o644 });
  try {
    fs.renameSync(staging, target);
  } catch (error) {
    fs.rmSync(staging, { force: true });
    throw error;
  }
  return marker;
}

function hasMarker(home) {
  return lstatOrNull(path.join(home, MARKER_FOLDER, MARKER_FILE)) !== null;
}

function requestObject(params) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refuseHome('invalid_request', 'params.request must be an object.');
  }
  return request;
}

// ---------------------------------------------------------------------------------------
// Methods

const USER_NAME = /^[a-z0-9]+(-[a-z0-9]+)*$/;

async function createMarkedHome(params) {
  const request = requestObject(params);
  const home = checkedHomePath(request.homePath);
  if (home === null) throw refuseHome('invalid_home_path', 'The home path must be absolute.');
  const userName = request.userName;
  if (
    typeof userName !== 'string' ||
    Buffer.byteLength(userName) > 80 ||
    !USER_NAME.test(userName)
  ) {
    throw refuseHome('invalid_user_name', 'The user name is not a valid Ostrel name.');
  }
  if (lstatOrNull(home) !== null) throw refuseHome('home_exists', 'The home path already exists.');
  const parent = path.dirname(home);
  if (!isRealFolder(parent)) {
    throw refuseHome('invalid_home_path', 'The folder that holds the home must exist.');
  }
  if (reservedLocation(home)) {
    throw refuseHome('reserved_location', 'The terminal companion keeps its homes there.');
  }
  if (insideRepository(parent)) {
    throw refuseHome('inside_repository', 'The folder is inside a code repository.');
  }

  // mkdir is the claim on the path: of two creators racing for it, one gets EEXIST.
  try {
    fs.mkdirSync(home, { mode: 0o700 });
  } catch (error) {
    if (error.code === 'EEXIST') throw refuseHome('home_exists', 'The home path already exists.');
    throw refuseHome('invalid_home_path', `The home folder could not be made: ${error.code}`);
  }
  const homeId = newHomeId();
  const createdAt = new Date().toISOString();
  try {
    const db = await openDatabase(path.join(home, DATABASE_FILE));
    try {
      db.exec('PRAGMA journal_mode = WAL');
      db.exec('BEGIN IMMEDIATE');
      for (const table of TABLES) db.exec(table.sql);
      setMeta(db, 'schema_version', String(SCHEMA_VERSION));
      setMeta(db, 'home_id', homeId);
      setMeta(db, 'user_name', userName);
      setMeta(db, 'created_at', createdAt);
      db.exec('COMMIT');
    } finally {
      db.close();
    }
    writeMarker(home, homeId, createdAt);
  } catch (error) {
    process.stderr.write(`ostrel-host: seeding ${home} failed: ${error.message}\n`);
    fs.rmSync(home, { recursive: true, force: true });
    throw refuseHome('seed_failed', 'The new home could not be filled in.');
  }
  return { homePath: home, homeId, createdAt, dbPath: path.join(home, DATABASE_FILE) };
}

// The checks that inspection and adoption share: a folder that can be a home at all.
function candidateHome(params) {
  const request = requestObject(params);
  const home = checkedHomePath(request.homePath);
  if (home === null || !isRealFolder(home)) {
    throw refuseHome('invalid_home_path', 'The home must be an existing folder, not a link.');
  }
  if (insideRepository(home)) {
    throw refuseHome('inside_repository', 'The folder is inside a code repository.');
  }
  return { request, home };
}

// Adoption's checks; answers the open database and its changes.
async function openAdoptable(params) {
  const { request, home } = candidateHome(params);
  if (hasMarker(home)) throw refuseHome('already_marked', 'The home already carries a marker.');
  const dbPath = path.join(home, DATABASE_FILE);
  const stat = lstatOrNull(dbPath);
  if (stat === null) throw refuseHome('no_database', 'The folder holds no memory.db.');
  if (!stat.isFile()) throw refuseHome('not_adoptable', 'memory.db is not a regular file.');
  let db;
  try {
    db = await openDatabase(dbPath);
    return { request, home, dbPath, db, changes: pendingChanges(db) };
  } catch (error) {
    db?.close();
    if (error instanceof HostRefusal) throw error;
    throw refuseHome('not_adoptable', `memory.db could not be read: ${error.message}`);
  }
}

// What a folder holds, as the page's adoption preview reads it. Only a folder that cannot be
// a home at all (not an existing real folder, inside a repository) is refused; everything
// else is a report: already marked, no database, not ours, newer than this host, or the
// changes adoption would make (none when it is current).
async function inspectHomeForAdoption(params) {
  const { home } = candidateHome(params);
  const dbPath = path.join(home, DATABASE_FILE);
  if (hasMarker(home)) return { homePath: home, dbPath, marked: true };
  const report = (state, pending = [], coreVersion = null) => ({
    homePath: home,
    dbPath,
    marked: false,
    report: { state, pending, unknown: [], coreVersion },
    contents: null,
  });
  const stat = lstatOrNull(dbPath);
  if (stat === null) return report('missing');
  if (!stat.isFile()) return report('not_ostrel');
  let db;
  try {
    db = await openDatabase(dbPath);
    const version = (() => {
      try {
        return storedSchemaVersion(db);
      } catch {
        return null;
      }
    })();
    const coreVersion = version === null ? null : String(version);
    let changes;
    try {
      changes = pendingChanges(db);
    } catch (error) {
      if (!(error instanceof HostRefusal)) return report('not_ostrel');
      return version !== null && version > SCHEMA_VERSION
        ? report('ahead', [], coreVersion)
        : report('not_ostrel', [], coreVersion);
    }
    const names = changes.map((change) => change.name);
    return {
      ...report(names.length > 0 ? 'pending' : 'current', names, coreVersion),
      contents: {
        journeys: rowCount(db, 'journeys'),
        conversations: rowCount(db, 'conversations'),
        memories: rowCount(db, 'memories'),
        personas: rowCount(db, 'personas'),
      },
    };
  } catch {
    return report('not_ostrel');
  } finally {
    db?.close();
  }
}

// The rows of a table, 0 when the home has no such table.
function rowCount(db, table) {
  if (tableColumns(db, table).length === 0) return 0;
  return Number(db.prepare(`SELECT count(*) AS n FROM ${quotedName(table)}`).get().n);
}

// A copy taken with VACUUM INTO is a consistent snapshot even while another connection
// writes; it counts only once SQLite finds it intact.
// Two backups within one millisecond get different names: VACUUM INTO refuses an existing file.
async function backUp(db, home, refuse = refuseHome) {
  const folder = path.join(home, MARKER_FOLDER, 'backups');
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  let target = path.join(folder, `memory-${stamp}.db`);
  try {
    fs.mkdirSync(folder, { recursive: true });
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
    process.stderr.write(`ostrel-host: backup of ${home} failed: ${error.message}\n`);
    try {
      fs.rmSync(target, { force: true });
    } catch {
      // Nothing was written where the folder could not be made.
    }
    throw refuse('backup_failed', 'The home could not be copied before the change.');
  }
  return target;
}

async function adoptHome(params) {
  const { request, home, db, changes } = await openAdoptable(params);
  try {
    const expected = request.expectedPending;
    if (!Array.isArray(expected) || !expected.every((name) => typeof name === 'string')) {
      throw refuseHome('invalid_request', 'expectedPending must be a list of texts.');
    }
    const names = changes.map((change) => change.name);
    if (names.length === 0 && expected.length > 0) {
      throw refuseHome('nothing_pending', 'The home has no pending changes any more.');
    }
    const sorted = (list) => [...list].sort();
    if (JSON.stringify(sorted(names)) !== JSON.stringify(sorted(expected))) {
      throw refuseHome('pending_changed', 'The pending changes differ from the expected ones.');
    }
    const backup = changes.length > 0 ? await backUp(db, home) : null;
    const homeId = newHomeId();
    const createdAt = new Date().toISOString();
    if (changes.some((change) => change.name === 'enable_wal')) {
      db.exec('PRAGMA journal_mode = WAL');
    }
    db.exec('BEGIN IMMEDIATE');
    try {
      for (const change of changes) if (change.sql) db.exec(change.sql);
      setMeta(db, 'schema_version', String(SCHEMA_VERSION));
      setMeta(db, 'home_id', homeId);
      setMeta(db, 'adopted_at', createdAt);
      db.exec('COMMIT');
    } catch (error) {
      db.exec('ROLLBACK');
      throw error;
    }
    writeMarker(home, homeId, createdAt);
    return { homePath: home, homeId, createdAt, applied: names, backup };
  } finally {
    db.close();
  }
}

// Home-bound: Tesselin adds dbPath, the bound home's memory.db.
async function inspectMigrationState(params) {
  const dbPath = params.dbPath;
  if (typeof dbPath !== 'string' || !path.isAbsolute(dbPath) || dbPath.includes('\0')) {
    throw new HostRefusal('CoreCallRejectedError', 'invalid_request', 'dbPath must be absolute.');
  }
  const stat = lstatOrNull(dbPath);
  if (stat === null) return { state: 'missing' };
  if (!stat.isFile()) return { state: 'unreadable' };
  let db;
  try {
    db = await openDatabase(dbPath);
    db.prepare('SELECT count(*) FROM sqlite_master').get();
    if (isCurrent(db)) return { state: 'current' };
    const version = storedSchemaVersion(db);
    if (version === null) return { state: 'foreign' };
    return { state: version > SCHEMA_VERSION ? 'newer' : 'outdated', schemaVersion: version };
  } catch (error) {
    process.stderr.write(`ostrel-host: reading ${dbPath} failed: ${error.message}\n`);
    return { state: 'unreadable' };
  } finally {
    db?.close();
  }
}

// ---------------------------------------------------------------------------------------
// Personas
//
// The companion's characters live in the home's memory.db, in a table made the first time a
// persona is written: homes made before it existed stay current and read as having none.

const PERSONA_REFUSAL = 'PersonaCallRejectedError';
const refusePersona = (reason, message) => new HostRefusal(PERSONA_REFUSAL, reason, message);

const PERSONA_ID = /^[a-z0-9]+(-[a-z0-9]+)*$/;
const PERSONA_ID_MAX = 80;
const PERSONA_NAME_MAX = 80;
const PERSONA_DESCRIPTION_MAX = 2000;
const ROUTING_KEYWORDS_MAX = 200;
const ROUTING_KEYWORD_MAX = 80;
const PERSONA_COLUMNS = [
  'id',
  'name',
  'description',
  'prompt',
  'routing_keywords',
  'inherits',
  'created_at',
  'updated_at',
];
const PERSONA_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS personas (id TEXT PRIMARY KEY, name TEXT, description TEXT, ' +
  "prompt TEXT NOT NULL, routing_keywords TEXT NOT NULL DEFAULT '[]', inherits TEXT, " +
  'created_at TEXT NOT NULL, updated_at TEXT NOT NULL)';

// What a deletion leaves, takes with it and clears: each counted in a table of the home when
// that table is there and has a "persona" column, and as zero otherwise.
const KEPT_WITH_HOME = ['conversations', 'memories', 'runtime_sessions'];
const DELETED_WITH_PERSONA = {
  descriptors: 'persona_descriptors',
  identity_integrations: 'persona_identity_integrations',
  extension_bindings: 'persona_extension_bindings',
};
const STICKY_PERSONA_KEY = 'sticky_persona';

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

async function withHomeDatabase(params, body) {
  const { db, home } = await openHomeDatabase(params);
  try {
    return await body(db, home);
  } finally {
    db.close();
  }
}

// Runs `body` in a write transaction: rolled back when it throws.
function inTransaction(db, body) {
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

// True when the personas table is there; a table of that name with another shape is not one
// this host can read or write.
function hasPersonaTable(db, { create }) {
  let present = tableColumns(db, 'personas');
  if (present.length === 0) {
    if (!create) return false;
    db.exec(PERSONA_TABLE_SQL);
    present = tableColumns(db, 'personas');
  }
  if (!PERSONA_COLUMNS.every((column) => present.includes(column))) {
    throw new HostRefusal(
      'CoreCallRejectedError',
      'database_not_current',
      "The database's personas table has another shape.",
    );
  }
  return true;
}

function personaRequest(params) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refusePersona('invalid_request', 'params.request must be an object.');
  }
  return request;
}

function checkedPersonaId(value) {
  if (typeof value !== 'string' || value.length > PERSONA_ID_MAX || !PERSONA_ID.test(value)) {
    throw refusePersona(
      'invalid_persona_id',
      'A persona id is lowercase letters, digits and single hyphens, at most 80 characters.',
    );
  }
  return value;
}

function onlyKeys(request, allowed) {
  const extra = Object.keys(request).filter((key) => !allowed.includes(key));
  if (extra.length > 0) {
    throw refusePersona('invalid_request', `Unknown request members: ${extra.join(', ')}.`);
  }
}

const characterCount = (text) => [...text].length;
// C0 and C1 controls, line breaks and tabs among them.
const hasControl = (text) => /[\u0000-\u001f\u007f-\u009f]/u.test(text);
// Line and paragraph separators end a line too.
const isOneLine = (text) => !hasControl(text) && !/[\u2028\u2029]/u.test(text);

// A one-line text of 1 to `max` characters once trimmed; null when it breaks the rule.
function lineText(value, max) {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text === '' || characterCount(text) > max || !isOneLine(text)) return null;
  return text;
}

function checkedName(value) {
  const name = lineText(value, PERSONA_NAME_MAX);
  if (name === null) {
    throw refusePersona('invalid_name', 'A persona name is 1 to 80 characters on one line.');
  }
  return name;
}

function checkedPrompt(value) {
  if (typeof value !== 'string' || value.trim() === '') {
    throw refusePersona('invalid_prompt', 'A persona prompt cannot be empty.');
  }
  return value;
}

// Null or an empty text removes the description.
function checkedDescription(value) {
  if (value === null || value === '') return null;
  if (typeof value !== 'string' || characterCount(value) > PERSONA_DESCRIPTION_MAX) {
    throw refusePersona('invalid_description', 'A description is 1 to 2,000 characters.');
  }
  return value;
}

// Null removes every keyword.
function checkedRoutingKeywords(value) {
  if (value === null) return [];
  const refusal = () =>
    refusePersona(
      'invalid_routing_keywords',
      'Routing keywords are at most 200, each 1 to 80 characters on one line.',
    );
  if (!Array.isArray(value) || value.length > ROUTING_KEYWORDS_MAX) throw refusal();
  return value.map((keyword) => {
    const text = lineText(keyword, ROUTING_KEYWORD_MAX);
    if (text === null) throw refusal();
    return text;
  });
}

// The stored keywords, or null when the column holds something this host did not write.
function storedKeywords(text) {
  try {
    const keywords = JSON.parse(text);
    if (Array.isArray(keywords) && keywords.every((keyword) => typeof keyword === 'string')) {
      return keywords;
    }
  } catch {
    // unreadable: answered as null below
  }
  return null;
}

const textOrNull = (value) => (typeof value === 'string' ? value : null);

// A persona's name, description and keywords are its details; a row whose details cannot be
// read still has a prompt that can be read and replaced.
function personaObject(row) {
  const routingKeywords = storedKeywords(row.routing_keywords);
  const detailsReadable =
    routingKeywords !== null &&
    (row.name === null || typeof row.name === 'string') &&
    (row.description === null || typeof row.description === 'string');
  return {
    id: row.id,
    name: textOrNull(row.name),
    description: textOrNull(row.description),
    prompt: String(row.prompt),
    routingKeywords,
    inherits: textOrNull(row.inherits),
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    detailsReadable,
  };
}

function personaRow(db, id) {
  return db.prepare('SELECT * FROM personas WHERE id = ?').get(id);
}

// The change token: the time of the change and a random tail, so two changes within one
// millisecond still differ, and never the token it replaces.
function newUpdatedAt(previous) {
  for (;;) {
    const token = `${new Date().toISOString()}#${randomBytes(6).toString('hex')}`;
    if (token !== previous) return token;
  }
}

async function listPersonas(params) {
  return withHomeDatabase(params, (db) => {
    if (!hasPersonaTable(db, { create: false })) return [];
    return db
      .prepare('SELECT id, name, description FROM personas ORDER BY id')
      .all()
      .map((row) => ({
        id: row.id,
        name: textOrNull(row.name),
        description: textOrNull(row.description),
      }));
  });
}

async function readPersona(params) {
  const request = personaRequest(params);
  const id = checkedPersonaId(request.persona);
  return withHomeDatabase(params, (db) => {
    const row = hasPersonaTable(db, { create: false }) ? personaRow(db, id) : undefined;
    if (row === undefined) throw refusePersona('unknown_persona', 'No persona has this id.');
    return personaObject(row);
  });
}

async function createPersona(params) {
  const request = personaRequest(params);
  onlyKeys(request, ['persona', 'name', 'prompt', 'description', 'routingKeywords']);
  const id = checkedPersonaId(request.persona);
  const name = checkedName(request.name);
  const prompt = checkedPrompt(request.prompt);
  const description = checkedDescription(request.description ?? null);
  const routingKeywords = checkedRoutingKeywords(request.routingKeywords ?? null);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      hasPersonaTable(db, { create: true });
      if (personaRow(db, id) !== undefined) {
        throw refusePersona('persona_exists', 'A persona with this id exists.');
      }
      const now = new Date().toISOString();
      db.prepare(
        'INSERT INTO personas (id, name, description, prompt, routing_keywords, inherits, ' +
          'created_at, updated_at) VALUES (?, ?, ?, ?, ?, NULL, ?, ?)',
      ).run(id, name, description, prompt, JSON.stringify(routingKeywords), now, newUpdatedAt());
      return personaObject(personaRow(db, id));
    }),
  );
}

const PERSONA_CHANGES = ['name', 'prompt', 'description', 'routingKeywords'];

async function updatePersona(params) {
  const request = personaRequest(params);
  onlyKeys(request, ['persona', 'expectedUpdatedAt', ...PERSONA_CHANGES]);
  const id = checkedPersonaId(request.persona);
  const expected = request.expectedUpdatedAt;
  if (typeof expected !== 'string' || expected === '') {
    throw refusePersona('invalid_request', 'expectedUpdatedAt must be a non-empty text.');
  }
  if (!PERSONA_CHANGES.some((key) => Object.hasOwn(request, key))) {
    throw refusePersona('invalid_request', 'The request changes nothing.');
  }
  // Checked before the row is read, so a bad value is refused the same way for every persona.
  const changes = {};
  if (Object.hasOwn(request, 'name')) {
    changes.name = request.name === null ? null : checkedName(request.name);
  }
  if (Object.hasOwn(request, 'prompt')) changes.prompt = checkedPrompt(request.prompt);
  if (Object.hasOwn(request, 'description')) {
    changes.description = checkedDescription(request.description);
  }
  if (Object.hasOwn(request, 'routingKeywords')) {
    changes.routing_keywords = JSON.stringify(checkedRoutingKeywords(request.routingKeywords));
  }
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = hasPersonaTable(db, { create: false }) ? personaRow(db, id) : undefined;
      if (row === undefined) throw refusePersona('unknown_persona', 'No persona has this id.');
      if (row.updated_at !== expected) {
        throw refusePersona('persona_changed', 'The persona changed since it was read.');
      }
      const touchesDetails = Object.keys(changes).some((column) => column !== 'prompt');
      if (touchesDetails && !personaObject(row).detailsReadable) {
        throw refusePersona('metadata_unreadable', "The persona's details cannot be read.");
      }
      const columns = Object.keys(changes);
      const assignments = [...columns.map((column) => `${column} = ?`), 'updated_at = ?'];
      db.prepare(`UPDATE personas SET ${assignments.join(', ')} WHERE id = ?`).run(
        ...columns.map((column) => changes[column]),
        newUpdatedAt(row.updated_at),
        id,
      );
      return personaObject(personaRow(db, id));
    }),
  );
}

// Rows of `table` that belong to the persona; zero when the table or its column is not there.
function countFor(db, table, id) {
  if (!tableColumns(db, table).includes('persona')) return 0;
  return Number(db.prepare(`SELECT count(*) AS n FROM ${quotedName(table)} WHERE persona = ?`).get(id).n);
}

function journeysDefaultingTo(db, id) {
  const columns = tableColumns(db, 'journeys');
  if (!columns.includes('id') || !columns.includes('default_persona')) return [];
  return db
    .prepare('SELECT id FROM journeys WHERE default_persona = ? ORDER BY id')
    .all(id)
    .map((row) => String(row.id));
}

function isStickyDefault(db, id) {
  if (tableColumns(db, 'ostrel_meta').length === 0) return false;
  const row = db.prepare('SELECT value FROM ostrel_meta WHERE key = ?').get(STICKY_PERSONA_KEY);
  return row !== undefined && row.value === id;
}

// Object keys in ascending order at every level, so equal previews give equal digests.
function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const members = Object.keys(value)
      .sort()
      .map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`);
    return `{${members.join(',')}}`;
  }
  return JSON.stringify(value);
}

// What a deletion of the persona would touch, with its digest. Refuses an unknown persona.
function deletionPreview(db, id) {
  const row = hasPersonaTable(db, { create: false }) ? personaRow(db, id) : undefined;
  if (row === undefined) throw refusePersona('unknown_persona', 'No persona has this id.');
  const heirs = db
    .prepare('SELECT id FROM personas WHERE inherits = ? ORDER BY id')
    .all(id)
    .map((heir) => heir.id);
  const kept = Object.fromEntries(KEPT_WITH_HOME.map((table) => [table, countFor(db, table, id)]));
  const deleted = Object.fromEntries(
    Object.entries(DELETED_WITH_PERSONA).map(([key, table]) => [key, countFor(db, table, id)]),
  );
  const cleared = {
    journey_defaults: journeysDefaultingTo(db, id),
    sticky_default: isStickyDefault(db, id),
  };
  const preview = { persona: id, heirs, kept, deleted, cleared };
  const digest = createHash('sha256').update(canonicalJson(preview)).digest('hex');
  return { ...preview, digest };
}

async function previewPersonaDeletion(params) {
  const request = personaRequest(params);
  const id = checkedPersonaId(request.persona);
  return withHomeDatabase(params, (db) => deletionPreview(db, id));
}

async function deletePersona(params) {
  const request = personaRequest(params);
  const id = checkedPersonaId(request.persona);
  const expected = request.expectedDigest;
  if (typeof expected !== 'string' || expected === '') {
    throw refusePersona('invalid_request', 'expectedDigest must be a non-empty text.');
  }
  // Tesselin forwards the digest in the case it was given.
  const confirm = (preview) => {
    if (preview.heirs.length > 0) {
      throw refusePersona('persona_has_heirs', `Inherited by ${preview.heirs.join(', ')}.`);
    }
    if (preview.digest !== expected.toLowerCase()) {
      throw refusePersona('persona_changed', 'What the persona holds changed since the preview.');
    }
  };
  return withHomeDatabase(params, async (db, home) => {
    confirm(deletionPreview(db, id));
    // VACUUM INTO cannot run inside a transaction, so the preview is confirmed once more
    // inside the one that deletes, in case another connection wrote in between.
    const backup = await backUp(db, home, refusePersona);
    const done = inTransaction(db, () => {
      const preview = deletionPreview(db, id);
      confirm(preview);
      for (const table of Object.values(DELETED_WITH_PERSONA)) {
        if (tableColumns(db, table).includes('persona')) {
          db.prepare(`DELETE FROM ${quotedName(table)} WHERE persona = ?`).run(id);
        }
      }
      if (preview.cleared.journey_defaults.length > 0) {
        db.prepare('UPDATE journeys SET default_persona = NULL WHERE default_persona = ?').run(id);
      }
      if (preview.cleared.sticky_default) {
        db.prepare('DELETE FROM ostrel_meta WHERE key = ?').run(STICKY_PERSONA_KEY);
      }
      db.prepare('DELETE FROM personas WHERE id = ?').run(id);
      return preview;
    });
    return { persona: id, backup: { path: backup }, deleted: done.deleted, cleared: done.cleared };
  });
}

// --- learning ---
//
// Learning turns the user's own words in the home's conversations into memories. It is
// deliberately plain: each message of role "user" not learned yet becomes one memory row. What
// was looked at is kept in a table of its own, so a later pass takes only what is new, and a
// pass is one transaction, so a host that dies half-way leaves nothing half-learned.
// The key only says the user allows a model to be used; it is never written anywhere.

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

function notLearnedMessages(db, conversationInterface) {
  return db
    .prepare(
      'SELECT m.id, m.conversation_id, m.role, m.content, m.created_at FROM messages m ' +
        `JOIN conversations c ON c.id = m.conversation_id WHERE ${interfaceClause(db)} ` +
        'AND NOT EXISTS (SELECT 1 FROM learned_messages l WHERE l.message_id = m.id ' +
        'AND l.conversation_id = m.conversation_id AND l.created_at = m.created_at) ' +
        'ORDER BY m.id',
    )
    .all(conversationInterface);
}

async function learnFromConversations(params) {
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
      const remember = db.prepare(
        'INSERT OR REPLACE INTO learned_messages (message_id, conversation_id, created_at, ' +
          'interface, outcome, memory_id, learned_at) VALUES (?, ?, ?, ?, ?, ?, ?)',
      );
      const addMemory = db.prepare('INSERT INTO memories (content, created_at) VALUES (?, ?)');
      const report = { pieces: 0, memories: 0, failed: 0, skipped: 0, waiting: 0 };
      for (const message of notLearnedMessages(db, conversationInterface)) {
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
        if (message.role !== 'user') {
          // Only the user's own words are learned; the companion's answers are passed over.
          keep('skipped', null);
          report.skipped += 1;
        } else if (report.pieces >= limit) {
          report.waiting += 1;
        } else if (typeof message.content !== 'string' || message.content.trim() === '') {
          keep('failed', null);
          report.pieces += 1;
          report.failed += 1;
        } else {
          const memory = addMemory.run(message.content.trim(), now);
          keep('learned', Number(memory.lastInsertRowid));
          report.pieces += 1;
          report.memories += 1;
        }
      }
      return report;
    });
  });
}

// --- context delivery ---
//
// The companion's context for one Pi turn, built plainly from the home: the Journey's persona,
// the newest memories and the newest messages of the Journey's conversations. A session's
// first delivery is "full"; later ones carry only what is new since its last delivery
// ("delta"), or "nothing". What each session was given is kept in a table of its own, so a
// restarted host goes on where it was; forgetting a session makes its next delivery full.
// The key only says the user allows a model to be used; it is never written anywhere.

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

async function deliverOstrelContext(params) {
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

async function forgetOstrelContext(params) {
  const { sessionId } = contextRequest(params, ['sessionId']);
  return withHomeDatabase(params, (db) => {
    if (tableColumns(db, 'ostrel_context_sessions').length === 0) return { forgotten: false };
    const done = db
      .prepare('DELETE FROM ostrel_context_sessions WHERE session_id = ?')
      .run(sessionId);
    return { forgotten: Number(done.changes) > 0 };
  });
}

// --- conversations and journeys ---
//
// The companion's own conversations and the home's Journeys, both in memory.db. The tables this
// section needs beyond the home's schema (journeys, conversation_sessions, the conversations'
// interface column) are made on first use, so homes made before them stay current.

const CONVERSATION_REFUSAL = 'ConversationCallRejectedError';
const refuseConversation = (reason, message) =>
  new HostRefusal(CONVERSATION_REFUSAL, reason, message);
const JOURNEY_REFUSAL = 'JourneyCallRejectedError';
const refuseJourney = (reason, message) => new HostRefusal(JOURNEY_REFUSAL, reason, message);

// What Tesselin accepts as a companion conversation id; the ids minted here are far stricter.
const CONVERSATION_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{7,255}$/;
// A Journey named in a request: Tesselin's own Journey id rule, bounded.
const JOURNEY_REFERENCE = /^[A-Za-z0-9_-]{1,128}$/;
// The ids minted here: lowercase letters, digits and single hyphens, 2 to 78 characters.
const JOURNEY_ID = /^[a-z0-9]+(-[a-z0-9]+)*$/;
const JOURNEY_ID_MIN = 2;
const JOURNEY_ID_MAX = 78;
const JOURNEY_SLUG_MAX = 64;
const JOURNEY_NAME_MAX = 120;
const JOURNEY_DESCRIPTION_MIN = 20;
const JOURNEY_DESCRIPTION_MAX = 4000;
const JOURNEY_STATUSES = ['active', 'paused', 'completed', 'planned'];
const CONVERSATION_TITLE_MAX = 160;
const CONVERSATION_SESSION_MAX = 1024;
const CONVERSATION_INTERFACES = ['tesselin', 'tesselin_harness'];
// Records a Journey deletion refuses to take with it, when their table has a journey_id column.
const PROTECTED_JOURNEY_TABLES = ['runtime_sessions', 'memories'];
// Tables of extensions are named with this prefix; a row of one pointing at a Journey keeps it.
const EXTENSION_TABLE_PREFIX = 'ext_';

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
const CONVERSATION_SESSION_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS conversation_sessions (session_id TEXT PRIMARY KEY, ' +
  'conversation_id TEXT NOT NULL, created_at TEXT NOT NULL)';

function objectRequest(params, refuse) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refuse('invalid_request', 'params.request must be an object.');
  }
  return request;
}

function allowOnly(request, allowed, refuse) {
  const extra = Object.keys(request).filter((key) => !allowed.includes(key));
  if (extra.length > 0) {
    throw refuse('invalid_request', `Unknown request members: ${extra.join(', ')}.`);
  }
}

function checkedConversationId(value) {
  if (typeof value !== 'string' || !CONVERSATION_ID.test(value)) {
    throw refuseConversation('invalid_request', 'The conversation id is not one Tesselin names.');
  }
  return value;
}

function checkedJourneyReference(value, refuse) {
  if (typeof value !== 'string' || !JOURNEY_REFERENCE.test(value)) {
    throw refuse('invalid_request', 'The Journey id is not one Tesselin names.');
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

function journeyRow(db, id) {
  return hasJourneyTable(db, { create: false })
    ? db.prepare('SELECT * FROM journeys WHERE id = ?').get(id)
    : undefined;
}

function conversationRow(db, id) {
  return db
    .prepare('SELECT id, journey_id, title, started_at FROM conversations WHERE id = ?')
    .get(id);
}

function messageCount(db, conversationId) {
  const row = db
    .prepare('SELECT count(*) AS n FROM messages WHERE conversation_id = ?')
    .get(conversationId);
  return Number(row.n);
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

function backupRecord(file) {
  return { path: file, sha256: fileSha256(file), sizeBytes: fs.statSync(file).size };
}

function newConversationId() {
  return `conversation-${randomBytes(12).toString('hex')}`;
}

async function listJourneyConversations(params) {
  const request = objectRequest(params, refuseConversation);
  const journeyId = checkedJourneyReference(request.journeyId, refuseConversation);
  const limit = request.limit;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > 100) {
    throw refuseConversation('invalid_request', 'The limit must be 1 to 100.');
  }
  return withHomeDatabase(params, (db) => {
    const withPersona = tableColumns(db, 'conversations').includes('persona');
    const rows = db
      .prepare(
        `SELECT id, title, started_at${withPersona ? ', persona' : ''} FROM conversations ` +
          'WHERE journey_id = ? ORDER BY started_at DESC, id LIMIT ?',
      )
      .all(journeyId, limit);
    return rows.map((row) => {
      const entry = { conversationId: String(row.id), messageCount: messageCount(db, row.id) };
      if (typeof row.title === 'string') entry.title = row.title;
      if (row.started_at !== null) entry.startedAt = row.started_at;
      if (typeof row.persona === 'string' && row.persona !== '') entry.persona = row.persona;
      return entry;
    });
  });
}

async function inspectConversation(params) {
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

async function renameConversation(params) {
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

async function rebindConversationJourney(params) {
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
async function ensureConversation(params) {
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

function deleteConversationRows(db, conversationId) {
  db.prepare('DELETE FROM messages WHERE conversation_id = ?').run(conversationId);
  if (tableColumns(db, 'conversation_sessions').length > 0) {
    db.prepare('DELETE FROM conversation_sessions WHERE conversation_id = ?').run(conversationId);
  }
  db.prepare('DELETE FROM conversations WHERE id = ?').run(conversationId);
}

async function deleteConversation(params) {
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

async function addJourney(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(
    request,
    ['name', 'parentId', 'description', 'projectPath', 'status', 'slug'],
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
      const now = new Date().toISOString();
      db.prepare(
        'INSERT INTO journeys (id, name, description, parent_id, position, status, ' +
          'project_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
      ).run(
        id,
        name,
        description,
        parentId,
        childIds(db, parentId).length,
        status,
        projectPath,
        now,
        newUpdatedAt(),
      );
      return journeyObject(journeyRow(db, id));
    }),
  );
}

const JOURNEY_CHANGES = ['name', 'description', 'status'];

async function updateJourney(params) {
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
      return journeyObject(journeyRow(db, id));
    }),
  );
}

async function moveJourney(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId', 'parentId', 'position', 'expectedUpdatedAt'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = existingJourney(db, id);
      checkExpected(row, request.expectedUpdatedAt);
      const parentId = parentJourney(db, request.parentId);
      for (let at = parentId; at !== null; at = journeyRow(db, at).parent_id) {
        if (at === id) {
          throw refuseJourney('invalid_parent', 'A Journey cannot move below itself.');
        }
      }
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
      return journeyObject(journeyRow(db, id));
    }),
  );
}

async function setJourneyProjectPath(params) {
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
      return journeyObject(journeyRow(db, id));
    }),
  );
}

function rowsPointingAt(db, table, id) {
  if (!tableColumns(db, table).includes('journey_id')) return 0;
  return Number(db.prepare(`SELECT count(*) AS n FROM ${quotedName(table)} WHERE journey_id = ?`).get(id).n);
}

function extensionTables(db) {
  return db
    .prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
    .all()
    .map((row) => String(row.name))
    .filter((name) => name.startsWith(EXTENSION_TABLE_PREFIX));
}

// What deleting the Journey would take and what stops it, with a digest over all of it.
function journeyDeletionPreview(db, id) {
  const row = existingJourney(db, id);
  const conversations = db
    .prepare('SELECT id FROM conversations WHERE journey_id = ? ORDER BY id')
    .all(id)
    .map((conversation) => String(conversation.id));
  const messages = conversations.reduce(
    (sum, conversation) => sum + messageCount(db, conversation),
    0,
  );
  const protectedRecords = Object.fromEntries(
    PROTECTED_JOURNEY_TABLES.map((table) => [table, rowsPointingAt(db, table, id)]),
  );
  const preview = {
    journeyId: id,
    name: row.name,
    updatedAt: row.updated_at,
    children: childIds(db, id),
    deleted: { conversations: conversations.length, messages },
    protected: protectedRecords,
    extensionRows: extensionTables(db).filter((table) => rowsPointingAt(db, table, id) > 0),
  };
  const digest = createHash('sha256').update(canonicalJson(preview)).digest('hex');
  return { ...preview, digest };
}

async function previewJourneyDeletion(params) {
  const request = objectRequest(params, refuseJourney);
  allowOnly(request, ['journeyId'], refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) => journeyDeletionPreview(db, id));
}

function confirmJourneyDeletion(preview, expected) {
  if (preview.children.length > 0) {
    throw refuseJourney(`journey_has_children:${preview.children.join(',')}`, 'It has children.');
  }
  if (preview.extensionRows.length > 0) {
    const table = preview.extensionRows[0];
    throw refuseJourney(`extension_rows_held:${table}`, 'An extension holds it.');
  }
  const held = Object.keys(preview.protected).filter((table) => preview.protected[table] > 0);
  if (held.length > 0) {
    throw refuseJourney(`journey_not_empty:${held.join(',')}`, 'Protected records remain.');
  }
  if (preview.digest !== expected.toLowerCase()) {
    throw refuseJourney('journey_changed', 'The Journey changed since the preview.');
  }
}

async function deleteJourneyWithRecords(params) {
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
      const conversations = db.prepare('SELECT id FROM conversations WHERE journey_id = ?').all(id);
      for (const conversation of conversations) deleteConversationRows(db, conversation.id);
      const parentId = journeyRow(db, id).parent_id;
      db.prepare('DELETE FROM journeys WHERE id = ?').run(id);
      renumber(db, childIds(db, parentId));
      return preview;
    });
    return { journeyId: id, backup, deleted: done.deleted };
  });
}

async function readJourney(params) {
  const request = objectRequest(params, refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) => journeyObject(existingJourney(db, id)));
}

async function listJourneys(params) {
  return withHomeDatabase(params, (db) => {
    if (!hasJourneyTable(db, { create: false })) return [];
    return db
      .prepare('SELECT * FROM journeys ORDER BY parent_id IS NOT NULL, parent_id, position, id')
      .all()
      .map(journeyObject);
  });
}

// The home's memories keep no Journey unless their table has a journey_id column.
async function listJourneyMemories(params) {
  const request = objectRequest(params, refuseJourney);
  const id = checkedJourneyReference(request.journeyId, refuseJourney);
  return withHomeDatabase(params, (db) => {
    existingJourney(db, id);
    if (!tableColumns(db, 'memories').includes('journey_id')) return [];
    return db
      .prepare('SELECT id, content, created_at FROM memories WHERE journey_id = ? ORDER BY id')
      .all(id)
      .map((row) => ({ id: Number(row.id), content: row.content, createdAt: row.created_at }));
  });
}

const METHODS = {
  createMarkedHome,
  inspectHomeForAdoption,
  adoptHome,
  inspectMigrationState,
  listPersonas,
  readPersona,
  createPersona,
  updatePersona,
  previewPersonaDeletion,
  deletePersona,
  learnFromConversations,
  deliverOstrelContext,
  forgetOstrelContext,
  listJourneyConversations,
  inspectConversation,
  renameConversation,
  rebindConversationJourney,
  ensureConversation,
  deleteConversation,
  addJourney,
  updateJourney,
  moveJourney,
  deleteJourneyWithRecords,
  setJourneyProjectPath,
  previewJourneyDeletion,
  readJourney,
  listJourneys,
  listJourneyMemories,
};

// ---------------------------------------------------------------------------------------
// The protocol

const modes = readTestModes();

function writeLine(text) {
  process.stdout.write(`${text}\n`);
}

function readyLine() {
  if (modes.has('protocol-2')) {
    return '{"type":"ready","hostProtocol":2,"desktopApiVersion":1,"methods":[]}';
  }
  if (modes.has('protocol-float')) {
    return '{"type":"ready","hostProtocol":1.0,"desktopApiVersion":1,"methods":[]}';
  }
  if (modes.has('api-float')) {
    return '{"type":"ready","hostProtocol":1,"desktopApiVersion":1.0,"methods":[]}';
  }
  if (modes.has('no-api-version')) return '{"type":"ready","hostProtocol":1,"methods":[]}';
  if (modes.has('no-methods')) return '{"type":"ready","hostProtocol":1,"desktopApiVersion":1}';
  return JSON.stringify({
    type: 'ready',
    hostProtocol: HOST_PROTOCOL,
    desktopApiVersion: DESKTOP_API_VERSION,
    methods: Object.keys(METHODS),
  });
}

// The id as the client wrote it: ids are unsigned 64-bit and JSON numbers lose precision
// past 2^53, so the digits are kept as text. The client writes "id" first, compactly.
function idToken(line, parsed) {
  const match = /^\s*\{\s*"id"\s*:\s*(0|[1-9][0-9]*)\s*[,}]/.exec(line);
  if (match) return match[1];
  if (Number.isSafeInteger(parsed?.id) && parsed.id >= 0) return String(parsed.id);
  return null;
}

function refusalLine(id, refusal) {
  const error = { name: refusal.refusalName, reason: refusal.reason, message: refusal.message };
  return `{"id":${id},"ok":false,"error":${JSON.stringify(error)}}`;
}

async function answer(line) {
  let parsed;
  try {
    parsed = JSON.parse(line);
  } catch {
    parsed = undefined;
  }
  const isObject = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed);
  const id = isObject ? idToken(line, parsed) : null;
  if (id === null) {
    return {
      id: 'null',
      text: refusalLine(
        'null',
        new HostRefusal('HostRequestError', 'malformed_request', 'A request line must be a ' +
          'JSON object with a non-negative integer id.'),
      ),
    };
  }
  const { method, params } = parsed;
  const paramsOk = params !== null && typeof params === 'object' && !Array.isArray(params);
  if (typeof method !== 'string' || !paramsOk) {
    const refusal = new HostRefusal(
      'HostRequestError',
      'invalid_request',
      'A request needs a method name and params as an object.',
    );
    return { id, text: refusalLine(id, refusal) };
  }
  if (modes.has('stderr-secret')) {
    process.stderr.write(`ostrel-host: ${method} with key ${String(params.apiKey)}\n`);
  }
  if (modes.has('exit-on-request')) {
    process.stderr.write('ostrel-host: leaving without an answer\n');
    process.exit(4);
  }
  if (modes.has('echo')) {
    return { id, text: `{"id":${id},"ok":true,"result":${JSON.stringify({ method, params })}}` };
  }
  const handler = Object.hasOwn(METHODS, method) ? METHODS[method] : undefined;
  if (handler === undefined) {
    const refusal = new HostRefusal(
      'CoreCallMissingError',
      'unknown_method',
      `This host has no method ${JSON.stringify(method)}.`,
    );
    return { id, text: refusalLine(id, refusal) };
  }
  try {
    const result = await handler(params);
    return { id, text: `{"id":${id},"ok":true,"result":${JSON.stringify(result ?? null)}}` };
  } catch (error) {
    if (error instanceof HostRefusal) return { id, text: refusalLine(id, error) };
    process.stderr.write(`ostrel-host: ${method} failed: ${error?.stack ?? error}\n`);
    const refusal = new HostRefusal('HostInternalError', 'internal_error', String(error?.message));
    return { id, text: refusalLine(id, refusal) };
  }
}

// The reply as a test mode bends it; without a mode it is the answer unchanged.
function bentReply(id, text) {
  if (modes.has('no-result')) return `{"id":${id},"ok":true}`;
  if (modes.has('error-without-fields')) return `{"id":${id},"ok":false}`;
  if (modes.has('ok-string')) return `{"id":${id},"ok":"yes","result":null}`;
  if (modes.has('id-string')) return `{"id":"${id}","ok":true,"result":null}`;
  if (modes.has('not-json')) return 'this reply is not JSON';
  if (modes.has('wrong-id') && id !== 'null') {
    return `{"id":${BigInt(id) + 1n},"ok":true,"result":null}`;
  }
  if (modes.has('big-reply')) {
    const size = modes.get('big-reply');
    const head = `{"id":${id},"ok":true,"result":"`;
    const tail = '"}';
    return head + 'x'.repeat(Math.max(0, size - head.length - tail.length)) + tail;
  }
  return text;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function main() {
  process.stdout.on('error', (error) => {
    // The client is gone; there is nobody left to answer.
    process.stderr.write(`ostrel-host: standard output failed: ${error.code}\n`);
    process.exit(1);
  });
  if (modes.has('exit-at-once')) {
    process.stderr.write('boom\n');
    process.exit(3);
  }
  if (modes.has('log-before-ready')) {
    process.stderr.write('ostrel-host: starting\n');
    writeLine('starting the Ostrel host');
  }
  const delay = modes.get('delay') ?? 0;
  if (!modes.has('no-handshake')) writeLine(readyLine());

  // One request at a time: the next line is not read until this one's reply is written.
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const raw of lines) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line.trim() === '') continue;
    const { id, text } = await answer(line);
    if (delay > 0) await sleep(delay);
    const reply = bentReply(id, text);
    writeLine(reply);
    if (modes.has('two-replies')) writeLine(reply);
  }
}

await main();

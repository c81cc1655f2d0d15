// Homes: creation, inspection and adoption of a folder, its marker and its migration state.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  DATABASE_FILE,
  MARKER_FILE,
  MARKER_FOLDER,
  SCHEMA_VERSION,
  TABLES,
  backUp,
  isCurrent,
  openDatabase,
  rowCount,
  setMeta,
  storedSchemaVersion,
  tableColumns,
} from './database.mjs';
import { seedFirstJourney } from './journeys.mjs';
import {
  HostRefusal,
  isAbsentOrRealFolder,
  isRealFolder,
  lstatOrNull,
  ownFolder,
  syncFolder,
} from './shared.mjs';

const HOME_REFUSAL = 'HomeCallRejectedError';
export const refuseHome = (reason, message) => new HostRefusal(HOME_REFUSAL, reason, message);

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

// An absolute, already normal path without NUL; a trailing separator is tolerated.
function checkedHomePath(value) {
  if (typeof value !== 'string' || value === '' || value.includes('\0')) return null;
  if (!path.isAbsolute(value)) return null;
  const trimmed = value.length > 1 ? value.replace(/\/+$/, '') : value;
  if (path.resolve(trimmed) !== trimmed) return null;
  return trimmed;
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
  const folder = ownFolder(home, MARKER_FOLDER);
  const marker = { line: '0.3', homeId, createdAt };
  const target = path.join(folder, MARKER_FILE);
  const staging = `${target}.${process.pid}.tmp`;
  // The marker is what makes the home one Tesselin binds: synced before it takes its name,
  // and its name synced, before the home is answered.
  const fd = fs.openSync(staging, 'wx', 0o644);
  try {
    try {
      fs.writeFileSync(fd, `${JSON.stringify(marker, null, 2)}\n`);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(staging, target);
  } catch (error) {
    fs.rmSync(staging, { force: true });
    throw error;
  }
  syncFolder(folder);
  return marker;
}

// What a marker's homeId may be, as Tesselin reads it.
const MARKER_HOME_ID = /^[A-Za-z0-9][A-Za-z0-9-]{7,63}$/;
const MARKER_MAX_BYTES = 4096;

function storedMeta(db, key) {
  if (tableColumns(db, 'ostrel_meta').length === 0) return null;
  const row = db.prepare('SELECT value FROM ostrel_meta WHERE key = ?').get(key);
  return typeof row?.value === 'string' ? row.value : null;
}

// The homeId of the marker in `folder`, or null when there is no readable one.
function markerHomeId(folder) {
  const file = path.join(folder, MARKER_FOLDER, MARKER_FILE);
  try {
    const stat = lstatOrNull(file);
    if (stat === null || !stat.isFile() || stat.size > MARKER_MAX_BYTES) return null;
    const marker = JSON.parse(fs.readFileSync(file, 'utf8'));
    return typeof marker?.homeId === 'string' ? marker.homeId : null;
  } catch {
    return null;
  }
}

// The home id an adopted database keeps: Tesselin keys the home's own data by it, so a home
// that only lost its marker (or moved) must come back under it. A copy of a home that is
// still marked with the id elsewhere gets a new one, or both would share that data.
function keptHomeId(db, home) {
  const stored = storedMeta(db, 'home_id');
  if (stored === null || !MARKER_HOME_ID.test(stored)) return null;
  const recorded = checkedHomePath(storedMeta(db, 'home_path'));
  if (recorded !== null && recorded !== home && markerHomeId(recorded) === stored) return null;
  return stored;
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

const USER_NAME = /^[a-z0-9]+(-[a-z0-9]+)*$/;

export async function createMarkedHome(params) {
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
  syncFolder(parent);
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
      setMeta(db, 'home_path', home);
      setMeta(db, 'user_name', userName);
      setMeta(db, 'created_at', createdAt);
      // Nothing here can make a Journey yet, so a home without one would stop the first
      // run on an empty Journey list.
      seedFirstJourney(db, createdAt);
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
export async function inspectHomeForAdoption(params) {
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

export async function adoptHome(params) {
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
    // The marker is written last, into a folder that must be the home's own: checked before
    // anything changes, so a link there cannot leave a changed home without its marker.
    if (!isAbsentOrRealFolder(path.join(home, MARKER_FOLDER))) {
      throw refuseHome('invalid_home_path', `${MARKER_FOLDER} in the home is a link or a file.`);
    }
    const kept = keptHomeId(db, home);
    const homeId = kept ?? newHomeId();
    const now = new Date().toISOString();
    const storedTime = (key) => {
      const value = storedMeta(db, key);
      return value !== null && !Number.isNaN(Date.parse(value)) ? value : null;
    };
    const createdAt =
      kept === null ? now : (storedTime('created_at') ?? storedTime('adopted_at') ?? now);
    // A home id is only ever replaced with the database it was in copied first.
    const previousId = storedMeta(db, 'home_id');
    const replacesId = previousId !== null && previousId !== homeId;
    const backup = changes.length > 0 || replacesId ? await backUp(db, home, refuseHome) : null;
    if (changes.some((change) => change.name === 'enable_wal')) {
      db.exec('PRAGMA journal_mode = WAL');
    }
    db.exec('BEGIN IMMEDIATE');
    try {
      for (const change of changes) if (change.sql) db.exec(change.sql);
      setMeta(db, 'schema_version', String(SCHEMA_VERSION));
      setMeta(db, 'home_id', homeId);
      setMeta(db, 'home_path', home);
      setMeta(db, 'adopted_at', now);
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
export async function inspectMigrationState(params) {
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

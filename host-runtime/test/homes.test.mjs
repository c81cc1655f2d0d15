import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { test } from 'node:test';

import { startedHost, tempFolder } from './harness.mjs';

const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

function readMarker(home) {
  return JSON.parse(fs.readFileSync(path.join(home, '.ostrel-desktop', 'home.json'), 'utf8'));
}

function assertMarker(home) {
  const marker = readMarker(home);
  assert.deepEqual(Object.keys(marker).sort(), ['createdAt', 'homeId', 'line']);
  assert.equal(marker.line, '0.3');
  assert.match(marker.homeId, /^[a-z0-9][a-z0-9-]{15,31}$/);
  assert.match(marker.createdAt, RFC3339);
  const stat = fs.lstatSync(path.join(home, '.ostrel-desktop', 'home.json'));
  assert.ok(stat.isFile() && stat.size <= 4096);
  return marker;
}

function journalMode(dbPath) {
  const db = new DatabaseSync(dbPath);
  try {
    return db.prepare('PRAGMA journal_mode').get().journal_mode;
  } finally {
    db.close();
  }
}

// A memory.db that some other program made: one table of its own with a row in it.
function foreignDatabase(home) {
  fs.mkdirSync(home, { recursive: true });
  const db = new DatabaseSync(path.join(home, 'memory.db'));
  db.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me')");
  db.close();
}

const create = (host, homePath, userName = 'ana') =>
  host.call('createMarkedHome', { request: { homePath, userName } });
const inspect = (host, homePath) => host.call('inspectHomeForAdoption', { request: { homePath } });
const adopt = (host, homePath, expectedPending) =>
  host.call('adoptHome', { request: { expectedPending, homePath } });
const migrationState = (host, dbPath) => host.call('inspectMigrationState', { dbPath });

test('createMarkedHome makes the folder, a WAL memory.db and the marker', async (t) => {
  const root = tempFolder(t);
  const host = await startedHost(t);
  const home = path.join(root, 'ana');
  const reply = await create(host, home);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const marker = assertMarker(home);
  assert.equal(reply.result.homeId, marker.homeId);
  assert.equal(reply.result.createdAt, marker.createdAt);
  assert.equal(journalMode(path.join(home, 'memory.db')), 'wal');
  const state = await migrationState(host, path.join(home, 'memory.db'));
  assert.deepEqual(state.result, { state: 'current' });

  const other = await create(host, path.join(root, 'bo'), 'bo');
  assert.notEqual(other.result.homeId, marker.homeId);
  assert.equal((await host.end()).code, 0);
  assert.equal(host.stderrText, '', 'SQLite loads without a warning on stderr');
});

test('createMarkedHome refusals', async (t) => {
  const root = tempFolder(t);
  fs.mkdirSync(path.join(root, 'taken'));
  fs.symlinkSync(path.join(root, 'nowhere'), path.join(root, 'dangling'));
  fs.mkdirSync(path.join(root, 'real'));
  fs.symlinkSync(path.join(root, 'real'), path.join(root, 'linked'));
  fs.mkdirSync(path.join(root, 'repo', '.git'), { recursive: true });
  fs.mkdirSync(path.join(root, 'profile', '.ostrel', 'homes'), { recursive: true });
  const host = await startedHost(t, { env: { HOME: path.join(root, 'profile') } });
  const cases = [
    [path.join(root, 'taken'), 'ana', 'home_exists'],
    [path.join(root, 'dangling'), 'ana', 'home_exists'],
    ['relative/ana', 'ana', 'invalid_home_path'],
    [`${root}/x/../ana`, 'ana', 'invalid_home_path'],
    ['', 'ana', 'invalid_home_path'],
    [42, 'ana', 'invalid_home_path'],
    [path.join(root, 'missing', 'ana'), 'ana', 'invalid_home_path'],
    [path.join(root, 'linked', 'ana'), 'ana', 'invalid_home_path'],
    [path.join(root, 'repo', 'ana'), 'ana', 'inside_repository'],
    [path.join(root, 'profile', '.ostrel', 'homes', 'ana'), 'ana', 'reserved_location'],
    [path.join(root, 'n1'), '', 'invalid_user_name'],
    [path.join(root, 'n2'), 'Ana', 'invalid_user_name'],
    [path.join(root, 'n3'), 'ana-', 'invalid_user_name'],
    [path.join(root, 'n4'), '-ana', 'invalid_user_name'],
    [path.join(root, 'n5'), 'an--a', 'invalid_user_name'],
    [path.join(root, 'n6'), 'an_a', 'invalid_user_name'],
    [path.join(root, 'n7'), 'a'.repeat(81), 'invalid_user_name'],
    [path.join(root, 'n8'), null, 'invalid_user_name'],
  ];
  for (const [homePath, userName, reason] of cases) {
    const reply = await create(host, homePath, userName);
    const label = `${homePath} / ${userName}`;
    assert.equal(reply.ok, false, label);
    assert.equal(reply.error.name, 'HomeCallRejectedError', label);
    assert.equal(reply.error.reason, reason, label);
  }
  // A refusal leaves nothing behind, and the folder that was already there is untouched.
  assert.deepEqual(fs.readdirSync(path.join(root, 'taken')), []);
  assert.ok(!fs.existsSync(path.join(root, 'n7')));

  const longest = await create(host, path.join(root, 'a-1-b'), `a-1-${'b'.repeat(76)}`);
  assert.equal(longest.ok, true, JSON.stringify(longest));
  const missingRequest = await host.call('createMarkedHome', {});
  assert.equal(missingRequest.error.reason, 'invalid_request');
  assert.equal((await host.end()).code, 0);
});

test('a foreign memory.db is inspected read-only, then adopted with its list', async (t) => {
  const root = tempFolder(t);
  const home = path.join(root, 'old-home');
  foreignDatabase(home);
  const before = fs.readFileSync(path.join(home, 'memory.db'));
  const host = await startedHost(t);

  const inspection = await inspect(host, home);
  assert.equal(inspection.ok, true, JSON.stringify(inspection));
  const { report, contents } = inspection.result;
  const { pending } = report;
  assert.equal(report.state, 'pending');
  assert.ok(pending.includes('enable_wal'));
  assert.deepEqual(report.unknown, []);
  assert.equal(report.coreVersion, null);
  assert.deepEqual(contents, { journeys: 0, conversations: 0, memories: 0, personas: 0 });
  assert.equal(inspection.result.marked, false);
  assert.equal(inspection.result.homePath, home);
  assert.equal(inspection.result.dbPath, path.join(home, 'memory.db'));
  assert.deepEqual(fs.readFileSync(path.join(home, 'memory.db')), before, 'inspection reads only');
  assert.equal(fs.existsSync(path.join(home, '.ostrel-desktop')), false);
  assert.deepEqual((await migrationState(host, path.join(home, 'memory.db'))).result, {
    state: 'foreign',
  });

  const changed = await adopt(host, home, pending.slice(1));
  assert.equal(changed.error.reason, 'pending_changed');
  assert.equal(fs.existsSync(path.join(home, '.ostrel-desktop', 'home.json')), false);

  const adopted = await adopt(host, home, [...pending].reverse());
  assert.equal(adopted.ok, true, JSON.stringify(adopted));
  const marker = assertMarker(home);
  assert.equal(adopted.result.homeId, marker.homeId);
  assert.deepEqual(adopted.result.applied, pending);
  assert.deepEqual((await migrationState(host, path.join(home, 'memory.db'))).result, {
    state: 'current',
  });
  assert.equal(journalMode(path.join(home, 'memory.db')), 'wal');

  // The user's own rows survive, and the copy taken first still holds them.
  const db = new DatabaseSync(path.join(home, 'memory.db'));
  assert.deepEqual(db.prepare('SELECT body FROM notes').all().map((row) => row.body), ['keep me']);
  db.close();
  const copy = new DatabaseSync(adopted.result.backup, { readOnly: true });
  assert.deepEqual(copy.prepare('SELECT body FROM notes').all().map((row) => row.body), [
    'keep me',
  ]);
  const tables = copy.prepare('SELECT name FROM sqlite_master').all().map((row) => row.name);
  assert.deepEqual(tables, ['notes'], 'the copy is of the database before adoption');
  copy.close();

  assert.deepEqual((await inspect(host, home)).result, {
    homePath: home,
    dbPath: path.join(home, 'memory.db'),
    marked: true,
  });
  assert.equal((await adopt(host, home, [])).error.reason, 'already_marked');
  assert.equal((await host.end()).code, 0);
});

test('a home of this host that lost its marker adopts with an empty pending list', async (t) => {
  const root = tempFolder(t);
  const host = await startedHost(t);
  const home = path.join(root, 'ana');
  assert.equal((await create(host, home)).ok, true);
  fs.rmSync(path.join(home, '.ostrel-desktop'), { recursive: true });

  const inspection = await inspect(host, home);
  assert.deepEqual(inspection.result.report, {
    state: 'current',
    pending: [],
    unknown: [],
    coreVersion: '1',
  });
  assert.deepEqual(inspection.result.contents, {
    journeys: 1,
    conversations: 0,
    memories: 0,
    personas: 0,
  });
  const stale = await adopt(host, home, ['create_table:memories']);
  assert.equal(stale.error.reason, 'nothing_pending');
  const adopted = await adopt(host, home, []);
  assert.equal(adopted.ok, true, JSON.stringify(adopted));
  assert.equal(adopted.result.backup, null, 'nothing to change, nothing to copy');
  assertMarker(home);
  assert.equal((await host.end()).code, 0);
});

// The home id names the home's data folder in Tesselin: adoption keeps the one the database
// holds, unless another folder's marker carries it (a copy of that home).
test('re-adoption keeps the stored home id unless another folder is marked with it', async (t) => {
  const root = tempFolder(t);
  const host = await startedHost(t);
  const cases = [
    { name: 'lost-marker', keeps: true, prepare: (home) => home },
    {
      name: 'moved',
      keeps: true,
      prepare: (home) => {
        const moved = `${home}-moved`;
        fs.renameSync(home, moved);
        return moved;
      },
    },
    {
      name: 'copied',
      keeps: false,
      prepare: (home) => {
        const copy = `${home}-copy`;
        fs.mkdirSync(copy);
        fs.copyFileSync(path.join(home, 'memory.db'), path.join(copy, 'memory.db'));
        return copy;
      },
    },
  ];
  for (const { name, keeps, prepare } of cases) {
    const original = path.join(root, name);
    const made = await create(host, original);
    assert.equal(made.ok, true, name);
    const { homeId } = made.result;
    const home = prepare(original);
    fs.rmSync(path.join(home, '.ostrel-desktop'), { recursive: true, force: true });

    const adopted = await adopt(host, home, []);
    assert.equal(adopted.ok, true, `${name}: ${JSON.stringify(adopted)}`);
    assert.equal(adopted.result.homeId === homeId, keeps, name);
    assert.equal(assertMarker(home).homeId, adopted.result.homeId, name);
    if (keeps) {
      assert.equal(adopted.result.backup, null, name);
    } else {
      // The id it replaced is kept in a backup, and the original home keeps its marker.
      assert.equal(readMarker(original).homeId, homeId, name);
      const backup = new DatabaseSync(adopted.result.backup);
      const stored = backup.prepare("SELECT value FROM ostrel_meta WHERE key = 'home_id'").get();
      backup.close();
      assert.equal(stored.value, homeId, name);
    }
  }
  assert.equal((await host.end()).code, 0);
});

test('inspection and adoption refusals', async (t) => {
  const root = tempFolder(t);
  fs.mkdirSync(path.join(root, 'empty'));
  fs.mkdirSync(path.join(root, 'garbage'));
  fs.writeFileSync(path.join(root, 'garbage', 'memory.db'), 'this is not a database file');
  fs.mkdirSync(path.join(root, 'folder-db', 'memory.db'), { recursive: true });
  foreignDatabase(path.join(root, 'real'));
  fs.symlinkSync(path.join(root, 'real'), path.join(root, 'linked'));
  foreignDatabase(path.join(root, 'repo', 'home'));
  fs.mkdirSync(path.join(root, 'repo', '.git'));
  fs.mkdirSync(path.join(root, 'clash'));
  const clash = new DatabaseSync(path.join(root, 'clash', 'memory.db'));
  clash.exec('CREATE TABLE memories (text TEXT)');
  clash.close();
  fs.mkdirSync(path.join(root, 'newer'));
  const newer = new DatabaseSync(path.join(root, 'newer', 'memory.db'));
  newer.exec("CREATE TABLE ostrel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);" +
    "INSERT INTO ostrel_meta VALUES ('schema_version', '99')");
  newer.close();

  const host = await startedHost(t);
  // Inspection reports what a folder that can be a home holds; adoption refuses it.
  const reports = [
    [path.join(root, 'empty'), 'no_database', 'missing', null],
    [path.join(root, 'garbage'), 'not_adoptable', 'not_ostrel', null],
    [path.join(root, 'folder-db'), 'not_adoptable', 'not_ostrel', null],
    [path.join(root, 'clash'), 'not_adoptable', 'not_ostrel', null],
    [path.join(root, 'newer'), 'not_adoptable', 'ahead', '99'],
  ];
  for (const [homePath, reason, state, coreVersion] of reports) {
    const inspection = await inspect(host, homePath);
    assert.equal(inspection.ok, true, homePath);
    assert.deepEqual(inspection.result.report, { state, pending: [], unknown: [], coreVersion });
    assert.equal(inspection.result.contents, null, homePath);
    const adoption = await adopt(host, homePath, []);
    assert.equal(adoption.error.reason, reason, homePath);
  }
  const cases = [
    [path.join(root, 'missing'), 'invalid_home_path'],
    [path.join(root, 'linked'), 'invalid_home_path'],
    [path.join(root, 'garbage', 'memory.db'), 'invalid_home_path'],
    ['relative', 'invalid_home_path'],
    [path.join(root, 'repo', 'home'), 'inside_repository'],
  ];
  for (const [homePath, reason] of cases) {
    for (const reply of [await inspect(host, homePath), await adopt(host, homePath, [])]) {
      assert.equal(reply.ok, false, homePath);
      assert.equal(reply.error.name, 'HomeCallRejectedError', homePath);
      assert.equal(reply.error.reason, reason, homePath);
    }
  }
  const badList = await adopt(host, path.join(root, 'real'), 'enable_wal');
  assert.equal(badList.error.reason, 'invalid_request');
  assert.equal(fs.existsSync(path.join(root, 'real', '.ostrel-desktop')), false);
  assert.equal((await host.end()).code, 0);
});

// Whatever a link at .ostrel-desktop or at its backups folder points at lies outside the
// home; adoption must neither copy the database there nor change the home first.
test('adoption refuses a linked marker or backups folder and changes nothing', async (t) => {
  const root = tempFolder(t);
  const host = await startedHost(t);
  const cases = [
    { name: 'linked-marker', link: ['.ostrel-desktop'], reason: 'invalid_home_path' },
    { name: 'linked-backups', link: ['.ostrel-desktop', 'backups'], reason: 'backup_failed' },
  ];
  for (const { name, link, reason } of cases) {
    const home = path.join(root, name);
    foreignDatabase(home);
    const outside = path.join(root, `${name}-outside`);
    fs.mkdirSync(outside);
    if (link.length > 1) fs.mkdirSync(path.join(home, ...link.slice(0, -1)));
    fs.symlinkSync(outside, path.join(home, ...link));
    const { pending } = (await inspect(host, home)).result.report;

    const refusal = await adopt(host, home, pending);
    assert.equal(refusal.ok, false, name);
    assert.deepEqual([refusal.error.name, refusal.error.reason], ['HomeCallRejectedError', reason]);
    assert.deepEqual(fs.readdirSync(outside), [], `${name}: nothing written outside the home`);
    assert.deepEqual((await inspect(host, home)).result.report.pending, pending, name);
    assert.ok(fs.lstatSync(path.join(home, ...link)).isSymbolicLink(), name);
  }
  assert.equal((await host.end()).code, 0);
});

test('inspectMigrationState names what it finds at dbPath', async (t) => {
  const root = tempFolder(t);
  fs.writeFileSync(path.join(root, 'garbage.db'), 'not a database, only some text to read');
  foreignDatabase(path.join(root, 'foreign'));
  const host = await startedHost(t);
  assert.equal((await create(host, path.join(root, 'ours'))).ok, true);
  const cases = [
    [path.join(root, 'ours', 'memory.db'), 'current'],
    [path.join(root, 'foreign', 'memory.db'), 'foreign'],
    [path.join(root, 'absent.db'), 'missing'],
    [path.join(root, 'garbage.db'), 'unreadable'],
    [root, 'unreadable'],
  ];
  for (const [dbPath, state] of cases) {
    const reply = await migrationState(host, dbPath);
    assert.equal(reply.result.state, state, dbPath);
  }
  assert.equal(fs.existsSync(path.join(root, 'absent.db')), false, 'a missing database stays so');
  assert.equal((await host.end()).code, 0);
});

test('two hosts use one memory.db at once while a third connection writes', async (t) => {
  const root = tempFolder(t);
  const home = path.join(root, 'shared');
  const first = await startedHost(t);
  const second = await startedHost(t);
  assert.equal((await create(first, home)).ok, true);
  const dbPath = path.join(home, 'memory.db');

  const writer = new DatabaseSync(dbPath);
  writer.exec("BEGIN IMMEDIATE; INSERT INTO memories (content, created_at) VALUES ('x', 'now')");
  try {
    const [a, b] = await Promise.all([
      migrationState(first, dbPath),
      migrationState(second, dbPath),
    ]);
    assert.deepEqual(a.result, { state: 'current' });
    assert.deepEqual(b.result, { state: 'current' });
  } finally {
    writer.exec('COMMIT');
    writer.close();
  }
  assert.equal(journalMode(dbPath), 'wal');
  assert.equal((await first.end()).code, 0);
  assert.equal((await second.end()).code, 0);
});

// A Journey's workspace end to end, through the program's start-up and the real host
// runtime beside it: the briefing written through the companion's real command line and read
// back from memory.db, the memories the home keeps, document previews of a real folder, the
// folder the Journey works in, and opening and revealing with stand-ins for the desktop's
// opener (on PATH) and its file manager (on a session bus of the test's own).
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program and
// TESSELIN_FAKE_FILE_MANAGER the file manager's stand-in.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { after, before, beforeEach, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { firstLine } from '../fixtures/children.mjs';
import { eventually } from '../fixtures/eventually.mjs';
import { Driver } from './driver.mjs';

const SCHEMA = 'ostrel.journey-mutation@1.0';
const TRICKY = 'a&b;$(x).md';

let home;
let workspace;
let bin;
let bus;
let driver;
let ostrelHome;
let firstId;

const recorded = () => path.join(bin, 'opened.txt');
const revealed = () => path.join(bin, 'revealed.txt');
const marker = () => path.join(bin, 'x-ran');

const waitFor = (condition, what) => eventually(condition, what);

// What the opener stand-in was started with: its argument count, then each argument.
async function openerArguments() {
  await waitFor(() => fs.existsSync(recorded()), 'the opener');
  const [count, ...args] = fs.readFileSync(recorded(), 'utf8').split('\n').slice(0, -1);
  return { count: Number(count), args };
}

// A session bus of the test's own that starts no service by itself.
async function startBus() {
  const config = path.join(home, 'bus.conf');
  fs.writeFileSync(config, `<busconfig><type>session</type><listen>unix:dir=${home}</listen>
    <auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const child = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(child, 'dbus-daemon');
  return { child, address };
}

// The file manager stand-in on that bus, once it owns its name.
async function startFileManager(...mode) {
  const program = process.env.TESSELIN_FAKE_FILE_MANAGER;
  assert.ok(program, 'TESSELIN_FAKE_FILE_MANAGER names the stand-in');
  const child = spawn(program, [revealed(), ...mode], {
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await firstLine(child, `the file manager stand-in (${program})`);
  return child;
}

const stopped = (child) =>
  new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill();
  });

const write = (file, text = 'x', mode = 0o644) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
};

const mutate = (operation, payload) =>
  driver.ok('mutate_journey_registry', {
    activeJourneyId: firstId,
    requestJson: JSON.stringify({ schemaVersion: SCHEMA, operation, payload }),
  });

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-workspace-')));
  workspace = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-workspace-ws-')));
  bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  write(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${recorded()}.tmp' && mv '${recorded()}.tmp' '${recorded()}'\n`, 0o755);
  write(path.join(bin, 'x'), `#!/bin/sh\necho ran > '${marker()}'\n`, 0o755);
  write(path.join(workspace, 'docs', 'plan.md'), '# Plan\n\nGo by train.');
  write(path.join(workspace, 'docs', TRICKY), 'tricky');
  write(path.join(workspace, 'logo.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
  write(path.join(workspace, 'run.sh'), '#!/bin/sh\necho ran\n', 0o755);
  write(path.join(workspace, 'start.desktop'), '[Desktop Entry]\nExec=x\n');
  execFileSync('mkfifo', [path.join(workspace, 'docs', 'pipe.md')]);

  bus = await startBus();
  const installer = path.join(home, 'installer', 'fake_pi_installer.mjs');
  write(installer, fs.readFileSync(path.resolve(import.meta.dirname, '..', 'fixtures', 'fake_pi_installer.mjs')));
  driver = new Driver(home, [], {
    PATH: `${bin}:${process.env.PATH}`,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    TESSELIN_TEST_PI_INSTALLER: installer,
  });
  ostrelHome = (await driver.ok('create_ostrel_home', { userName: 'ana', folder: null })).ostrelHome;
  firstId = JSON.parse(await driver.ok('refresh_journey_registry')).roots[0].id;
  await driver.ok('install_pi');
  for (const payload of [
    { slug: 'refs', name: 'Refs', description: 'A Journey with a folder of its own.', projectPath: workspace },
    { slug: 'bare', name: 'Bare', description: 'A Journey without any folder.' },
  ]) {
    await mutate('create_journey', payload);
  }
});

after(async () => {
  await driver.stop();
  bus.child.kill();
  for (const folder of [home, workspace]) fs.rmSync(folder, { recursive: true, force: true });
});

beforeEach(() => {
  fs.rmSync(recorded(), { force: true });
  fs.rmSync(revealed(), { force: true });
});

describe('the briefing', () => {
  const read = (journeyId = 'refs') => driver.ok('read_journey_briefing', { journeyId });
  const writeBriefing = (content, expectedUpdatedAt, journeyId = 'refs') =>
    driver.call('write_journey_briefing', { journeyId, content, expectedUpdatedAt });

  test('is written through the companion\'s command line and read back from the home', async () => {
    const empty = await read();
    assert.deepEqual({ ...empty, updatedAt: typeof empty.updatedAt }, {
      content: '', id: 'refs', name: 'Refs', updatedAt: 'string',
    });
    const text = '# Refs\n\n## Language\n\nThis Journey\'s language is English (`en`).\n';
    const written = await writeBriefing(text, empty.updatedAt);
    assert.ok('ok' in written, written.error);
    assert.deepEqual(Object.keys(written.ok), ['content', 'id', 'name', 'updatedAt', 'written']);
    assert.equal(written.ok.content, text);
    assert.equal(written.ok.written, true);
    assert.notEqual(written.ok.updatedAt, empty.updatedAt);
    const { written: _written, ...briefing } = written.ok;
    assert.deepEqual(await read(), briefing);
    const stored = new DatabaseSync(path.join(ostrelHome, 'memory.db'));
    try {
      assert.equal(stored.prepare("SELECT content FROM journey_briefings WHERE journey_id = 'refs'").get().content, text);
    } finally {
      stored.close();
    }

    // The same text again runs nothing and changes nothing.
    const same = await writeBriefing(text, written.ok.updatedAt);
    assert.deepEqual(same.ok, { ...written.ok, written: false });

    // A write based on an older read is refused, and the briefing stays.
    assert.equal((await writeBriefing('# Other', empty.updatedAt)).error,
      'The briefing changed after Tesselin read it, so nothing was written.');
    assert.equal((await read()).content, text);
  });

  test('refuses what it must before anything runs', async () => {
    const { updatedAt } = await read();
    const cases = [
      [' \n\t ', 'refs', 'A briefing cannot be empty.'],
      ['x', '-refs', 'Tesselin cannot write the briefing of a Journey whose id starts with a hyphen.'],
      ['x', 'a/b', 'Journey id contains unsupported characters.'],
      ['x', 'nobody', undefined],
    ];
    for (const [content, journeyId, error] of cases) {
      const answer = await writeBriefing(content, updatedAt, journeyId);
      assert.ok('error' in answer, JSON.stringify(answer));
      if (error !== undefined) assert.equal(answer.error, error);
    }
    // The host's own refusal of an unknown Journey reaches the page as its sentence.
    assert.notEqual(await driver.error('read_journey_briefing', { journeyId: 'nobody' }), '');
  });
});

test("a Journey's memories are the ones memory.db keeps for it", async () => {
  const db = new DatabaseSync(path.join(ostrelHome, 'memory.db'));
  try {
    for (const column of ['memory_type', 'title', 'persona', 'conversation_id']) {
      db.exec(`ALTER TABLE memories ADD COLUMN ${column} TEXT`);
    }
    const add = db.prepare('INSERT INTO memories (content, created_at, journey_id, memory_type, title, persona, ' +
      'conversation_id) VALUES (?, ?, ?, ?, ?, ?, ?)');
    add.run('We go by train.', '2026-01-02T03:04:05.000Z', 'refs', 'decision', 'Trains', 'guide', null);
    add.run('Not ours.', '2026-01-03T03:04:05.000Z', 'bare', 'decision', 'Other', null, null);
    add.run('Early starts work.', '2026-01-04T03:04:05.000Z', 'refs', 'learning', 'Mornings', '', 'c-7');
  } finally {
    db.close();
  }
  const listed = await driver.ok('list_journey_memories', { journeyId: 'refs' });
  assert.equal(listed.journeyId, 'refs');
  assert.equal(listed.truncated, false);
  assert.deepEqual(listed.memories.map(({ id: _id, ...memory }) => memory), [
    { content: 'Early starts work.', conversationId: 'c-7', createdAt: '2026-01-04T03:04:05.000Z', layer: '',
      memoryType: 'learning', persona: null, readinessState: null, title: 'Mornings' },
    { content: 'We go by train.', conversationId: null, createdAt: '2026-01-02T03:04:05.000Z', layer: '',
      memoryType: 'decision', persona: 'guide', readinessState: null, title: 'Trains' },
  ]);
  assert.equal(await driver.error('list_journey_memories', { journeyId: '../x' }),
    'Journey id contains unsupported characters.');
});

test('documents of the registered folder are previewed; nothing outside it is read', async () => {
  const read = (relativePath) => driver.call('read_journey_document', { journeyId: 'refs', relativePath });
  const plan = (await read('docs\\plan.md')).ok;
  assert.equal(plan.status, 'ready');
  assert.equal(plan.relativePath, 'docs\\plan.md');
  assert.equal(plan.content, '# Plan\n\nGo by train.');
  assert.equal((await read('logo.png')).ok.content, 'data:image/png;base64,iVBORw0KGgo=');
  assert.equal((await read(`docs/${TRICKY}`)).ok.content, 'tricky');
  // A FIFO answers at once, unread.
  assert.equal((await read('docs/pipe.md')).ok.reason, 'unsupported_type');
  assert.equal((await read('../secret')).error, 'Artifact path is outside the visible Journey workspace.');
  assert.equal((await driver.call('read_journey_document', { journeyId: 'bare', relativePath: 'x.md' })).error,
    'The selected Journey has no configured workspace path.');
});

describe('the desktop\'s tools', () => {
  test('a document opens with the path as the opener\'s one argument, never through a shell', async () => {
    assert.equal(await driver.ok('open_journey_document', { journeyId: 'refs', relativePath: `docs/${TRICKY}` }), null);
    assert.deepEqual(await openerArguments(), { count: 1, args: [path.join(workspace, 'docs', TRICKY)] });
    assert.equal(fs.existsSync(marker()), false);
  });

  test('what could run is refused, and so is what is not a file or a folder', async () => {
    const refusals = [
      ['open_journey_document', 'run.sh', 'Local reference is a program or launcher, which Tesselin does not open.'],
      ['open_journey_document', 'start.desktop', 'Local reference is a program or launcher, which Tesselin does not open.'],
      ['open_journey_document', '', 'Document relative path is required.'],
      ['open_journey_document', 'docs', 'Linked Journey artifact is not a file.'],
      ['open_journey_folder', 'docs/plan.md', 'Selected Journey artifact is not a folder.'],
      ['open_journey_folder', '../x', 'Artifact path is outside the visible Journey workspace.'],
      ['reveal_journey_artifact', 'docs/missing.md', 'Could not resolve the selected Journey artifact.'],
    ];
    for (const [command, relativePath, error] of refusals) {
      assert.equal(await driver.error(command, { journeyId: 'refs', relativePath }), error, `${command} ${relativePath}`);
    }
    assert.equal(fs.existsSync(recorded()), false);
  });

  test('a blank path opens the workspace folder itself', async () => {
    assert.equal(await driver.ok('open_journey_folder', { journeyId: 'refs', relativePath: '  ' }), null);
    assert.deepEqual(await openerArguments(), { count: 1, args: [workspace] });
  });

  test('reveal asks the file manager, and opens the folder that holds the item when none answers', async () => {
    const manager = await startFileManager();
    try {
      assert.equal(await driver.ok('reveal_journey_artifact', { journeyId: 'refs', relativePath: `docs/${TRICKY}` }), null);
      await waitFor(() => fs.existsSync(revealed()), 'the file manager');
      assert.equal(fs.readFileSync(revealed(), 'utf8'),
        `${pathToFileURL(path.join(workspace, 'docs', TRICKY)).href.replace(/;/g, '%3B')}\n`);
    } finally {
      await stopped(manager);
    }
    // A file manager that cannot show it, and then none at all.
    const refusing = await startFileManager('refuse');
    try {
      assert.equal(await driver.ok('reveal_journey_artifact', { journeyId: 'refs', relativePath: 'docs/plan.md' }), null);
      assert.deepEqual(await openerArguments(), { count: 1, args: [path.join(workspace, 'docs')] });
    } finally {
      await stopped(refusing);
    }
    fs.rmSync(recorded(), { force: true });
    assert.equal(await driver.ok('reveal_journey_artifact', { journeyId: 'refs', relativePath: '' }), null);
    assert.deepEqual(await openerArguments(), { count: 1, args: [path.dirname(workspace)] });
  });

  test('the folder the Journey works in, and opening it only once it exists', async () => {
    assert.deepEqual(await driver.ok('preview_journey_workspace', { journeyId: 'refs' }), { path: workspace, note: null });
    const fallback = path.join(home, 'Ostrel Journeys', 'bare');
    assert.deepEqual(await driver.ok('preview_journey_workspace', { journeyId: 'bare' }), { path: fallback, note: null });
    assert.equal(await driver.error('open_journey_workspace', { journeyId: 'bare' }),
      `${fallback} does not exist yet. It is made when a turn runs there.`);
    assert.equal(fs.existsSync(fallback), false);
    assert.match(await driver.error('preview_journey_workspace', { journeyId: '../elsewhere' }), /elsewhere/);
    assert.equal(await driver.ok('open_journey_workspace', { journeyId: 'refs' }), null);
    assert.deepEqual(await openerArguments(), { count: 1, args: [workspace] });

    // A folder inside the Ostrel home is refused for the agent, and the page is told why.
    const inside = path.join(ostrelHome, 'inside');
    fs.mkdirSync(inside);
    await mutate('set_project_path', { journeyId: 'bare', projectPath: inside });
    const noted = await driver.ok('preview_journey_workspace', { journeyId: 'bare' });
    assert.equal(noted.path, fallback);
    assert.equal(noted.note,
      `This Journey's folder ${inside} is inside your Ostrel home, so the agent works in ${fallback} for this turn.`);
    await mutate('clear_project_path', { journeyId: 'bare' });
  });

  test('a chosen project folder must be a real folder', async () => {
    const chosen = path.join(home, 'chosen');
    fs.mkdirSync(chosen);
    fs.symlinkSync(chosen, path.join(home, 'chosen-link'));
    const choose = (paths) => {
      driver.child.stdin.write(`${JSON.stringify({ request: 'dialog_answer', paths })}\n`);
      return driver.call('choose_project_directory');
    };
    assert.deepEqual(await choose(null), { ok: null });
    assert.deepEqual(await choose([chosen]), { ok: chosen });
    assert.deepEqual(await choose([path.join(home, 'chosen-link')]), { error: 'Selected project path is not a safe directory.' });
    assert.deepEqual(await choose([path.join(workspace, 'run.sh')]), { error: 'Selected project path is not a safe directory.' });
    assert.match((await choose([path.join(home, 'gone')])).error, /^Could not inspect selected directory: /);
  });
});

// File references in chat end to end: which references name local files, how one sorts in a
// real Journey's chat, and opening one through the desktop opener the program finds on its
// PATH (a stand-in here, which records the arguments it was given).
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { eventually } from '../fixtures/eventually.mjs';
import { Driver } from './driver.mjs';

const SCHEMA = 'ostrel.journey-mutation@1.0';
const TRICKY = 'a&b%PATH%;$(x)';
const OUTSIDE = 'Local reference is outside the Journey folder and your home folder.';
const PROGRAM = 'Local reference is a program or launcher, which Tesselin does not open.';

let home;
let workspace;
let outside;
let bin;
let driver;

const recorded = () => path.join(bin, 'opened.txt');
const marker = () => path.join(bin, 'x-ran');

// The desktop opener: its argument count, then each argument on a line. And "x", which
// leaves a mark if a shell ever runs the "$(x)" in a file name.
function standIns() {
  bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${recorded()}.tmp' && mv '${recorded()}.tmp' '${recorded()}'\n`,
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(bin, 'x'), `#!/bin/sh\necho ran > '${marker()}'\n`, { mode: 0o755 });
}

async function openerArguments() {
  await eventually(() => fs.existsSync(recorded()), 'the opener to run');
  const [count, ...args] = fs.readFileSync(recorded(), 'utf8').split('\n').slice(0, -1);
  return { count: Number(count), args };
}

const write = (file, text = 'x', mode = 0o644) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
};

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-refs-')));
  // The Journey's folder lies outside the home, as a project folder may.
  workspace = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-refs-ws-')));
  outside = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-refs-out-')));
  standIns();
  write(path.join(workspace, 'docs', 'plan.md'), '# Plan');
  write(path.join(workspace, 'docs', TRICKY), 'tricky');
  write(path.join(workspace, 'node_modules', 'pkg', 'index.js'));
  write(path.join(workspace, 'run.sh'), '#!/bin/sh\necho ran\n', 0o755);
  write(path.join(workspace, 'start.desktop'), '[Desktop Entry]\nExec=x\n');
  execFileSync('mkfifo', [path.join(workspace, 'docs', 'pipe.md')]);
  write(path.join(home, 'notes', 'home.md'));
  write(path.join(outside, 'secret.txt'), 'secret');
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(workspace, 'docs', 'secret-link.md'));

  driver = new Driver(home, [], { PATH: `${bin}:${process.env.PATH}` });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  const activeJourneyId = JSON.parse(await driver.ok('refresh_journey_registry')).roots[0].id;
  for (const payload of [
    { slug: 'refs', name: 'Refs', description: 'A Journey with a folder of its own.', projectPath: workspace },
    { slug: 'bare', name: 'Bare', description: 'A Journey without any folder.' },
  ]) {
    await driver.ok('mutate_journey_registry', {
      activeJourneyId,
      requestJson: JSON.stringify({ schemaVersion: SCHEMA, operation: 'create_journey', payload }),
    });
  }
});

after(async () => {
  await driver.stop();
  for (const folder of [home, workspace, outside]) fs.rmSync(folder, { recursive: true, force: true });
});

beforeEach(() => fs.rmSync(recorded(), { force: true }));

test('inspection keeps the references that name files, as sent', async () => {
  const paths = [
    'docs/plan.md',
    ' docs\\plan.md ',
    '~/notes/home.md',
    path.join(outside, 'secret.txt'),
    'docs',
    'docs/pipe.md',
    'docs/missing.md',
    '~notes/home.md',
    'https://x.test/docs/plan.md',
  ];
  assert.deepEqual(await driver.ok('inspect_local_references', { paths, basePath: workspace }), [
    'docs/plan.md',
    ' docs\\plan.md ',
    '~/notes/home.md',
    path.join(outside, 'secret.txt'),
  ]);
  // A relative reference needs the folder it is relative to.
  assert.deepEqual(await driver.ok('inspect_local_references', { paths, basePath: null }), [
    '~/notes/home.md',
    path.join(outside, 'secret.txt'),
  ]);
  assert.equal(
    await driver.error('inspect_local_references', { paths: Array(65).fill('docs/plan.md'), basePath: workspace }),
    'Local reference inspection exceeds its bounded input.',
  );
});

test('a reference sorts as a document of the real Journey or as an external file', async () => {
  const classify = (journeyId, reference) => driver.call('classify_chat_local_reference', { journeyId, path: reference });
  const cases = [
    ['refs', 'docs/plan.md', { ok: { kind: 'journey_document', relativePath: 'docs/plan.md' } }],
    ['refs', 'docs\\plan.md', { ok: { kind: 'journey_document', relativePath: 'docs/plan.md' } }],
    ['refs', './docs/plan.md', { ok: { kind: 'journey_document', relativePath: 'docs/plan.md' } }],
    ['refs', path.join(workspace, 'docs', 'plan.md'), { ok: { kind: 'journey_document', relativePath: 'docs/plan.md' } }],
    ['refs', 'node_modules/pkg/index.js', { ok: { kind: 'external_file' } }],
    ['refs', '~/notes/home.md', { ok: { kind: 'external_file' } }],
    ['refs', path.join(outside, 'secret.txt'), { ok: { kind: 'external_file' } }],
    ['refs', 'docs', { error: 'Linked Journey artifact is not a file.' }],
    ['refs', 'docs/missing.md', { error: 'Could not resolve the selected Journey artifact.' }],
    ['refs', 'docs/secret-link.md', { error: 'Symbolic-link artifacts are outside the Artifacts boundary.' }],
    ['refs', 'docs/pipe.md', { error: 'Selected Journey artifact is not a file or folder.' }],
    ['refs', '../x/plan.md', { error: 'Artifact path is outside the visible Journey workspace.' }],
    ['refs', 'http://x.test/docs/plan.md', { error: 'Unsupported local reference.' }],
    ['bare', path.join(outside, 'secret.txt'), { ok: { kind: 'external_file' } }],
    ['bare', 'docs/plan.md', { error: 'The selected Journey has no configured workspace path.' }],
    ['nobody', 'docs/plan.md', { error: 'The selected Journey has no configured workspace path.' }],
  ];
  for (const [journeyId, reference, want] of cases) {
    assert.deepEqual(await classify(journeyId, reference), want, `${journeyId}: ${reference}`);
  }
});

test('a file whose name a shell would read is the opener\'s one argument, and nothing else runs', async () => {
  assert.equal(await driver.ok('open_local_reference', { path: `docs/${TRICKY}`, basePath: workspace }), null);
  assert.deepEqual(await openerArguments(), { count: 1, args: [path.join(workspace, 'docs', TRICKY)] });
  assert.ok(!fs.existsSync(marker()), 'x was run');

  fs.rmSync(recorded());
  assert.equal(await driver.ok('open_local_reference', { path: '~/notes/home.md' }), null);
  assert.deepEqual(await openerArguments(), { count: 1, args: [path.join(home, 'notes', 'home.md')] });
});

test('programs, launchers and files outside the Journey and the home are refused unopened', async () => {
  const cases = [
    [{ path: 'run.sh', basePath: workspace }, PROGRAM],
    [{ path: path.join(workspace, 'start.desktop'), basePath: workspace }, PROGRAM],
    [{ path: path.join(outside, 'secret.txt'), basePath: workspace }, OUTSIDE],
    // Inside the Journey's folder by name only: the link leads out of it.
    [{ path: 'docs/secret-link.md', basePath: workspace }, OUTSIDE],
    [{ path: path.join(workspace, 'docs', 'plan.md'), basePath: null }, OUTSIDE],
    [{ path: 'docs/pipe.md', basePath: workspace }, 'Local reference is not a file.'],
    [{ path: 'docs/plan.md', basePath: null }, 'Unsupported local reference.'],
  ];
  for (const [args, message] of cases) {
    assert.equal(await driver.error('open_local_reference', args), message, JSON.stringify(args));
  }
  // Every refusal comes before the opener starts; a moment for one started wrongly to show.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(!fs.existsSync(recorded()), 'the opener ran');
  assert.ok(!fs.existsSync(marker()), 'x was run');
});

// A Journey's canvas and projection manifest read through the program's commands: the
// registry names the workspace, the real host runtime made the Journey, and the files are
// laid in a real folder.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver } from './driver.mjs';

let home;
let driver;
let firstId;
let workspace;

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-canvas-')));
  driver = new Driver(home);
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  firstId = JSON.parse(await driver.ok('refresh_journey_registry')).roots[0].id;
  workspace = path.join(home, 'work', 'atlas');
  fs.mkdirSync(workspace, { recursive: true });
  await driver.ok('mutate_journey_registry', {
    activeJourneyId: firstId,
    requestJson: JSON.stringify({
      schemaVersion: 'ostrel.journey-mutation@1.0',
      requestId: 'made-by-the-canvas-test',
      operation: 'create_journey',
      payload: { slug: 'atlas', name: 'Atlas', description: 'A Journey whose agent draws a canvas.', parentId: null, position: 1, projectPath: workspace },
    }),
  });
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

test('the canvas is undrawn, then drawn as the agent wrote it; a FIFO in its place never holds the program', async () => {
  const undrawn = await driver.ok('read_journey_canvas', { journeyId: 'atlas' });
  assert.deepEqual(undrawn, {
    status: 'undrawn',
    relativePath: 'canvas.md',
    instructionsRelativePath: 'canvas-instructions.md',
    instructionsPresent: false,
  });

  fs.writeFileSync(path.join(workspace, 'canvas.md'), '# Atlas\n\n| leg | state |\n|---|---|\n| one | 🟢 done |\n');
  fs.writeFileSync(path.join(workspace, 'canvas-instructions.md'), 'Redraw after each leg.\n');
  const drawn = await driver.ok('read_journey_canvas', { journeyId: 'atlas' });
  assert.equal(drawn.status, 'drawn');
  assert.equal(drawn.content, fs.readFileSync(path.join(workspace, 'canvas.md'), 'utf8'));
  assert.equal(drawn.sizeBytes, fs.statSync(path.join(workspace, 'canvas.md')).size);
  assert.equal(drawn.modifiedAt, Math.floor(fs.statSync(path.join(workspace, 'canvas.md')).mtimeMs));
  assert.equal(drawn.instructionsPresent, true);

  // The read holds the command lock; a FIFO it waited on would hold every other command.
  fs.rmSync(path.join(workspace, 'canvas.md'));
  execFileSync('mkfifo', [path.join(workspace, 'canvas.md')]);
  const fifo = await driver.ok('read_journey_canvas', { journeyId: 'atlas' });
  assert.equal(fifo.status, 'unavailable');
  assert.equal(fifo.reason, 'unsupported_type');
  assert.ok(await driver.ok('load_journey_registry'));

  // A Journey without a workspace is the lookup's error, not an answer.
  assert.equal(
    await driver.error('read_journey_canvas', { journeyId: firstId }),
    'The selected Journey has no configured workspace path.',
  );
});

test("the projection manifest is the Journey's own, or its fault is the one notice", async () => {
  const reading = (errors) => ({ journeyId: 'atlas', operational: null, tactical: null, strategic: null, errors });
  assert.deepEqual(
    await driver.ok('load_journey_projections', { journeyId: 'atlas' }),
    reading(['The current Operational Journey projection is unavailable.']),
  );
  const folder = path.join(workspace, '.ostrel', 'projections');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'current.json'), JSON.stringify({ journeyId: 'atlas', projections: { 'velmor:operational': {} } }));
  assert.deepEqual(
    await driver.ok('load_journey_projections', { journeyId: 'atlas' }),
    reading(['The Canvas is not available in Tesselin yet.']),
  );
  fs.writeFileSync(path.join(folder, 'current.json'), JSON.stringify({ journeyId: firstId, projections: {} }));
  assert.deepEqual(
    await driver.ok('load_journey_projections', { journeyId: 'atlas' }),
    reading(['Journey projection manifest belongs to another Journey.']),
  );
  // The id is checked before the registry or a folder is looked at.
  assert.equal(await driver.error('load_journey_projections', { journeyId: 'at.las' }), 'Journey id contains unsupported characters.');
  assert.equal(
    await driver.error('load_journey_projections', { journeyId: 'nowhere' }),
    'The selected Journey has no configured workspace path.',
  );
});

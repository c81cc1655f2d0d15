// The composer's attachment commands end to end, through the program's start-up on the
// headless shell: dropped files, the file dialog, the clipboard's file list and a pasted
// picture kept in a real Journey folder of a real home, with no Pi installed.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver } from './driver.mjs';
import { pngOf } from '../fixtures/png.mjs';

let home;
let driver;
let files;

// A PNG of `width` x `height` RGB pixels, all of one colour.
function png(width, height) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x80)]);
  return pngOf({ width, height, colourType: 2, rows: Array.from({ length: height }, () => row) });
}

const idOf = (journey, file) =>
  `file-${createHash('sha256').update(`${journey}\0${file}`).digest('hex').slice(0, 24)}`;
const summary = (selection) =>
  selection.attachments.map(({ displayName, kind, thumbnail }) => [displayName, kind, thumbnail?.width, thumbnail?.height]);

// Requests to the headless shell itself: they answer nothing, and the next line waits for them.
function request(line) {
  driver.child.stdin.write(`${JSON.stringify(line)}\n`);
}
function setClipboard(format, bytes) {
  request({ request: 'clipboard_files', format, bytesBase64: Buffer.from(bytes).toString('base64') });
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-attach-')));
  const dropped = path.join(home, 'Dropped Files');
  fs.mkdirSync(path.join(dropped, 'a'), { recursive: true });
  files = {
    picture: path.join(dropped, 'photo.dat'),
    report: path.join(dropped, 'Report 100%.pdf'),
    nested: path.join(dropped, 'a', 'x.txt'),
    spaced: path.join(dropped, 'a b.txt'),
  };
  fs.writeFileSync(files.picture, png(64, 32));
  fs.writeFileSync(files.report, '%PDF-1.4');
  fs.writeFileSync(files.nested, 'x');
  fs.writeFileSync(files.spaced, 'a b');
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

test('dropped files come back resolved, sorted by their components and with thumbnails', async () => {
  const selection = await driver.ok('inspect_file_attachments', {
    journeyId: 'trip',
    paths: [files.spaced, files.report, files.picture, files.nested],
  });
  assert.equal(selection.schemaVersion, '0.2.0');
  assert.equal(selection.maxFiles, 32);
  assert.deepEqual(summary(selection), [
    ['Report 100%.pdf', 'file', undefined, undefined],
    ['x.txt', 'file', undefined, undefined],
    ['a b.txt', 'file', undefined, undefined],
    // A PNG whose name says otherwise: its bytes decide.
    ['photo.dat', 'image', 256, 128],
  ]);
  const [report] = selection.attachments;
  assert.equal(report.absolutePath, files.report);
  assert.equal(report.attachmentId, idOf('trip', files.report));
  assert.equal(report.sizeBytes, 8);
  assert.match(report.selectedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.ok(selection.attachments.every((record) => record.selectedAt === report.selectedAt));
  assert.ok(!('thumbnail' in report));
  const { thumbnail } = selection.attachments[3];
  assert.equal(thumbnail.mediaType, 'image/png');
  assert.deepEqual(png(1, 1).subarray(0, 8), Buffer.from(thumbnail.dataUrl.replace('data:image/png;base64,', ''), 'base64').subarray(0, 8));

  const refusals = [
    [{ journeyId: ' ', paths: ['relative'] }, 'Journey id is required for file attachment selection.'],
    [{ journeyId: 'trip', paths: Array(33).fill('/no/such/file') }, 'Attach no more than 32 files to one message.'],
    [{ journeyId: 'trip', paths: ['Dropped Files/a b.txt'] }, 'Dropped file paths must be absolute.'],
    [{ journeyId: 'trip', paths: [path.join(home, 'Dropped Files', 'a')] }, 'Only regular files can be attached.'],
    // The system would read the name up to the NUL and find the report.
    [{ journeyId: 'trip', paths: [`${files.report}\u0000.png`] }, 'Could not resolve a selected file.'],
    [{ journeyId: 'trip', paths: [files.report, path.join(home, 'Dropped Files', '.', 'Report 100%.pdf')] },
      'Selected file paths must be unique.'],
    [{ journeyId: 'trip', paths: 'not a list' }, 'invalid args `paths` for command `inspect_file_attachments`: invalid type: string "not a list", expected a sequence'],
  ];
  for (const [args, words] of refusals) {
    assert.equal(await driver.error('inspect_file_attachments', args), words, JSON.stringify(args));
  }
});

test('the file dialog is titled for attaching, and a cancelled one attaches nothing', async () => {
  request({ request: 'dialog_answer', paths: [files.report, files.picture] });
  const chosen = await driver.ok('choose_file_attachments', { journeyId: 'trip' });
  assert.deepEqual(summary(chosen), [
    ['Report 100%.pdf', 'file', undefined, undefined],
    ['photo.dat', 'image', 256, 128],
  ]);
  request({ request: 'dialog_answer', paths: null });
  assert.deepEqual(await driver.ok('choose_file_attachments', { journeyId: 'trip' }), {
    attachments: [],
    maxFiles: 32,
    schemaVersion: '0.2.0',
  });
  // Refused before a dialog opens: the answer queued here is taken by the next call.
  request({ request: 'dialog_answer', paths: [files.nested] });
  assert.equal(await driver.error('choose_file_attachments', { journeyId: '\t' }), 'Journey id is required for file attachment selection.');
  assert.deepEqual(summary(await driver.ok('choose_file_attachments', { journeyId: 'trip' })), [['x.txt', 'file', undefined, undefined]]);
});

test("files copied in a file manager are found by the names the page received", async () => {
  const uri = (file) => `file://${file.split('/').map(encodeURIComponent).join('/')}`;
  setClipboard('gnome_copied_files', `copy\n${uri(files.report)}\n${uri(files.picture)}`);
  const found = await driver.ok('inspect_clipboard_files', { journeyId: 'trip', names: ['PHOTO.DAT', 'report 100%.pdf'] });
  assert.deepEqual(summary(found), [
    ['Report 100%.pdf', 'file', undefined, undefined],
    ['photo.dat', 'image', 256, 128],
  ]);
  setClipboard('uri_list', `# copied\r\n${uri(files.spaced)}\r\n`);
  assert.deepEqual(summary(await driver.ok('inspect_clipboard_files', { journeyId: 'trip', names: ['a b.txt'] })), [
    ['a b.txt', 'file', undefined, undefined],
  ]);

  const empty = { attachments: [], maxFiles: 32, schemaVersion: '0.2.0' };
  // Each of these finds no list to attach from, which is no error.
  setClipboard('uri_list', `${uri(files.spaced)}\r\n`);
  assert.deepEqual(await driver.ok('inspect_clipboard_files', { journeyId: 'trip', names: ['a b.txt', 'x.txt'] }), empty);
  assert.deepEqual(await driver.ok('inspect_clipboard_files', { journeyId: 'trip', names: [] }), empty);
  setClipboard('uri_list', `${uri(files.spaced)}\r\nhttps://example.com/x\r\n`);
  assert.deepEqual(await driver.ok('inspect_clipboard_files', { journeyId: 'trip', names: ['a b.txt', 'x'] }), empty);
  request({ request: 'clipboard_files' });
  assert.deepEqual(await driver.ok('inspect_clipboard_files', { journeyId: 'trip', names: ['a b.txt'] }), empty);

  setClipboard('uri_list', `${uri(files.spaced)}\r\n`);
  assert.equal(
    await driver.error('inspect_clipboard_files', { journeyId: 'my trip', names: ['a b.txt'] }),
    'Journey id contains unsupported characters.',
  );
});

test("a pasted picture is kept in the Journey's folder of a home with no Pi installed", async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  const firstId = JSON.parse(await driver.ok('refresh_journey_registry')).roots[0].id;
  const project = path.join(home, 'work', 'trip-files');
  fs.mkdirSync(project, { recursive: true });
  const created = await driver.call('mutate_journey_registry', {
    activeJourneyId: firstId,
    requestJson: JSON.stringify({
      schemaVersion: 'ostrel.journey-mutation@1.0',
      operation: 'create_journey',
      payload: { slug: 'trip', name: 'Trip', description: 'A Journey with a folder of its own.', projectPath: project },
    }),
  });
  assert.ok('ok' in created, created.error);

  const picture = png(40, 20);
  const first = await driver.ok('save_pasted_image', { journeyId: 'trip', dataBase64: picture.toString('base64') });
  const second = await driver.ok('save_pasted_image', { journeyId: 'trip', dataBase64: picture.toString('base64') });
  const pasted = path.join(project, 'pasted');
  const [kept] = first.attachments;
  assert.match(kept.displayName, /^pasted-\d{8}-\d{6}\.png$/);
  assert.equal(kept.absolutePath, path.join(pasted, kept.displayName));
  assert.equal(kept.kind, 'image');
  assert.deepEqual([kept.thumbnail.width, kept.thumbnail.height], [256, 128]);
  assert.deepEqual(fs.readFileSync(kept.absolutePath), picture);
  assert.equal(
    fs.readFileSync(path.join(pasted, '.gitignore'), 'utf8'),
    '# Images pasted into the Composer, kept out of Git. Delete this file to commit them.\n*\n',
  );
  // Within the same second the second paste takes the next name, else a new stamp.
  const again = second.attachments[0].displayName;
  assert.ok(again === kept.displayName.replace('.png', '-2.png') || /^pasted-\d{8}-\d{6}\.png$/.test(again), again);
  assert.notEqual(again, kept.displayName);

  // A Journey with no folder of its own gets its default one, made for the paste.
  const fallback = await driver.ok('save_pasted_image', { journeyId: 'no-folder', dataBase64: picture.toString('base64') });
  assert.equal(path.dirname(fallback.attachments[0].absolutePath), path.join(home, 'Ostrel Journeys', 'no-folder', 'pasted'));

  const refusals = [
    [{ journeyId: 'trip', dataBase64: `data:image/png;base64,${picture.toString('base64')}` },
      'What was pasted is not an image this application can read (PNG, JPEG, GIF, WebP or BMP).'],
    [{ journeyId: 'trip', dataBase64: Buffer.from('II*\0tiff').toString('base64') },
      'What was pasted is not an image this application can read (PNG, JPEG, GIF, WebP or BMP).'],
    [{ journeyId: '../trip', dataBase64: picture.toString('base64') }, 'Journey id contains unsupported characters.'],
  ];
  for (const [args, words] of refusals) {
    assert.equal(await driver.error('save_pasted_image', args), words);
  }
  assert.equal(fs.readdirSync(pasted).length, 3);
});

// Made by the attachments' test helper, beside the driver in the build.
function hostileJpeg(file, width, height, extraScans) {
  const helper = path.join(path.dirname(process.env.TESSELIN_COMMAND_DRIVER), 'attachments', 'picture_fixture');
  execFileSync(helper, ['progressive-jpeg', file, String(width), String(height), String(extraScans)]);
}

test('a progressive JPEG that repeats one scan thousands of times is attached without its thumbnail', async () => {
  // 331 KB that would keep the decoder busy for seconds, one pass over 20,000,000 pixels a scan.
  const hostile = path.join(home, 'Dropped Files', 'blank.jpg');
  hostileJpeg(hostile, 4000, 5000, 5000);
  const ordinary = path.join(home, 'Dropped Files', 'ordinary.jpg');
  hostileJpeg(ordinary, 400, 500, 0);
  const selection = await driver.ok('inspect_file_attachments', { journeyId: 'trip', paths: [hostile, ordinary] });
  assert.deepEqual(summary(selection), [
    ['blank.jpg', 'file', undefined, undefined],
    ['ordinary.jpg', 'image', 205, 256],
  ]);
});

test('thumbnails are made after the command lock is let go, so other commands answer meanwhile', async (t) => {
  const gated = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-attach-gate-')));
  const gate = path.join(gated, 'open');
  const other = new Driver(gated, [], { TESSELIN_TEST_THUMBNAIL_GATE: gate });
  t.after(async () => {
    fs.writeFileSync(gate, '');
    await other.stop();
    fs.rmSync(gated, { recursive: true, force: true });
  });
  const picture = path.join(gated, 'picture.png');
  fs.writeFileSync(picture, png(64, 32));

  let settled = false;
  const inspecting = other.start('inspect_file_attachments', { journeyId: 'trip', paths: [picture] }).then((answer) => {
    settled = true;
    return answer;
  });
  // The records are made under the lock; the thumbnail waits at the gate without it, so a
  // command that takes the lock answers while the inspection is still at work.
  const settings = await other.call('load_agent_settings');
  assert.deepEqual(settings, { ok: null });
  assert.equal(settled, false);
  fs.writeFileSync(gate, '');
  const answer = await inspecting;
  assert.deepEqual(summary(answer.ok), [['picture.png', 'image', 256, 128]]);
});

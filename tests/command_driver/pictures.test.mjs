// The picture commands end to end: the program's start-up on the headless shell (the command
// driver), its dialogs answered by the test, the real host runtime beside it and a real
// memory.db: the avatar, a Journey's picture, a persona's medal and its removal with the
// persona.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';
import { pngOf } from '../fixtures/png.mjs';

const medals = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'public', 'persona-medals');

let home;
let driver;

// A PNG of `width` x `height` grey pixels; with `claim`, the header says another size.
function png(width, height, claim = null) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width, 0x60)]);
  return pngOf({ width: claim?.[0] ?? width, height: claim?.[1] ?? height, colourType: 0, rows: Array.from({ length: height }, () => row) });
}

const bytesOf = (url) => Buffer.from(url.slice('data:image/png;base64,'.length), 'base64');
const sizeOf = (bytes) => [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];

function answerDialog(paths) {
  driver.child.stdin.write(`${JSON.stringify({ request: 'dialog_answer', paths })}\n`);
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pictures-')));
  fs.writeFileSync(path.join(home, 'photo.png'), png(900, 300));
  driver = new Driver(home);
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

test('the avatar is chosen, kept as a 512 x 512 PNG, loaded and removed', async () => {
  assert.equal(await driver.ok('load_user_avatar'), null);
  answerDialog(null);
  assert.equal(await driver.ok('import_user_avatar'), null);

  answerDialog([path.join(home, 'photo.png')]);
  const url = await driver.ok('import_user_avatar');
  const stored = fs.readFileSync(path.join(home, 'data', IDENTIFIER, 'user-avatar', 'avatar.png'));
  assert.deepEqual(bytesOf(url), stored);
  assert.deepEqual(sizeOf(stored), [512, 512]);
  assert.equal(await driver.ok('load_user_avatar'), url);

  // Hostile files are refused with the user's sentences, and the avatar stays as it was.
  const hostile = [
    ['huge-header.png', png(1, 1, [100_000, 100_000]), 'The selected image could not be safely decoded.'],
    ['six-mib.png', Buffer.concat([png(4, 4), Buffer.alloc(6 * 1024 * 1024)]), 'Choose a PNG, JPEG, or WebP image no larger than 5 MiB.'],
    ['really-a-gif.jpg', Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1'), 'Only PNG, JPEG, and WebP images are supported.'],
    ['truncated.png', png(64, 64).subarray(0, 60), 'The selected image could not be safely decoded.'],
  ];
  for (const [name, bytes, sentence] of hostile) {
    fs.writeFileSync(path.join(home, name), bytes);
    answerDialog([path.join(home, name)]);
    assert.equal(await driver.error('import_user_avatar'), sentence, name);
  }
  assert.equal(await driver.ok('load_user_avatar'), url);
  assert.deepEqual(fs.readdirSync(path.join(home, 'data', IDENTIFIER, 'user-avatar')), ['avatar.png']);

  assert.equal(await driver.ok('remove_user_avatar'), null);
  assert.equal(await driver.ok('load_user_avatar'), null);
});

test("a Journey's picture is kept in the bound home's data folder", async () => {
  answerDialog([path.join(home, 'photo.png')]);
  const url = await driver.ok('import_journey_custom_image', { journeyId: 'Trip_2024' });
  assert.ok(fs.existsSync(path.join(homeDataFolder(home), 'journey-appearance', 'Trip_2024.png')));
  assert.equal(await driver.ok('load_journey_custom_image', { journeyId: 'Trip_2024' }), url);
  assert.equal(
    await driver.error('import_journey_custom_image', { journeyId: 'trip.2024' }),
    'Journey appearance requires a valid canonical Journey ID.',
  );
  assert.equal(await driver.ok('remove_journey_custom_image', { journeyId: 'Trip_2024' }), null);
  assert.equal(await driver.ok('load_journey_custom_image', { journeyId: 'Trip_2024' }), null);
});

test('a persona takes a built-in medal, byte for byte, and loses it with its deletion', async () => {
  await driver.ok('create_persona', { request: { persona: 'guide', name: 'The Guide', prompt: 'Lead.' } });
  assert.deepEqual(await driver.ok('load_persona_images'), {});
  const url = await driver.ok('choose_persona_medal', { persona: 'guide', medal: 'stoic' });
  // The program's medal is the page's own file.
  assert.deepEqual(bytesOf(url), fs.readFileSync(path.join(medals, 'stoic.png')));
  assert.deepEqual(await driver.ok('load_persona_images'), { guide: url });
  assert.equal(
    await driver.error('choose_persona_medal', { persona: 'guide', medal: 'Stoic' }),
    'Unknown built-in medal.',
  );

  const preview = await driver.ok('preview_persona_deletion', { persona: 'guide' });
  assert.equal(preview.image, true);
  const deleted = await driver.ok('delete_persona', { persona: 'guide', expectedDigest: preview.digest });
  assert.equal(deleted.problem, null);
  assert.deepEqual(await driver.ok('load_persona_images'), {});
  assert.ok(!fs.existsSync(path.join(homeDataFolder(home), 'persona-appearance', 'guide.png')));
});

test('a link in place of the persona pictures is refused and never followed', async () => {
  const folder = path.join(homeDataFolder(home), 'persona-appearance');
  fs.rmSync(folder, { recursive: true, force: true });
  const elsewhere = path.join(home, 'elsewhere');
  fs.mkdirSync(elsewhere);
  fs.writeFileSync(path.join(elsewhere, 'guide.png'), fs.readFileSync(path.join(medals, 'coach.png')));
  fs.symlinkSync(elsewhere, folder);
  const sentence = 'Persona appearance storage must not be a symbolic link.';
  assert.equal(await driver.error('load_persona_images'), sentence);
  assert.equal(await driver.error('choose_persona_medal', { persona: 'guide', medal: 'stoic' }), sentence);
  assert.equal(await driver.error('remove_persona_image', { persona: 'guide' }), sentence);
  assert.equal(await driver.error('import_persona_image', { persona: 'guide' }), sentence);
  assert.deepEqual(fs.readdirSync(elsewhere), ['guide.png']);
  assert.deepEqual(fs.readFileSync(path.join(elsewhere, 'guide.png')), fs.readFileSync(path.join(medals, 'coach.png')));
  fs.unlinkSync(folder);
});

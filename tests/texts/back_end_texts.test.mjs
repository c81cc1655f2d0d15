// Every sentence the back end may send the page (the program's C++ sources and the host
// runtime's scripts) is in the page's table of back-end sentences, which gives it in Brazilian
// Portuguese; the few that never reach the page are listed in not-shown.json with the reason.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { backEndSentences, coveredBy } from './sentences.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const table = JSON.parse(readFileSync(join(root, 'web/src/texts/back-end.pt-BR.json'), 'utf8'));
const notShown = Object.values(JSON.parse(readFileSync(join(here, 'not-shown.json'), 'utf8'))).flat();
const sentences = backEndSentences(root);

test('every sentence the back end sends is in the table of its sentences', () => {
  const covered = coveredBy(Object.keys(table));
  const missing = sentences.filter((s) => !covered(s.text) && !notShown.includes(s.text));
  assert.deepEqual(
    missing.map((s) => `${s.where}: ${JSON.stringify(s.text)}`),
    [],
    'add each to web/src/texts/back-end.pt-BR.json as an English pattern with its Portuguese',
  );
});

test('the texts listed as never shown are still in the sources', () => {
  const found = new Set(sentences.map((s) => s.text));
  assert.deepEqual(notShown.filter((text) => !found.has(text)), []);
});

test('the reading of the sources finds sentences, their pieces and nothing that is code', async (t) => {
  const { readsAsSentence } = await import('./sentences.mjs');
  for (const [text, reads] of [
    ['Could not read the selected image: ', true],
    [' files to one message.', true],
    ['Pi could not be started.', true],
    [' at ', false],
    ['journey_id', false],
    ['SELECT id FROM journeys WHERE ', false],
    ['{"schemaVersion":"1.0.0"}', false],
    ['application/json', false],
  ]) {
    await t.test(JSON.stringify(text), () => assert.equal(readsAsSentence(text), reads));
  }
  assert.ok(sentences.length > 500, `only ${sentences.length} sentences found`);
});

// The page's agent settings and model intents documents end to end, through the program's
// start-up on the headless shell and its real application data folder.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let driver;

before(() => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-documents-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const appData = () => path.join(home, 'data', IDENTIFIER);

// As the page writes them: pretty, two spaces.
const settings = `${JSON.stringify(
  {
    schemaVersion: '1.1.0',
    globalProfile: { model: { provider: 'anthropic', model: 'claude-x' }, thinkingLevel: 'high', invocationMode: 'ostrel' },
    journeyOverrides: { 'my-journey': { thinkingLevel: 'off' } },
    conversationOverrides: { 'my-journey|': {} },
  },
  null,
  2,
)}`;
const intents = JSON.stringify(
  {
    schemaVersion: '2.1.0',
    providerOrder: ['anthropic'],
    intents: [
      {
        id: 'quick',
        label: ' Quick ',
        whenToUse: '',
        bindings: [{ model: { provider: 'anthropic', model: 'claude-x' }, thinkingLevel: 'pi-default' }],
      },
    ],
  },
  null,
  2,
);

const stores = [
  {
    name: 'agent settings',
    file: 'agent-settings.json',
    load: 'load_agent_settings',
    save: 'save_agent_settings',
    document: settings,
    words: 'Agent settings',
    invalid: ['{"schemaVersion":"1.1.0","extra":1}', 'Agent settings root contains unsupported fields.'],
    limit: 262144,
  },
  {
    name: 'model intents',
    file: 'model-intents.json',
    load: 'load_model_intents',
    save: 'save_model_intents',
    document: intents,
    words: 'Model intents',
    invalid: ['{"schemaVersion":"2.0.0","intents":[]}', 'Model intents root is missing a required field.'],
    limit: 65536,
  },
];

for (const store of stores) {
  describe(store.name, () => {
    const file = () => path.join(appData(), store.file);
    const staged = () => `${file()}.tmp`;

    test('no document loads as null and makes nothing', async () => {
      assert.equal(await driver.ok(store.load), null);
      assert.equal(fs.existsSync(file()), false);
      assert.equal(fs.existsSync(staged()), false);
    });

    test('a saved document comes back byte for byte', async () => {
      assert.equal(await driver.ok(store.save, { payload: store.document }), null);
      assert.equal(fs.readFileSync(file(), 'utf8'), store.document);
      assert.equal(await driver.ok(store.load), store.document);
      assert.equal(fs.existsSync(staged()), false);
    });

    test('an invalid document is refused and the saved one stays', async () => {
      const [payload, message] = store.invalid;
      assert.equal(await driver.error(store.save, { payload }), message);
      assert.equal(await driver.error(store.save, { payload: ' '.repeat(store.limit + 1) }), `${store.words} exceed the storage limit.`);
      assert.equal(fs.readFileSync(file(), 'utf8'), store.document);
    });

    test('a document grown past the bound on disk is refused unread', async () => {
      fs.writeFileSync(file(), store.document + ' '.repeat(store.limit));
      assert.equal(await driver.error(store.load), `${store.words} exceed the storage limit.`);
      // The staged file an interrupted save left is cleared by the next save.
      fs.writeFileSync(staged(), 'left over');
      assert.equal(await driver.ok(store.save, { payload: store.document }), null);
      assert.equal(fs.existsSync(staged()), false);
    });

    test('a link that leads nowhere is not taken for a missing document', async () => {
      fs.rmSync(file());
      fs.symlinkSync(path.join(home, 'nowhere'), file());
      assert.equal(await driver.error(store.load), `${store.words} path is not a safe regular file.`);
      assert.equal(await driver.error(store.save, { payload: store.document }), `${store.words} target is not a safe regular file.`);
      assert.equal(fs.readlinkSync(file()), path.join(home, 'nowhere'));
      assert.equal(fs.existsSync(path.join(home, 'nowhere')), false);
      fs.rmSync(file());
    });

    test('a folder in place of the document or the staged file is refused', async () => {
      fs.mkdirSync(file());
      assert.equal(await driver.error(store.load), `${store.words} path is not a safe regular file.`);
      assert.equal(await driver.error(store.save, { payload: store.document }), `${store.words} target is not a safe regular file.`);
      fs.rmdirSync(file());
      fs.mkdirSync(staged());
      assert.equal(
        await driver.error(store.save, { payload: store.document }),
        `Staged ${store.words.toLowerCase()} path is unsafe.`,
      );
      assert.equal(fs.existsSync(file()), false);
      fs.rmdirSync(staged());
    });
  });
}

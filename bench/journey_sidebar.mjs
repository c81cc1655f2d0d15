// The Journeys sidebar with 2,000 Journeys in the real window: how long the tree takes
// to render when the Journeys view is chosen, and how long one search keystroke takes
// until its matches are painted. Run: xvfb-run -a node bench/journey_sidebar.mjs
// (after `cmake --build --preset test`; TESSELIN_BINARY names another build).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

import { binary, invoke, launch, makeHome, waitFor } from '../tests/e2e/harness.mjs';
import { piModelsConfig } from '../tests/fixtures/model_server.mjs';

const identifier = process.env.TESSELIN_IDENTIFIER ?? 'io.quillworks.tesselin';
const repo = resolve(import.meta.dirname, '..');
const rounds = Number(process.env.ROUNDS ?? 5);
const env = { PI_CODING_AGENT_DIR: '', PI_CODING_AGENT_SESSION_DIR: '' };

// 40 roots of 49 Journeys each, 2,000 in all.
function bigRegistry() {
  const roots = [];
  for (let r = 0; r < 40; r += 1) {
    const children = Array.from({ length: 49 }, (_, c) => ({
      id: `journey-${r}-${c}`,
      name: `Journey ${r}.${c} ${['garden', 'trip', 'novel', 'kitchen', 'code'][c % 5]}`,
      description: `Description of Journey ${r}.${c}`,
      status: c % 7 === 0 ? 'completed' : 'active',
      children: [],
    }));
    roots.push({ id: `root-${r}`, name: `Root ${r}`, children });
  }
  return { schemaVersion: '0.1.0', source: 'ostrel', syncedAt: new Date().toISOString(), roots };
}

function installPinnedPi(appData) {
  const { pi } = JSON.parse(readFileSync(join(dirname(binary), 'ostrel-host', 'pin-receipt.json'), 'utf8'));
  const target = join(appData, 'pi', `pi-${pi.version}-${pi.lockfileSha256.slice(0, 12)}`);
  mkdirSync(target, { recursive: true });
  spawnSync('cp', ['-al', join(repo, 'host-runtime', 'pi', 'node_modules'), join(target, 'node_modules')]);
  writeFileSync(
    join(target, 'install-receipt.json'),
    JSON.stringify({ package: pi.package, version: pi.version, lockfileSha256: pi.lockfileSha256, bin: 'dist/bundle/cli.js' }),
  );
}

// Measured inside the page: from the action to the second animation frame after the
// view holds the expected rows (the frame they are painted in).
const measure = `
  const [kind, value, expected, done] = arguments;
  const rows = () => document.querySelectorAll('[data-testid="journey-row"]').length;
  const start = performance.now();
  if (kind === 'view') {
    document.querySelector(value).click();
  } else {
    const input = document.querySelector('[data-testid="sidebar-search"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  const check = () => {
    if (rows() !== expected) { requestAnimationFrame(check); return; }
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
  };
  check();`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const home = makeHome();
let app;
try {
  const agent = join(home.root, '.pi', 'agent');
  mkdirSync(agent, { recursive: true });
  writeFileSync(join(agent, 'models.json'), JSON.stringify(piModelsConfig('http://127.0.0.1:9/v1')));
  app = await launch(home, { env });
  await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
  await invoke(app.driver, 'decline_openrouter_key');
  await invoke(app.driver, 'save_agent_settings', {
    payload: JSON.stringify({
      schemaVersion: '1.1.0',
      globalProfile: { model: { provider: 'fixture', model: 'canned' }, thinkingLevel: 'off', invocationMode: 'ostrel' },
      journeyOverrides: {},
      conversationOverrides: {},
    }),
  });
  await app.stop();
  const appData = join(home.env.XDG_DATA_HOME, identifier);
  installPinnedPi(appData);
  const homes = join(appData, 'homes');
  const [homeId] = existsSync(homes) ? readdirSync(homes) : [];
  writeFileSync(join(homes, homeId, 'journey-registry.json'), JSON.stringify(bigRegistry()));

  app = await launch(home, { env });
  await waitFor(() => app.driver.executeScript('return document.querySelector(\'[data-testid="frame"]\') !== null;'), 'the main frame', 60000);
  const render = [];
  const keystroke = [];
  // Hide inactive is on: every seventh child is completed and hidden.
  const shown = 40 + 40 * 42;
  for (let round = 0; round < rounds; round += 1) {
    await app.driver.executeAsyncScript(measure, 'view', 'button[aria-label="Show Journey activity"]', 0);
    render.push(await app.driver.executeAsyncScript(measure, 'view', 'button[aria-label="Show Journeys"]', shown));
    // "trip" matches one child in five: 400 Journeys, from the whole tree.
    keystroke.push(await app.driver.executeAsyncScript(measure, 'search', 'trip', 400));
    await app.driver.executeAsyncScript(measure, 'search', '', shown);
  }
  const round = (ms) => Math.round(ms);
  console.log(JSON.stringify({
    journeys: 2000,
    treeRowsShown: shown,
    renderMs: { median: round(median(render)), all: render.map(round) },
    searchKeystrokeMs: { median: round(median(keystroke)), all: keystroke.map(round) },
  }));
} finally {
  await app?.stop();
  home.remove();
}

// Temporary: pictures of four screens at 1100x760 (not a test).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';

import { isCompactionRequest, startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import { invoke, launch, makeHome, waitFor } from './harness.mjs';
import { shoot, startScreen } from './screen.mjs';
import { button, conversationMenuItem, layDownWorkspace, piEnv, reach, sendMessage, startJourneyThread, textOf, waitForFrame } from './workspace.mjs';

const label = process.argv[2] ?? 'before';
const size = { width: 1100, height: 760 };
let release = null;
const held = new Promise((done) => { release = done; });
const SUMMARY = '## Goal\n- plan a day in lisbon with museums and trams.\n\n## Progress\nmuseums, trams and lunch found.';
const lastUser = (request) => (request.messages ?? []).filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';
const home = makeHome();
const server = await startModelServer({
  reply: async (request) => {
    if (isCompactionRequest(request)) return { text: SUMMARY };
    if (lastUser(request).includes('slow story')) { await held; return { text: 'The end.' }; }
    return { text: `An answer to: ${lastUser(request).slice(-60)}. `.repeat(3) };
  },
});
await layDownWorkspace(home, { baseUrl: server.baseUrl });
mkdirSync(join(home.root, '.pi', 'agent'), { recursive: true });
writeFileSync(join(home.root, '.pi', 'agent', 'settings.json'), JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
const screen = await startScreen(size);
const app = await launch(home, { env: { ...piEnv, DISPLAY: screen.display } });
const { driver } = app;
const out = `/work/notes/pictures-55/${label}`;
mkdirSync(out, { recursive: true });
const snap = async (name) => {
  const file = await shoot(driver, screen, `scene-${label}-${name}`, size);
  writeFileSync(join(out, `${name}-1100x760.png`), (await import('node:fs')).readFileSync(file));
  console.log('picture', name);
};
try {
  await waitForFrame(driver);
  await driver.manage().window().setRect({ x: 0, y: 0, ...size });
  await snap('0-start-panel');
  await startJourneyThread(driver);
  await snap('1-new-journey-welcome');
  const idle = async () => (await driver.findElements(button('Send message'))).length === 1 && !(await textOf(driver, 'run-status'));
  for (const asked of ['which museums open on monday?', 'and how do the trams run?', 'where should we have lunch?']) {
    await sendMessage(driver, asked);
    await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes(asked.slice(-20)) && (await idle()), 'the answer', 120000);
  }
  const control = await driver.findElement(By.css('[data-testid="context-reading"]'));
  await reach(driver, control);
  await control.click();
  const compact = await waitFor(async () => {
    const [found] = await driver.findElements(By.xpath('//*[@data-testid="context-menu"]//button[normalize-space()="Compact now"]'));
    return found !== undefined && (await found.isEnabled()) ? found : null;
  }, 'Compact now', 30000);
  await compact.click();
  await waitFor(
    () => driver.executeScript('return document.querySelector(\'[data-testid="compaction-notice"]\')?.dataset.status ?? null;').then((s) => s === 'completed'),
    'the compaction', 120000);
  await sendMessage(driver, 'and after lunch?');
  await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes('after lunch') && (await idle()), 'the answer', 120000);
  const chapters = await conversationMenuItem(driver, 'chapters-item').catch(() => null);
  if (chapters !== null) {
    await chapters.click();
    await snap('2-chapters-panel');
    await driver.findElement(button('Close chapter index')).click().catch(() => {});
  } else {
    console.log('no chapters item offered');
    await snap('2-chapters-menu');
  }
  await driver.findElement(button('Search active conversation')).click();
  const field = await waitFor(async () => (await driver.findElements(By.css('input[aria-label="Search loaded Conversation content"]')))[0], 'the search field');
  await field.sendKeys('lunch');
  await snap('3-search-open');
  await driver.findElement(button('Close conversation search')).click().catch(() => {});
  await sendMessage(driver, 'tell me a slow story');
  await waitFor(async () => Boolean(await textOf(driver, 'run-status')), 'the turn to run', 60000);
  await invoke(driver, 'plugin:window|close').catch(() => {});
  await waitFor(() => driver.executeScript('return document.querySelector(\'[data-testid="quit-requested"]\') !== null;'), 'the quit dialog');
  await snap('4-quit-dialog');
} finally {
  release();
  await app.stop();
  await screen.stop();
  await server.close();
  home.remove();
}

// The Agent Canvas in the real window against the real back end and host runtime: a
// Journey with no canvas offers to teach its agent; a canvas drawn by writing canvas.md
// into the Journey's folder is rendered as elements and text (its link and markup stay
// text); and "Teach the agent" writes the request into the Conversation's composer
// without sending it.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { clickWhenReady, launch, makeHome, picture, untilAsserted, waitFor, waitForElement } from './harness.mjs';
import { button, layDownCanvasWorkspace, messageBox, piEnv, startJourneyThread, textOf, waitForFrame } from './workspace.mjs';

const CANVAS = [
  '# Atlas state',
  '',
  '## Rivers mapped',
  '',
  '| River | Done |',
  '| --- | --- |',
  '| Tagus | 🟢 yes |',
  '| Douro | ⏳ not yet |',
  '',
  '```',
  '█████░░░░░ 50%',
  '```',
  '',
  '## Next steps',
  '',
  '- [x] Rivers listed',
  '- [ ] Bridges drawn',
  '',
  'A [link](javascript:alert(1)) and <img src=x onerror="document.title=\'run\'"> stay text.',
  '',
].join('\n');

const surfaceTab = (label) => By.xpath(`//*[@role="tablist" and @aria-label="Operational workspace"]//button[contains(normalize-space(), "${label}")]`);

describe('the Agent Canvas in the real window', () => {
  let home;
  let app;
  let folder;

  before(async () => {
    home = makeHome();
    // The Journey's registered folder, where its agent keeps the canvas, and the Agent Canvas
    // turned on: it is an extension the person turns on.
    folder = await layDownCanvasWorkspace(home);
  });

  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('teaches, then renders a drawn canvas as elements and text', { timeout: 300000 }, async () => {
    app = await launch(home, { env: piEnv });
    const { driver } = app;
    await waitForFrame(driver);
    // Turned on in the settings when the prepared preferences did not carry it.
    if ((await driver.findElements(surfaceTab('Agent Canvas'))).length === 0) {
      await clickWhenReady(driver, button('Open settings'), 'Open settings');
      await clickWhenReady(driver, By.xpath('//button[@role="tab" and normalize-space()="Extensions"]'), 'the Extensions tab');
      await clickWhenReady(driver, By.css('button[title="Turn Agent Canvas on"]'), 'Turn Agent Canvas on');
      await clickWhenReady(driver, By.xpath('//*[@aria-modal="true" and @aria-label="Settings"]//button[normalize-space()="Close"]'), 'Close the settings');
    }
    await startJourneyThread(driver);

    await clickWhenReady(driver, surfaceTab('Agent Canvas'), 'the Agent Canvas tab');
    await waitForElement(driver, button('Teach the agent to draw on the canvas'), 'the undrawn canvas', { timeoutMs: 30000 }).catch(
      async (error) => {
        await picture(driver, 'canvas-0-failed');
        throw new Error(`${error.message}: ${await textOf(driver, 'agent-canvas')}`);
      },
    );
    await untilAsserted(async () => assert.match(await textOf(driver, 'agent-canvas'), /This Journey's agent has not drawn a canvas/),
      'the undrawn canvas\'s words');
    await picture(driver, 'canvas-1-undrawn');
    await clickWhenReady(driver, button('Teach the agent to draw on the canvas'), 'Teach the agent to draw on the canvas');
    const composed = await waitFor(async () => {
      const boxes = await driver.findElements(messageBox);
      const value = boxes.length === 0 ? '' : await boxes[0].getAttribute('value');
      return value.startsWith('I want this Journey,') ? value : null;
    }, 'the teach request in the composer', 30000);
    assert.match(composed, /in a file named exactly canvas\.md at the root of this Journey/);
    assert.match(composed, /\n\nLanguage\. /);
    // Nothing was sent: the composer still holds it and no turn started.
    assert.equal((await driver.findElements(button('Stop'))).length, 0);
    await picture(driver, 'canvas-2-teach-composed');

    // The agent draws: canvas.md at the root of the Journey's folder.
    writeFileSync(join(folder, 'canvas.md'), CANVAS);
    await clickWhenReady(driver, surfaceTab('Agent Canvas'), 'the Agent Canvas tab');
    await waitForElement(driver, By.css('[data-testid="canvas-drawing"]'), 'the drawn canvas', { timeoutMs: 30000 });
    await untilAsserted(async () => assert.equal(await driver.findElement(By.css('[data-testid="canvas-drawing"] :is(h1, h2, h3)')).getText(), 'Atlas state'),
      'the canvas\'s heading');
    // The drawing is shown whole once its heading is.
    assert.deepEqual(
      await driver.executeScript(
        `const table = document.querySelector('[data-testid="canvas-drawing"] table');
         return [...table.querySelectorAll('tr')].map((row) => [...row.children].map((cell) => cell.textContent.trim()));`,
      ),
      [['River', 'Done'], ['Tagus', '🟢 yes'], ['Douro', '⏳ not yet']],
    );
    // Task items show their marks as boxes the reader sees and cannot change.
    const boxes = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="canvas-drawing"] li')].map((item) => {
         const box = item.querySelector('input[type="checkbox"]');
         const rect = box?.getBoundingClientRect();
         return [item.textContent.trim(), box?.checked ?? null, box?.disabled ?? null, rect !== undefined && rect.width > 0 && rect.height > 0];
       });`,
    );
    assert.deepEqual(boxes, [['Rivers listed', true, true, true], ['Bridges drawn', false, true, true]]);
    // Elements and text only: no image, no link address, nothing the page runs.
    const markup = await driver.executeScript(
      `const drawing = document.querySelector('[data-testid="canvas-drawing"]');
       return { images: drawing.querySelectorAll('img').length, links: drawing.querySelectorAll('a[href]').length,
         title: document.title, text: drawing.textContent };`,
    );
    assert.deepEqual([markup.images, markup.links], [0, 0]);
    assert.notEqual(markup.title, 'run');
    assert.match(markup.text, /<img src=x onerror=/);
    await untilAsserted(async () => {
      assert.match(await textOf(driver, 'agent-canvas'), /This canvas has no standing instructions/);
      // Without instructions both requests are offered.
      assert.equal((await driver.findElements(button('Ask the agent to redraw the canvas'))).length, 1);
      assert.equal((await driver.findElements(button('Teach the agent to draw on the canvas'))).length, 1);
    }, 'the drawn canvas\'s instructions and requests');
    await picture(driver, 'canvas-3-drawn');
  });
});

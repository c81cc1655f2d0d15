// What a person sees of one dialog, panel or menu in the real window, read from the page
// itself and from the X screen the window is on (the DOM is not the screen):
// - it lies inside the viewport;
// - what is drawn at its centre and at its title is it or a part of it, not something over it;
// - its text is not cut: its body, and every part of it that clips, holds what it has,
//   unless that part is a scrolling list that shows at least three whole rows;
// - no two of its buttons side by side touch;
// - no tooltip of the window stands over it.
// A test names the element by a CSS selector; `title` and `body` are selectors inside it
// (by default the dialog's own parts, else its first heading, and itself).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';

import { binary } from './harness.mjs';
import { shoot } from './screen.mjs';

export const xInput = process.env.TESSELIN_X_INPUT ?? join(dirname(dirname(binary)), 'tests', 'x_input');

// Runs the window tests' own pointer and keyboard on `screen` (from screen.mjs).
export function xInputOn(screen, ...args) {
  const run = spawnSync(xInput, args, { env: { ...process.env, DISPLAY: screen.display }, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`x_input ${args.join(' ')}: ${run.stderr || run.error?.message}`);
  return run.stdout;
}

// The popups mapped on the screen (the window's tooltips are popups of their own), in
// screen pixels.
export function popupsOn(screen) {
  return xInputOn(screen, 'popups')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const [id, x, y, width, height] = line.trim().split(/\s+/).map(Number);
      return { id, x, y, width, height };
    });
}

// The page's point (x, y) on the screen: the window's place and the height of what the
// window draws above its page (its menu bar).
export async function screenPoint(driver, x, y) {
  const [left, top, above] = await driver.executeScript(
    'return [window.screenX, window.screenY, window.outerHeight - window.innerHeight];',
  );
  return { x: Math.round(left + x), y: Math.round(top + above + y) };
}

// Moves the screen's pointer over the middle of what `selector` names in the page.
export async function pointAt(driver, screen, selector) {
  const box = await driver.executeScript(
    `const element = document.querySelector(arguments[0]);
     if (element === null) return null;
     const r = element.getBoundingClientRect();
     return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    selector,
  );
  assert.ok(box !== null, `nothing to point at: ${selector}`);
  const at = await screenPoint(driver, box.x, box.y);
  xInputOn(screen, 'move', String(at.x), String(at.y));
  return at;
}

const readPage = `
  const [selector, titleSelector, bodySelector, rowSelector] = arguments;
  const element = document.querySelector(selector);
  if (element === null) return { missing: true };
  const rect = (node) => {
    const r = node.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  };
  const describe = (node) => {
    if (node === null) return 'nothing';
    const label = node.getAttribute && (node.getAttribute('aria-label') || node.getAttribute('data-testid'));
    return node.tagName.toLowerCase() + (node.className && typeof node.className === 'string' ? '.' + node.className.trim().split(/\\s+/).join('.') : '') + (label ? '[' + label + ']' : '');
  };
  const box = rect(element);
  const problems = [];
  const view = { width: window.innerWidth, height: window.innerHeight };
  if (box.width === 0 || box.height === 0) problems.push('it is not drawn (' + box.width + 'x' + box.height + ')');
  if (box.left < -1 || box.top < -1 || box.right > view.width + 1 || box.bottom > view.height + 1) {
    problems.push('it is not inside the viewport ' + view.width + 'x' + view.height + ': ' + JSON.stringify(box));
  }
  const onTop = (what, point) => {
    const hit = document.elementFromPoint(point.x, point.y);
    if (hit === null || !element.contains(hit)) problems.push(what + ' (' + Math.round(point.x) + ', ' + Math.round(point.y) + ') shows ' + describe(hit) + ', not it');
  };
  onTop('its centre', { x: box.left + box.width / 2, y: box.top + box.height / 2 });
  const title = titleSelector === null
    ? element.querySelector('[data-modal-part="title"]') ?? element.querySelector('h2, h3, header')
    : element.querySelector(titleSelector);
  if (titleSelector !== null && title === null) problems.push('it has no title ' + titleSelector);
  if (title !== null) {
    const t = rect(title);
    onTop('its title', { x: t.left + Math.min(t.width / 2, 40), y: t.top + t.height / 2 });
  }
  const body = bodySelector === null ? element.querySelector('[data-modal-part="body"]') ?? element : element.querySelector(bodySelector);
  if (body === null) problems.push('it has no body ' + bodySelector);
  // A part that clips: its own text or its rows cut, unless it is a list that scrolls and
  // shows three whole rows.
  const rowsShown = (part) => {
    const within = rect(part);
    const rows = [...part.querySelectorAll(rowSelector)].filter((row) => row.getClientRects().length > 0);
    return rows.filter((row) => {
      const r = rect(row);
      return r.height > 0 && r.top >= within.top - 1 && r.bottom <= within.bottom + 1;
    }).length;
  };
  const clipping = [body, ...element.querySelectorAll('*')].filter((part, index, all) => {
    if (part === null || all.indexOf(part) !== index) return false;
    if (part.getClientRects().length === 0) return false;
    const style = getComputedStyle(part);
    return part === body || ['auto', 'scroll', 'hidden', 'clip'].includes(style.overflowY);
  });
  for (const part of clipping) {
    if (part.scrollHeight > part.clientHeight + 1) {
      const style = getComputedStyle(part);
      const scrolls = style.overflowY === 'auto' || style.overflowY === 'scroll';
      const shown = rowsShown(part);
      if (!scrolls || shown < 3) {
        problems.push(describe(part) + ' cuts its text: ' + part.scrollHeight + ' px in ' + part.clientHeight + (scrolls ? ', and shows ' + shown + ' whole rows' : ''));
      }
    }
  }
  if (body !== null && body.scrollWidth > body.clientWidth + 1) problems.push(describe(body) + ' cuts its text across: ' + body.scrollWidth + ' px in ' + body.clientWidth);
  // Buttons side by side in one row have room between them.
  for (const row of [element, ...element.querySelectorAll('*')]) {
    const buttons = [...row.children].filter((child) => child.tagName === 'BUTTON' && child.getClientRects().length > 0);
    for (let i = 1; i < buttons.length; i += 1) {
      const a = buttons[i - 1].getBoundingClientRect();
      const b = buttons[i].getBoundingClientRect();
      if (Math.abs(a.top - b.top) < 2 && a.height > 0 && b.height > 0 && b.left - a.right < 2) {
        problems.push('its buttons touch: ' + buttons[i - 1].textContent.trim() + ' | ' + buttons[i].textContent.trim());
      }
    }
  }
  return { box, problems, above: window.outerHeight - window.innerHeight, screenX: window.screenX, screenY: window.screenY };
`;

// The problems of what `selector` names, as sentences; none when it is drawn as a person
// should see it.
export async function screenProblems(driver, selector, { screen, title = null, body = null, rows = 'li, [role="menuitem"], .row-frame' } = {}) {
  const read = await driver.executeScript(readPage, selector, title, body, rows);
  if (read.missing) return [`${selector} is not in the page`];
  const problems = [...read.problems];
  if (screen !== undefined) {
    const left = read.screenX + read.box.left;
    const top = read.screenY + read.above + read.box.top;
    for (const popup of popupsOn(screen)) {
      const over = popup.x < left + read.box.width && popup.x + popup.width > left && popup.y < top + read.box.height && popup.y + popup.height > top;
      if (over) problems.push(`a tooltip (${popup.width}x${popup.height} at ${popup.x}, ${popup.y}) stands over it`);
    }
  }
  return problems;
}

// Asserts what `selector` names is drawn whole and on top, and keeps a picture of the
// window as build/e2e-pictures/<name>-<width>x<height>.png.
export async function assertOnScreen(driver, screen, size, name, selector, options = {}) {
  const problems = await screenProblems(driver, selector, { ...options, screen });
  await shoot(driver, screen, name, size);
  assert.deepEqual(problems, [], `${name} at ${size.width}x${size.height}`);
}

// The sizes every dialog, panel and menu is looked at in: the window's default size and a
// larger screen's.
export const checkedSizes = [
  { width: 1100, height: 760 },
  { width: 1440, height: 900 },
];

// The codes a delivery into the companion's home can fail with, as the page knows them:
// every rejection the host runtime answers with (the back end reads each reason as
// "ostrel_append_<reason>") is one the page tells as final, and every code the page names
// is one that the host runtime or the back end gives.
//
// Run by ctest with the host runtime's own Node.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { DELIVERY_REJECTIONS } from '../../host-runtime/conversations.mjs';
import { maskCpp } from './emitted_events.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The "ostrel_append_…" string literals of the back end's sources, tests left out.
function backEndCodes() {
  const codes = new Set();
  const visit = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const file = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'testing') visit(file);
      } else if (/\.(cpp|h)$/.test(entry.name) && !/_test\.cpp$/.test(entry.name)) {
        for (const literal of maskCpp(fs.readFileSync(file, 'utf8')).literals) {
          if (/^ostrel_append_[a-z_]+$/.test(literal)) codes.add(literal);
        }
      }
    }
  };
  visit(path.join(repo, 'app'));
  return codes;
}

// The page's codes: the final ones (`terminalCodes`) and those it explains (`causes`).
function pageCodes() {
  const text = fs.readFileSync(path.join(repo, 'web', 'src', 'repair', 'ledger.ts'), 'utf8');
  const listed = (name, pattern) => {
    const start = text.indexOf(`export const ${name}`);
    assert.ok(start >= 0, `ledger.ts exports ${name}`);
    const body = text.slice(start, text.indexOf('};', start) + 2).split('as const')[0];
    return [...body.matchAll(pattern)].map((match) => match[1]);
  };
  return {
    terminal: listed('terminalCodes', /"(ostrel_append_[a-z_]+)"/g),
    explained: listed('causes', /^\s+(ostrel_append_[a-z_]+):/gm),
  };
}

test('the page knows every rejection the host gives a delivery, and names no code that nothing gives', () => {
  const rejections = DELIVERY_REJECTIONS.map((reason) => `ostrel_append_${reason}`);
  assert.ok(rejections.includes('ostrel_append_conversation_unavailable'));
  const given = new Set([...backEndCodes(), ...rejections]);
  const { terminal, explained } = pageCodes();
  assert.ok(terminal.length > 0 && explained.length > 0);
  for (const code of rejections) assert.ok(terminal.includes(code), `the page tells ${code} as final`);
  for (const code of [...terminal, ...explained]) assert.ok(given.has(code), `${code} is given by the host runtime or the back end`);
});

// Every character the page's texts and components hold is one the fonts the page names draw on
// a plain Debian desktop. The page asks for system-ui, sans-serif, ui-monospace and monospace,
// which Debian's desktop gives as DejaVu Sans and DejaVu Sans Mono (fonts-dejavu-core): a
// character neither has draws as an empty box there, as the full-width plus once did.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');

// Characters a file holds that are not drawn on the page, with the reason.
const notDrawn = {
  // The canvas request asks the agent for its state marks; the page never shows these words.
  'src/canvas/requests.ts': '🟢🟡🔴✅⏳',
  // Pi's own progress lines, recognised in its output to be left out.
  'src/turn/raw.ts': '⏳',
};

function fontFiles(family) {
  const listed = execFileSync('fc-list', ['--format', '%{file}\n', `:family=${family}`], { encoding: 'utf8' });
  return [...new Set(listed.split('\n').filter((file) => file !== ''))];
}

// The code points a font file draws, from fontconfig's reading of its character map.
function drawn(files) {
  const points = new Set();
  for (const file of files) {
    const ranges = execFileSync('fc-query', ['--format', '%{charset}', file], { encoding: 'utf8' }).trim();
    for (const range of ranges.split(/\s+/)) {
      const [first, last = first] = range.split('-').map((hex) => Number.parseInt(hex, 16));
      for (let point = first; point <= last; point += 1) points.add(point);
    }
  }
  return points;
}

function sources(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return ['testing', 'node_modules'].includes(name) ? [] : sources(path);
    return /\.(tsx?|css|json)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

test('the page holds no character the fonts it names cannot draw', () => {
  const files = [...fontFiles('DejaVu Sans'), ...fontFiles('DejaVu Sans Mono')];
  assert.ok(files.length >= 2, 'DejaVu Sans and DejaVu Sans Mono are not installed: install fonts-dejavu-core');
  const fonts = drawn(files);
  const missing = [];
  for (const path of [...sources(join(web, 'src')), join(web, 'index.html')]) {
    const name = relative(web, path);
    const allowed = notDrawn[name] ?? '';
    const seen = new Set();
    for (const character of readFileSync(path, 'utf8')) {
      const point = character.codePointAt(0);
      if (point < 0x20 || fonts.has(point) || allowed.includes(character) || seen.has(character)) continue;
      seen.add(character);
      missing.push(`${name}: ${character} (U+${point.toString(16).toUpperCase().padStart(4, '0')})`);
    }
  }
  assert.deepEqual(missing, [], 'draw these with an icon of src/icons/, or with a character the fonts have');
});

test('the exceptions are still there', () => {
  const stale = Object.entries(notDrawn).flatMap(([name, characters]) => {
    const text = readFileSync(join(web, name), 'utf8');
    return [...characters].filter((character) => !text.includes(character)).map((character) => `${name}: ${character}`);
  });
  assert.deepEqual(stale, []);
});

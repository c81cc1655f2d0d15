// The class-name check on a small component and style sheet of its own.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { classUses, cssClasses, readHooks, unstyled } from './class-names.mjs';

test('finds each class a component gives that no rule draws, through the forms a value takes', () => {
  const folder = mkdtempSync(join(tmpdir(), 'class-names-'));
  try {
    const file = join(folder, 'Dialog.tsx');
    writeFileSync(
      file,
      `const parts = ["frame", open ? "frame-open" : "frame-shut"];
       export function Dialog({ open, tone, size }: { open: boolean; tone: string; size: string }) {
         const shared = { className: "shared-box" };
         return (
           <div className={parts.join(" ")} {...shared}>
             <p className={\`tone tone-\${tone}\`}>x</p>
             <p className={open && "only-open"}>y</p>
             <p className={size === "wide" ? "wide" : "narrow"}>z</p>
             <span className="hooked">w</span>
           </div>
         );
       }`,
    );
    const classes = cssClasses(`
      /* .commented-out { } */
      .frame, .frame-open { color: red; }
      @media (max-width: 40.5rem) { .tone-warm:hover { background: url(a.png); } }
      .shared-box > .wide { margin: 0.5rem; }
    `);
    assert.deepEqual([...classes].sort(), ['frame', 'frame-open', 'shared-box', 'tone-warm', 'wide']);
    const missing = unstyled(classUses([file]), classes, readHooks('hooked  # found by a test\n'));
    // "size" is compared, not given; the pattern tone-* fits tone-warm.
    assert.deepEqual(missing.map((use) => use.name ?? use.pattern.join('*')).sort(), ['frame-shut', 'narrow', 'only-open', 'tone']);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

// The page and the back end speak the same commands and events: every command name the
// page can invoke is in the program's command table or among the shell operations it
// grants the page, every event the page listens to is one the program emits, and what is
// neither is listed in not-built-yet.txt (one name a line) until its back end exists.
//
// Run by ctest with TESSELIN_BACKEND_INTERFACE naming the program that prints the
// back end's tables as built.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { emittedEvents, maskCpp } from './emitted_events.mjs';
import { collectPageNames } from './page_names.mjs';

const repo = path.resolve(import.meta.dirname, '..', '..');
const notBuiltFile = path.join(import.meta.dirname, 'not-built-yet.txt');

function backEnd() {
  const program = process.env.TESSELIN_BACKEND_INTERFACE;
  assert.ok(program, 'TESSELIN_BACKEND_INTERFACE names the program that prints the tables');
  const tables = JSON.parse(execFileSync(program, { encoding: 'utf8' }));
  const emitted = emittedEvents(path.join(repo, 'app'));
  assert.deepEqual(emitted.unresolved, [], 'every emitted event is named by a literal or a constant');
  return {
    commands: new Set([...tables.commands, ...tables.pluginCommands]),
    events: new Set(emitted.events.keys()),
    limits: tables.limits,
  };
}

function notBuiltYet() {
  const lines = fs.readFileSync(notBuiltFile, 'utf8').split('\n').filter((line) => line !== '');
  for (const line of lines) assert.match(line, /^[a-z][a-z0-9_:|-]*$/, `"${line}" is one name`);
  return new Set(lines);
}

const listed = (names) => [...names].sort().join('\n');

describe('the page and the back end', () => {
  const page = collectPageNames(path.join(repo, 'web'));
  const backend = backEnd();
  const pending = notBuiltYet();

  test('every name the page uses can be told from its sources', () => {
    assert.deepEqual(page.unresolved, []);
    assert.ok(page.commands.has('inspect_runtime_channel') && page.events.size > 0);
  });

  for (const [kind, used, known] of [
    ['command', page.commands, backend.commands],
    ['event', page.events, backend.events],
  ]) {
    test(`every ${kind} the page uses is the back end's or listed as not built yet`, () => {
      const unknown = [...used].filter(([name]) => !known.has(name) && !pending.has(name));
      assert.deepEqual(
        unknown.map(([name, places]) => `${name} (${places.join(', ')})`),
        [],
        `add the back end, or the name to ${path.relative(repo, notBuiltFile)}`,
      );
    });
  }

  test('the limits the page keeps a copy of are the back end\'s', () => {
    const settings = fs.readFileSync(path.join(repo, 'web', 'src', 'agent', 'settings.ts'), 'utf8');
    const copy = settings.match(/^export const threadIdMaxBytes = (\d+);$/m);
    assert.ok(copy, 'web/src/agent/settings.ts exports threadIdMaxBytes as a number');
    assert.equal(Number(copy[1]), backend.limits.threadIdMaxBytes);
  });

  test('the not-built-yet list holds only names the page uses and the back end lacks', () => {
    const built = [...pending].filter((name) => backend.commands.has(name) || backend.events.has(name));
    assert.equal(listed(built), '', 'built since: remove them from the list');
    const unused = [...pending].filter((name) => !page.commands.has(name) && !page.events.has(name));
    assert.equal(listed(unused), '', 'the page no longer uses them: remove them from the list');
  });
});

describe('reading the names', () => {
  test('the page collector follows constants, unions and helpers, and reports what it cannot read', () => {
    const fixture = path.join(import.meta.dirname, 'fixture');
    const found = collectPageNames(fixture);
    assert.deepEqual([...found.commands.keys()].sort(), [
      'from_constant',
      'narrow_branch',
      'through_helper',
      'through_namespace',
      'through_two_helpers',
      'union_a',
      'union_b',
    ]);
    assert.deepEqual([...found.events.keys()], ['default-event']);
    assert.deepEqual(
      found.unresolved.map((entry) => entry.replace(/ .*/, '')),
      ['src/area.ts:23:', 'src/area.ts:25:', 'src/area.ts:26:'],
    );
  });

  test('emitted events are read from code, not from comments or literal text', () => {
    const source = [
      'inline constexpr std::string_view kDone = "done-event";',
      'void emit(std::string_view event, const nlohmann::ordered_json& payload) override;',
      '// shell.emit("in-a-comment", nullptr);',
      'const char* script = R"JS(api.emit("in-a-script", 1))JS";',
      'shell.emit("plain-event", nullptr); shell_->emit(kDone, {});',
      'shell.emit(name_of(kind), {});',
    ].join('\n');
    const { code } = maskCpp(source);
    assert.ok(!code.includes('in-a-comment') && !code.includes('in-a-script'));
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'emitted-events-'));
    try {
      fs.mkdirSync(path.join(folder, 'app', 'part'), { recursive: true });
      fs.writeFileSync(path.join(folder, 'app', 'part', 'events.cpp'), source);
      const { events, unresolved } = emittedEvents(path.join(folder, 'app'));
      assert.deepEqual([...events.keys()].sort(), ['done-event', 'plain-event']);
      assert.deepEqual(unresolved, ['app/part/events.cpp:6: emit(name_of(kind), ...)']);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
});

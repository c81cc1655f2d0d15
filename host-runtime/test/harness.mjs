// Starts host.mjs as a real child with the Node running the tests and reads its lines.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { fileURLToPath } from 'node:url';

export const HOST_SCRIPT = fileURLToPath(new URL('../host.mjs', import.meta.url));
const RUNTIME_FOLDER = path.dirname(HOST_SCRIPT);
const DEADLINE_MS = 20000;

export function tempFolder(t) {
  const folder = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-host-test-')));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// A copy of the runtime's scripts in a folder of its own.
export function runtimeCopy(t) {
  const folder = tempFolder(t);
  for (const name of fs.readdirSync(RUNTIME_FOLDER)) {
    if (!name.endsWith('.mjs')) continue;
    fs.copyFileSync(path.join(RUNTIME_FOLDER, name), path.join(folder, name));
  }
  return path.join(folder, 'host.mjs');
}

function withDeadline(promise, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), DEADLINE_MS);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

export class Host {
  // The child gets the same bare environment Tesselin gives it, plus what a test adds.
  constructor({ script = HOST_SCRIPT, env = {} } = {}) {
    this.child = spawn(process.execPath, [script], {
      cwd: path.dirname(script),
      env,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.pending = Buffer.alloc(0);
    this.lines = [];
    this.waiters = [];
    this.stdoutEnded = false;
    this.stderrText = '';
    this.nextId = 1;
    this.child.stdout.on('data', (chunk) => {
      this.pending = Buffer.concat([this.pending, chunk]);
      for (let at = this.pending.indexOf(10); at >= 0; at = this.pending.indexOf(10)) {
        this.lines.push(this.pending.subarray(0, at).toString('utf8'));
        this.pending = this.pending.subarray(at + 1);
      }
      this.wake();
    });
    this.child.stdout.on('end', () => {
      this.stdoutEnded = true;
      this.wake();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      this.stderrText += text;
    });
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // The next stdout line as text, or null once the output ended.
  nextLine() {
    const take = () =>
      new Promise((resolve) => {
        const attempt = () => {
          if (this.lines.length > 0) resolve(this.lines.shift());
          else if (this.stdoutEnded) resolve(null);
          else this.waiters.push(attempt);
        };
        attempt();
      });
    return withDeadline(take(), 'a line from the host');
  }

  async handshake() {
    const line = await this.nextLine();
    return JSON.parse(line);
  }

  send(line) {
    this.child.stdin.write(`${line}\n`);
  }

  async call(method, params) {
    const id = this.nextId++;
    this.send(JSON.stringify({ id, method, params }));
    const line = await this.nextLine();
    if (line === null) throw new Error(`the host ended; stderr: ${this.stderrText}`);
    const reply = JSON.parse(line);
    if (reply.id !== id) throw new Error(`reply ${line} does not answer ${id}`);
    return reply;
  }

  async end() {
    this.child.stdin.end();
    return withDeadline(this.exited, 'the host to exit');
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}

// A host with its handshake read, killed when the test ends if it is still running.
export async function startedHost(t, options) {
  const host = new Host(options);
  t.after(() => host.kill());
  const ready = await host.handshake();
  if (ready.type !== 'ready') throw new Error(`unexpected first line ${JSON.stringify(ready)}`);
  return host;
}

// A host and a home it made, with calls that carry the home's dbPath as Tesselin adds it.
// `call(method, request, extra)` sends {dbPath, request, ...extra}; `ok` asserts success and
// answers the result, `refused` asserts a refusal and answers the error, `reason` its reason.
export async function homeWithHost(t, options) {
  const root = tempFolder(t);
  const home = path.join(root, 'ana');
  const host = await startedHost(t, options);
  const made = await host.call('createMarkedHome', {
    request: { homePath: home, userName: 'ana' },
  });
  assert.equal(made.ok, true, JSON.stringify(made));
  const dbPath = path.join(home, 'memory.db');
  // The tests lay out their own Journeys (some their own journeys table): the home as it
  // was before the seed laid its first Journey, unless a test asks for the seed.
  if (!options?.keepSeed) withDatabase(dbPath, (db) => db.exec('DROP TABLE journeys'));
  const call = (method, request, extra = {}) =>
    host.call(method, request === undefined ? { dbPath, ...extra } : { dbPath, request, ...extra });
  const ok = async (method, request) => {
    const reply = await call(method, request);
    assert.equal(reply.ok, true, `${method}: ${JSON.stringify(reply)}`);
    return reply.result;
  };
  const refused = async (method, request) => {
    const reply = await call(method, request);
    assert.equal(reply.ok, false, `${method} ${JSON.stringify(request)} was accepted`);
    return reply.error;
  };
  const reason = async (method, request) => (await refused(method, request)).reason;
  return { root, home, dbPath, host, call, ok, refused, reason };
}

// Runs `body` with the database open and closes it again.
export function withDatabase(dbPath, body) {
  const db = new DatabaseSync(dbPath);
  try {
    return body(db);
  } finally {
    db.close();
  }
}

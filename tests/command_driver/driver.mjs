// The command driver as a child: page calls in, answers out (see tests/command_driver/main.cpp).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export const IDENTIFIER = 'io.quillworks.tesselin';

// One running driver; call() sends a page call and resolves with its answer line.
// The bound home's data folder under the application data folder of `home`.
export function homeDataFolder(home) {
  const binding = JSON.parse(
    fs.readFileSync(path.join(home, 'data', IDENTIFIER, 'runtime-home.v2.json'), 'utf8'),
  );
  const marker = JSON.parse(
    fs.readFileSync(path.join(binding.homePath, '.ostrel-desktop', 'home.json'), 'utf8'),
  );
  return path.join(home, 'data', IDENTIFIER, 'homes', marker.homeId);
}

// A call a test leaves behind when it kills the driver fails unheard; one it awaits fails
// the test.
function unawaitedIsFine(answer) {
  answer.catch(() => undefined);
  return answer;
}

export class Driver {
  // `home` becomes HOME, with the XDG data folder inside it.
  // `env` is added to the program's environment.
  // `captureStderr`: the program's error stream is kept in `stderr` instead of shown.
  // `program`: another build of the driver than TESSELIN_COMMAND_DRIVER's.
  // `wrap`: a command the program runs under (its first element the executable), such as
  // strace's.
  constructor(home, extraArguments = [], env = {}, { captureStderr = false, program: other, wrap = [] } = {}) {
    const program = other ?? process.env.TESSELIN_COMMAND_DRIVER;
    assert.ok(program, 'TESSELIN_COMMAND_DRIVER names the driver');
    const command = [...wrap, program, '--timeout', '60', ...extraArguments];
    this.child = spawn(command[0], command.slice(1), {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), ...env },
      stdio: ['pipe', 'pipe', captureStderr ? 'pipe' : 'inherit'],
    });
    this.stderr = '';
    this.child.stderr?.on('data', (data) => { this.stderr += data; });
    // Resolves with the program's exit code (a signal's name when one ended it); fails
    // when the program could not start.
    this.exited = new Promise((resolve, reject) => {
      this.child.on('exit', (code, signal) => resolve(code ?? signal));
      this.child.on('error', (error) => reject(new Error(`the command driver (${program}) could not start: ${error.message}`)));
    });
    // Awaited by whoever stops the driver; a test that kills it need not.
    this.exited.catch(() => undefined);
    // Once its output is read to the end, no call still waiting will be answered: it fails
    // with how the driver ended rather than waiting for ever.
    this.child.on('close', (code, signal) => {
      const ended = new Error(`the command driver ended (${signal ?? code}) before it answered${this.stderr ? `:\n${this.stderr}` : ''}`);
      for (const { reject } of this.waiting.splice(0)) reject(ended);
      for (const { reject } of this.started.values()) reject(ended);
      this.started.clear();
    });
    this.waiting = [];
    this.started = new Map();
    this.nextId = 0;
    // Every event to the page so far, in order: {event, payload}.
    this.events = [];
    this.eventWaiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      if ('event' in answer) {
        this.events.push(answer);
        this.eventWaiters = this.eventWaiters.filter((waiter) => !waiter(answer));
        return;
      }
      if ('id' in answer) {
        this.started.get(answer.id)?.resolve(answer);
        this.started.delete(answer.id);
        return;
      }
      this.waiting.shift()?.resolve(answer);
    });
  }

  // Sends a call without waiting for it: later calls go out at once. Resolves with its
  // answer line.
  start(command, args = {}) {
    const id = String(this.nextId++);
    return unawaitedIsFine(new Promise((resolve, reject) => {
      this.started.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ command, args, id })}\n`);
    }));
  }

  // Resolves with the first event from now on that `wanted` accepts.
  nextEvent(wanted) {
    return new Promise((resolve) => {
      this.eventWaiters.push((event) => {
        if (!wanted(event)) return false;
        resolve(event);
        return true;
      });
    });
  }

  call(command, args = {}) {
    return unawaitedIsFine(new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ command, args })}\n`);
    }));
  }

  async ok(command, args) {
    const answer = await this.call(command, args);
    assert.ok('ok' in answer, `${command} failed: ${answer.error}`);
    return answer.ok;
  }

  async error(command, args) {
    const answer = await this.call(command, args);
    assert.ok('error' in answer, `${command} succeeded: ${JSON.stringify(answer.ok)}`);
    return answer.error;
  }

  stop() {
    this.child.stdin.end();
    return this.exited;
  }
}

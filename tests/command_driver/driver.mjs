// The command driver as a child: page calls in, answers out (see tests/command_driver/main.cpp).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

export const IDENTIFIER = 'io.quillworks.tesselin';

// One running driver; call() sends a page call and resolves with its answer line.
export class Driver {
  // `home` becomes HOME, with the XDG data folder inside it.
  constructor(home, extraArguments = []) {
    const program = process.env.TESSELIN_COMMAND_DRIVER;
    assert.ok(program, 'TESSELIN_COMMAND_DRIVER names the driver');
    this.child = spawn(program, ['--timeout', '60', ...extraArguments], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      if ('event' in answer) return;
      this.waiting.shift()?.(answer);
    });
  }

  call(command, args = {}) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(`${JSON.stringify({ command, args })}\n`);
    });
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
    return new Promise((resolve) => {
      this.child.on('exit', resolve);
      this.child.stdin.end();
    });
  }
}

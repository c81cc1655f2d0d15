// Runs the bundled Pi installer as Tesselin does (the runtime's Node, an empty environment,
// the install root as working folder) against a package server of the test's own on
// 127.0.0.1, with packages and lockfiles the test makes.

import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ssri from 'ssri';
import * as tar from 'tar';
import { bundleInstaller } from '../installer/bundle.mjs';

const RUNTIME_SOURCES = fileURLToPath(new URL('..', import.meta.url));
const DEADLINE_MS = 60000;

export function tempFolder(t) {
  const folder = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'pi-install-test-')));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

let bundled = null;
// The installer as the runtime folder holds it: the bundle beside its settings file.
export function installerScript() {
  bundled ??= (async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pi-install-runtime-'));
    process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
    await bundleInstaller(path.join(folder, 'pi-install.mjs'));
    fs.copyFileSync(path.join(RUNTIME_SOURCES, 'pi-install.json'), path.join(folder, 'pi-install.json'));
    return path.join(folder, 'pi-install.mjs');
  })();
  return bundled;
}

// A package tarball as npm packs one: every entry below "package/". `files` maps a path
// to its text, or to {link: target} for a symbolic link, or {text, mode}.
export async function packTarball(t, files) {
  const folder = path.join(tempFolder(t), 'package');
  fs.mkdirSync(folder);
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(folder, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (Buffer.isBuffer(content)) {
      fs.writeFileSync(file, content);
    } else if (typeof content === 'object' && content.link !== undefined) {
      fs.symlinkSync(content.link, file);
    } else if (typeof content === 'object') {
      fs.writeFileSync(file, content.text, { mode: content.mode });
    } else {
      fs.writeFileSync(file, content);
    }
  }
  const chunks = [];
  const stream = tar.c({ gzip: true, cwd: path.dirname(folder), portable: true }, ['package']);
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

export function manifest(name, version, extra = {}) {
  return JSON.stringify({ name, version, ...extra });
}

// A stand-in Pi that answers --version only when started as the installer must start it:
// with nothing in its environment but HOME (and USERPROFILE) naming one empty folder.
export const FAKE_PI_CLI = `
const fs = require('node:fs');
const keys = Object.keys(process.env).sort().join(',');
if (keys !== 'HOME,USERPROFILE' || fs.readdirSync(process.env.HOME).length !== 0) {
  console.error('unexpected environment: ' + keys);
  process.exit(3);
}
if (process.argv[2] === '--version') console.log(require('../package.json').version);
`;

export const PI_NAME = '@test/fake-pi';
export const PI_VERSION = '1.2.3';

// `padding` adds that many random bytes (which do not compress), for a large download.
export async function fakePiTarball(t, { name = PI_NAME, version = PI_VERSION, cli = FAKE_PI_CLI, extra = {}, padding = 0 } = {}) {
  return packTarball(t, {
    'package.json': manifest(name, version, { bin: { pi: 'bin/cli.js' }, ...extra }),
    'bin/cli.js': cli,
    ...(padding > 0 ? { 'padding.bin': randomBytes(padding) } : {}),
  });
}

function unscoped(name) {
  return name.startsWith('@') ? name.slice(name.indexOf('/') + 1) : name;
}

export function tarballPath(name, version) {
  return `/${name}/-/${unscoped(name)}-${version}.tgz`;
}

// A body sent at `rate` bytes a second (in twentieths of a second), from the byte a range
// request asks for. With `stallAt`, the connection goes silent at that byte and stays open
// without sending: once when `stallOnce`, else every time.
function pacedAnswer(server, request, response, body, behaviour) {
  const { rate, stallAt, stallOnce = true } = behaviour;
  const range = /^bytes=([0-9]+)-$/.exec(request.headers.range ?? '');
  let at = range === null ? 0 : Number(range[1]);
  if (range !== null) {
    response.writeHead(206, { 'content-length': body.length - at, 'content-range': `bytes ${at}-${body.length - 1}/${body.length}` });
  } else {
    response.writeHead(200, { 'content-length': body.length });
  }
  const slice = Math.max(1, Math.round(rate / 20));
  const stallsHere = stallAt !== undefined && !(stallOnce && server.stalled.has(request.url));
  const send = () => {
    if (response.destroyed) return;
    let end = Math.min(body.length, at + slice);
    if (stallsHere && at <= stallAt && end >= stallAt) end = stallAt;
    response.write(body.subarray(at, end));
    at = end;
    if (at === body.length) {
      response.end();
    } else if (stallsHere && at === stallAt) {
      server.stalled.add(request.url);
    } else {
      setTimeout(send, 50);
    }
  };
  send();
}

// The package server. `packages` maps a tarball path to its bytes; `behaviour` may map a
// path to "cut" (half the body, then the connection is dropped), "hold" (no answer until
// release()), a status number, or {rate, stallAt, stallOnce} for a slow link that honours
// range requests (see pacedAnswer). `ranges` lists the range each request asked for.
export async function packageServer(t) {
  const server = {
    packages: new Map(),
    behaviour: new Map(),
    requests: [],
    ranges: [],
    stalled: new Set(),
    held: [],
    release() {
      for (const answer of this.held.splice(0)) answer();
    },
  };
  let heldWaiter = null;
  const http_ = http.createServer((request, response) => {
    server.requests.push(request.url);
    server.ranges.push({ url: request.url, range: request.headers.range ?? null });
    const body = server.packages.get(request.url);
    const behaviour = server.behaviour.get(request.url);
    const answer = () => {
      if (body === undefined || typeof behaviour === 'number') {
        response.writeHead(typeof behaviour === 'number' ? behaviour : 404).end();
      } else if (typeof behaviour === 'object') {
        pacedAnswer(server, request, response, body, behaviour);
      } else if (behaviour === 'cut') {
        response.writeHead(200, { 'content-length': body.length });
        response.write(body.subarray(0, body.length >> 1), () => response.destroy());
      } else {
        response.writeHead(200, { 'content-length': body.length }).end(body);
      }
    };
    if (behaviour === 'hold') {
      server.held.push(answer);
      heldWaiter?.();
    } else {
      answer();
    }
  });
  server.whenHeld = () =>
    new Promise((resolve) => {
      if (server.held.length > 0) resolve();
      else heldWaiter = resolve;
    });
  await new Promise((resolve) => http_.listen(0, '127.0.0.1', resolve));
  server.url = `http://127.0.0.1:${http_.address().port}`;
  t.after(() => {
    server.release();
    http_.closeAllConnections();
    return new Promise((resolve) => http_.close(resolve));
  });
  return server;
}

// Serves each package and writes the lockfile that pins them. `packages` is a list of
// {key, name, version, tarball, entry?}; the first one is the pinned package.
export function lockfileFor(t, server, packages, { integrityOf = (item) => ssri.fromData(item.tarball, { algorithms: ['sha512'] }).toString() } = {}) {
  const lock = {
    name: 'pinned',
    version: '1.0.0',
    lockfileVersion: 3,
    requires: true,
    packages: { '': { name: 'pinned', version: '1.0.0', dependencies: { [packages[0].name]: packages[0].version } } },
  };
  for (const item of packages) {
    if (item.tarball !== undefined) server.packages.set(tarballPath(item.name, item.version), item.tarball);
    lock.packages[item.key] = { version: item.version, integrity: integrityOf(item), ...item.entry };
  }
  const folder = tempFolder(t);
  const file = path.join(folder, 'package-lock.json');
  fs.writeFileSync(file, `${JSON.stringify(lock, null, 2)}\n`);
  return { file, sha256: createHash('sha256').update(fs.readFileSync(file)).digest('hex') };
}

export function targetFor(root, sha256, version = PI_VERSION) {
  return path.join(root, `pi-${version}-${sha256.slice(0, 12)}`);
}

export function installerArguments({ lockfile, sha256, root, target = targetFor(root, sha256) }) {
  return ['--lockfile', lockfile, '--lock-sha256', sha256, '--pi-root', root, '--target', target];
}

// One run to its end: the event lines it wrote, its stderr and its exit code.
export function startInstaller(argv, { registry, cwd, deadlineMs = DEADLINE_MS, env = {} } = {}) {
  return installerScript().then((script) => {
    const at = argv.indexOf('--pi-root');
    const root = at >= 0 ? argv[at + 1] : undefined;
    const child = spawn(process.execPath, [script, ...argv], {
      cwd: cwd ?? (root !== undefined && fs.statSync(root, { throwIfNoEntry: false })?.isDirectory() ? root : os.tmpdir()),
      env: { ...(registry === undefined ? {} : { OSTREL_INSTALLER_TEST_REGISTRY: registry }), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    let timer;
    const ended = new Promise((resolve, reject) => {
      timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error(`the installer did not end: ${stderr}`));
      }, deadlineMs);
      child.on('close', (code) => {
        clearTimeout(timer);
        const events = stdout.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
        resolve({ code, events, stderr, outcome: events.at(-1) });
      });
    });
    return { child, ended };
  });
}

export async function runInstaller(argv, options) {
  return (await startInstaller(argv, options)).ended;
}

export function readReceipt(target) {
  return JSON.parse(fs.readFileSync(path.join(target, 'install-receipt.json'), 'utf8'));
}

// ---- The Claude models install ----

export const SDK_NAME = '@anthropic-ai/claude-agent-sdk';
export const CLAUDE_CODE_VERSION = '2.1.358';

// A stand-in Claude Code that answers --version only as the installer starts it: with an
// empty environment but HOME (and USERPROFILE). It runs under the runtime's Node by path.
export function fakeClaudeCode({ version = CLAUDE_CODE_VERSION } = {}) {
  return `#!${process.execPath}
const keys = Object.keys(process.env).sort().join(',');
if (keys !== 'HOME,USERPROFILE') { console.error('unexpected environment: ' + keys); process.exit(3); }
if (process.argv[2] === '--version') console.log('${version} (Claude Code)');
`;
}

// The provider's sources as the runtime folder holds them.
export function providerSource(t, files = { 'package.json': '{"type":"module"}\n', 'src/index.ts': 'export default function () {}\n' }) {
  const folder = path.join(tempFolder(t), 'provider');
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), text);
  }
  return folder;
}

// The packages of a Claude models lockfile: the SDK with its manifest, this machine's
// platform package holding `claude`, one for another machine, and zod. `binary` is the
// stand-in's text; `listed` what the manifest says of it (its real digest and size unless
// changed).
export async function claudeModelsPackages(t, { binary = fakeClaudeCode(), listed = {}, manifestVersion = CLAUDE_CODE_VERSION, platform = 'linux-x64' } = {}) {
  const bytes = Buffer.from(binary);
  const manifestJson = {
    version: manifestVersion,
    platforms: {
      [platform]: { binary: 'claude', checksum: createHash('sha256').update(bytes).digest('hex'), size: bytes.length, ...listed },
      'win32-x64': { binary: 'claude.exe', checksum: '0'.repeat(64), size: 1 },
    },
  };
  const version = '0.3.358';
  return [
    {
      key: `node_modules/${SDK_NAME}`,
      name: SDK_NAME,
      version,
      tarball: await packTarball(t, {
        'package.json': manifest(SDK_NAME, version, { type: 'module', main: 'sdk.mjs' }),
        'sdk.mjs': 'export const query = () => { throw new Error("not in this test"); };\n',
        'manifest.json': JSON.stringify(manifestJson),
      }),
    },
    {
      key: `node_modules/${SDK_NAME}-${platform}`,
      name: `${SDK_NAME}-${platform}`,
      version,
      tarball: await packTarball(t, { 'package.json': manifest(`${SDK_NAME}-${platform}`, version), claude: { text: binary, mode: 0o644 } }),
      entry: { optional: true, os: [platform.split('-')[0]], cpu: [platform.split('-')[1]], ...(platform.startsWith('linux') ? { libc: ['glibc'] } : {}) },
    },
    {
      key: `node_modules/${SDK_NAME}-win32-x64`,
      name: `${SDK_NAME}-win32-x64`,
      version,
      tarball: await packTarball(t, { 'package.json': manifest(`${SDK_NAME}-win32-x64`, version) }),
      entry: { optional: true, os: ['win32'], cpu: ['x64'] },
    },
    {
      key: 'node_modules/zod',
      name: 'zod',
      version: '4.6.7',
      tarball: await packTarball(t, { 'package.json': manifest('zod', '4.6.7'), 'index.js': 'export const z = {};\n' }),
    },
  ];
}

export function anthropicTarget(root, sourceSha256, lockSha256) {
  return path.join(root, `anthropic-${sourceSha256.slice(0, 12)}-${lockSha256.slice(0, 12)}`);
}

export function anthropicArguments({ source, sourceSha256, claudeCode = CLAUDE_CODE_VERSION, lockfile, sha256, root, target = anthropicTarget(root, sourceSha256, sha256) }) {
  return [
    '--kind', 'anthropic',
    '--source', source,
    '--source-sha256', sourceSha256,
    '--claude-code', claudeCode,
    '--lockfile', lockfile,
    '--lock-sha256', sha256,
    '--pi-root', root,
    '--target', target,
  ];
}

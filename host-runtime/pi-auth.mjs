// Pi's provider sign-in, status and sign-out, run by Tesselin against the installed Pi with
// that Pi's own credential store and sign-in flows, so what is stored here is what every Pi
// turn reads.
//
//   node pi-auth.mjs login --provider ID --type api_key|oauth --device-id-file FILE --pi ENTRY
//   node pi-auth.mjs status --pi ENTRY
//   node pi-auth.mjs logout --provider ID --pi ENTRY
//
// ENTRY is Pi's command-line script inside its installed package. Standard output carries
// only event lines, one JSON object each:
//   login:  info | progress {message}; select {id, message, options[{id, label}]};
//           prompt {id, kind: text|secret|manual_code, message, placeholder?};
//           prompt_closed {id}; auth_url {url, instructions?}; device_code {userCode,
//           verificationUri}; then done {provider, ready?} or failed {reason, message?}.
//   status: status {providers: [{id, name, apiKey, oauth, oauthName?, stored, ready,
//           keySource?: models_json|environment, models?: [{id, name}]}], problem?}.
//   logout: disconnected {provider, ready?} or failed {reason}.
// Reasons: usage, pi_unavailable, unknown_provider, unsupported_login, not_stored, cancelled,
// login_failed, failed. During a login, standard input takes {"answer":{"id","value"}} and
// {"cancel":true}; its end cancels too. Nothing typed in answer to a prompt (a key, a code) is
// ever written out: not in an event, not on standard error.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const writeOut = process.stdout.write.bind(process.stdout);
// Pi's own messages must not be taken for event lines, nor carry a secret anywhere.
for (const name of ['log', 'info', 'warn', 'error', 'debug']) console[name] = () => {};

const MESSAGE_MAX = 2000;
const PROBLEM_MAX = 4000;
const secrets = [];

function redact(text) {
  let out = String(text);
  for (const secret of secrets) out = out.split(secret).join('[redacted]');
  return out;
}

function cut(text, max) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length <= max) return text;
  // Cut at a character boundary.
  let end = max;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end -= 1;
  return bytes.subarray(0, end).toString('utf8');
}

function say(event) {
  writeOut(`${JSON.stringify(event)}\n`);
}

async function finish(code, event) {
  if (event) say(event);
  await new Promise((done) => writeOut('', done));
  process.exit(code);
}

function parseArguments(argv) {
  const [command, ...rest] = argv;
  const allowed = {
    login: ['--provider', '--type', '--device-id-file', '--pi'],
    status: ['--pi'],
    logout: ['--provider', '--pi'],
  }[command];
  if (!allowed || rest.length !== allowed.length * 2) return null;
  const options = { command };
  for (let i = 0; i < rest.length; i += 2) {
    const name = rest[i];
    if (!allowed.includes(name) || name.slice(2) in options) return null;
    options[name.slice(2)] = rest[i + 1];
  }
  if (command === 'login' && options.type !== 'api_key' && options.type !== 'oauth') return null;
  return options;
}

// The installed package holding the entry script: the nearest package.json above it.
async function loadPi(entry) {
  let folder = path.dirname(path.resolve(entry));
  for (;;) {
    const manifest = path.join(folder, 'package.json');
    if (fs.existsSync(manifest)) {
      const { main } = JSON.parse(fs.readFileSync(manifest, 'utf8'));
      return import(pathToFileURL(path.join(folder, main ?? 'dist/index.js')).href);
    }
    const parent = path.dirname(folder);
    if (parent === folder) throw new Error('no package');
    folder = parent;
  }
}

async function openRuntime(entry) {
  let pi;
  try {
    pi = await loadPi(entry);
  } catch {
    await finish(1, { event: 'failed', reason: 'pi_unavailable' });
  }
  if (typeof pi.ModelRuntime?.create !== 'function') {
    await finish(1, { event: 'failed', reason: 'pi_unavailable' });
  }
  try {
    // Offline: a sign-in, a status or a sign-out never waits on a model catalog.
    return await pi.ModelRuntime.create({ allowModelNetwork: false, signal: AbortSignal.timeout(15_000) });
  } catch {
    return finish(1, { event: 'failed', reason: 'pi_unavailable' });
  }
}

async function readiness(runtime, providerId) {
  try {
    const check = await runtime.checkAuth(providerId);
    if (!check || (check.type !== 'oauth' && check.type !== 'api_key')) return null;
    return check.source ? { type: check.type, source: cut(String(check.source), 200) } : { type: check.type };
  } catch {
    return null;
  }
}

async function storedIds(runtime) {
  const stored = await runtime.listCredentials();
  return new Set(stored.map((credential) => credential.providerId));
}

// Where Pi finds the key it uses for a provider, when that is not a sign-in it keeps:
// "models_json" (the provider's own apiKey in models.json) or "environment".
function keySource(runtime, providerId) {
  let source;
  try {
    source = runtime.getProviderAuthStatus(providerId)?.source;
  } catch {
    return undefined;
  }
  if (source === 'models_json_key' || source === 'models_json_command') return 'models_json';
  return source === 'environment' ? 'environment' : undefined;
}

const MODELS_MAX = 256;

// The models the user's models.json declares for a provider, each with the name Pi gives it.
// Pi keeps the file as it read it in the runtime's configuration; a Pi whose runtime holds it
// otherwise gives none, and the ids alone are shown.
function declaredModels(runtime, providerId) {
  let declared;
  try {
    declared = runtime.config?.getProvider?.(providerId)?.models;
  } catch {
    return [];
  }
  if (!Array.isArray(declared)) return [];
  const models = [];
  for (const { id } of declared) {
    if (typeof id !== 'string' || id === '' || Buffer.byteLength(id) > 200) continue;
    const name = runtime.getModel(providerId, id)?.name;
    if (typeof name === 'string' && name !== '') models.push({ id, name: cut(name, 120) });
    if (models.length === MODELS_MAX) break;
  }
  return models;
}

async function status(runtime) {
  const stored = await storedIds(runtime);
  const providers = [];
  const seen = new Set();
  for (const provider of runtime.getProviders()) {
    seen.add(provider.id);
    const row = {
      id: provider.id,
      name: provider.name || provider.id,
      apiKey: typeof provider.auth?.apiKey?.login === 'function',
      oauth: Boolean(provider.auth?.oauth),
    };
    if (provider.auth?.oauth?.name) row.oauthName = provider.auth.oauth.name;
    row.stored = stored.has(provider.id);
    row.ready = await readiness(runtime, provider.id);
    const source = keySource(runtime, provider.id);
    if (source) row.keySource = source;
    const models = declaredModels(runtime, provider.id);
    if (models.length > 0) row.models = models;
    providers.push(row);
  }
  // Sign-ins kept for providers Pi does not load here (an extension's) can still be removed.
  for (const id of stored) {
    if (!seen.has(id)) providers.push({ id, name: id, apiKey: false, oauth: false, stored: true, ready: null });
  }
  const line = { event: 'status', providers };
  // What Pi could not use, in its own words: a models.json it cannot read or that breaks its
  // rules, a provider it cannot put together. Its providers are then missing from the rows.
  const problem = runtime.getError();
  if (typeof problem === 'string' && problem.trim() !== '') line.problem = cut(problem.trim(), PROBLEM_MAX);
  await finish(0, line);
}

async function logout(runtime, providerId) {
  const provider = runtime.getProvider(providerId);
  let stored;
  try {
    stored = await storedIds(runtime);
  } catch {
    await finish(1, { event: 'failed', reason: 'failed' });
  }
  if (!stored.has(providerId)) {
    if (!provider) await finish(1, { event: 'failed', reason: 'unknown_provider' });
    const ready = await readiness(runtime, providerId);
    if (ready) await finish(1, { event: 'failed', reason: 'not_stored' });
    await finish(0, { event: 'disconnected', provider: providerId });
  }
  try {
    await runtime.logout(providerId);
  } catch (error) {
    // The credential may be gone although the local model state was not brought along.
    if (error?.constructor?.name !== 'CredentialSynchronizationError') {
      await finish(1, { event: 'failed', reason: 'failed' });
    }
  }
  const ready = await readiness(runtime, providerId);
  await finish(0, ready ? { event: 'disconnected', provider: providerId, ready } : { event: 'disconnected', provider: providerId });
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// This installation's id for the providers that ask for one, made on first use and kept.
function deviceId(file) {
  try {
    const kept = fs.readFileSync(file, 'utf8').trim();
    if (UUID.test(kept)) return kept;
  } catch {}
  const id = randomUUID();
  const staged = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(staged, `${id}\n`, { mode: 0o600, flag: 'wx' });
  fs.renameSync(staged, file);
  return id;
}

async function login(runtime, options) {
  const providerId = options.provider;
  const provider = runtime.getProvider(providerId);
  if (!provider) await finish(1, { event: 'failed', reason: 'unknown_provider' });
  const offered = options.type === 'oauth' ? Boolean(provider.auth?.oauth) : typeof provider.auth?.apiKey?.login === 'function';
  if (!offered) await finish(1, { event: 'failed', reason: 'unsupported_login' });

  const controller = new AbortController();
  const pending = new Map();
  let nextPrompt = 1;
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message?.cancel === true) controller.abort();
    const answer = message?.answer;
    if (answer && typeof answer.id === 'string' && typeof answer.value === 'string') {
      pending.get(answer.id)?.(answer.value);
    }
  }).on('close', () => controller.abort());

  const interaction = {
    signal: controller.signal,
    prompt(prompt) {
      const id = `p${nextPrompt++}`;
      const message = cut(redact(prompt.message || 'Enter a value'), MESSAGE_MAX);
      if (prompt.type === 'select') {
        const options = (prompt.options ?? []).map((option) => ({ id: String(option.id), label: cut(String(option.label), 200) }));
        say({ event: 'select', id, message, options });
      } else {
        const kind = prompt.type === 'secret' || prompt.type === 'manual_code' ? prompt.type : 'text';
        const line = { event: 'prompt', id, kind, message };
        if (prompt.placeholder) line.placeholder = cut(String(prompt.placeholder), 300);
        say(line);
      }
      return new Promise((resolve, reject) => {
        const signals = [controller.signal, prompt.signal].filter(Boolean);
        const stop = () => {
          if (!pending.has(id)) return;
          pending.delete(id);
          say({ event: 'prompt_closed', id });
          reject(new Error('Login cancelled'));
        };
        for (const signal of signals) signal.addEventListener('abort', stop, { once: true });
        pending.set(id, (value) => {
          pending.delete(id);
          for (const signal of signals) signal.removeEventListener('abort', stop);
          if (prompt.type !== 'select' && value.length > 0) secrets.push(value);
          resolve(value);
        });
      });
    },
    notify(event) {
      if (event.type === 'auth_url') {
        const line = { event: 'auth_url', url: event.url };
        if (event.instructions) line.instructions = cut(redact(event.instructions), 1000);
        say(line);
      } else if (event.type === 'device_code') {
        say({ event: 'device_code', userCode: event.userCode, verificationUri: event.verificationUri });
      } else if (event.type === 'info' || event.type === 'progress') {
        const links = (event.links ?? []).map((link) => `${link.label ? `${link.label}: ` : ''}${link.url}`);
        say({ event: event.type, message: cut(redact([event.message, ...links].join('\n')), MESSAGE_MAX) });
      }
    },
  };

  try {
    await runtime.login(providerId, options.type, interaction, { getDeviceId: () => deviceId(options['device-id-file']) });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    if (controller.signal.aborted || message === 'Login cancelled') {
      await finish(1, { event: 'failed', reason: 'cancelled' });
    }
    // The credential was stored; only Pi's local model state lags behind, and its next start
    // brings it along.
    if (error?.constructor?.name !== 'CredentialSynchronizationError') {
      const line = { event: 'failed', reason: 'login_failed' };
      const shown = cut(redact(message).trim(), MESSAGE_MAX);
      if (shown) line.message = shown;
      await finish(1, line);
    }
  }
  const ready = await readiness(runtime, providerId);
  await finish(0, ready ? { event: 'done', provider: providerId, ready } : { event: 'done', provider: providerId });
}

const options = parseArguments(process.argv.slice(2));
if (options === null) await finish(2, { event: 'failed', reason: 'usage' });
const runtime = await openRuntime(options.pi);
if (options.command === 'status') await status(runtime).catch(() => finish(1, { event: 'failed', reason: 'failed' }));
else if (options.command === 'logout') await logout(runtime, options.provider);
else await login(runtime, options);

// The Ostrel host runtime: answers Tesselin's requests in JSON lines over stdin and stdout.
//
// Tesselin starts this script with the Node executable of the runtime folder, an empty
// environment (no PATH, no HOME) and the runtime folder as working directory, so nothing
// here may depend on either: every file this script needs is found from import.meta.url.
// Standard output carries the protocol and nothing else; diagnostics go to standard error.
// This file is the protocol and the method table; each area's methods live in a module
// beside it, and every one of them is pinned in the runtime's receipt.

import readline from 'node:readline';

import { deliverOstrelContext, forgetOstrelContext } from './context.mjs';
import {
  appendConversationMessages,
  deleteConversation,
  ensureConversation,
  inspectConversation,
  listJourneyConversations,
  rebindConversationJourney,
  renameConversation,
} from './conversations.mjs';
import {
  adoptHome,
  createMarkedHome,
  inspectHomeForAdoption,
  inspectMigrationState,
} from './homes.mjs';
import {
  addJourney,
  deleteJourneyWithRecords,
  listJourneyMemories,
  listJourneys,
  moveJourney,
  previewJourneyDeletion,
  readJourney,
  readJourneyTree,
  setJourneyProjectPath,
  updateJourney,
} from './journeys.mjs';
import { learnFromConversations } from './learning.mjs';
import {
  createPersona,
  deletePersona,
  listPersonas,
  previewPersonaDeletion,
  readPersona,
  updatePersona,
} from './personas.mjs';
import { HostRefusal } from './shared.mjs';
import { modes } from './test-modes.mjs';

const HOST_PROTOCOL = 1;
const DESKTOP_API_VERSION = 1;

// A stray console.log from any code path must never land in the reply stream.
console.log = console.error;
console.info = console.error;
console.debug = console.error;

// node:sqlite is still flagged experimental in Node 22 and says so on stderr the first time
// it loads. Tesselin keeps the host's stderr as a diagnostic tail, where that notice would
// crowd out what matters, and the client passes no Node options, so it is filtered here.
const originalEmitWarning = process.emitWarning;
process.emitWarning = function emitWarning(warning, ...rest) {
  const type = typeof rest[0] === 'string' ? rest[0] : rest[0]?.type;
  const text = typeof warning === 'string' ? warning : warning?.message;
  if (type === 'ExperimentalWarning' && /sqlite/i.test(String(text))) return;
  return originalEmitWarning.call(process, warning, ...rest);
};

const METHODS = {
  createMarkedHome,
  inspectHomeForAdoption,
  adoptHome,
  inspectMigrationState,
  listPersonas,
  readPersona,
  createPersona,
  updatePersona,
  previewPersonaDeletion,
  deletePersona,
  learnFromConversations,
  deliverOstrelContext,
  forgetOstrelContext,
  listJourneyConversations,
  inspectConversation,
  renameConversation,
  rebindConversationJourney,
  ensureConversation,
  deleteConversation,
  appendConversationMessages,
  addJourney,
  updateJourney,
  moveJourney,
  deleteJourneyWithRecords,
  setJourneyProjectPath,
  previewJourneyDeletion,
  readJourney,
  readJourneyTree,
  listJourneys,
  listJourneyMemories,
};

// ---------------------------------------------------------------------------------------
// The protocol

function writeLine(text) {
  process.stdout.write(`${text}\n`);
}

function readyLine() {
  if (modes.has('protocol-2')) {
    return '{"type":"ready","hostProtocol":2,"desktopApiVersion":1,"methods":[]}';
  }
  if (modes.has('protocol-float')) {
    return '{"type":"ready","hostProtocol":1.0,"desktopApiVersion":1,"methods":[]}';
  }
  if (modes.has('api-float')) {
    return '{"type":"ready","hostProtocol":1,"desktopApiVersion":1.0,"methods":[]}';
  }
  if (modes.has('no-api-version')) return '{"type":"ready","hostProtocol":1,"methods":[]}';
  if (modes.has('no-methods')) return '{"type":"ready","hostProtocol":1,"desktopApiVersion":1}';
  return JSON.stringify({
    type: 'ready',
    hostProtocol: HOST_PROTOCOL,
    desktopApiVersion: DESKTOP_API_VERSION,
    methods: Object.keys(METHODS),
  });
}

// The id as the client wrote it: ids are unsigned 64-bit and JSON numbers lose precision
// past 2^53, so the digits are kept as text. The client writes "id" first, compactly.
function idToken(line, parsed) {
  const match = /^\s*\{\s*"id"\s*:\s*(0|[1-9][0-9]*)\s*[,}]/.exec(line);
  if (match) return match[1];
  if (Number.isSafeInteger(parsed?.id) && parsed.id >= 0) return String(parsed.id);
  return null;
}

function refusalLine(id, refusal) {
  const error = { name: refusal.refusalName, reason: refusal.reason, message: refusal.message };
  return `{"id":${id},"ok":false,"error":${JSON.stringify(error)}}`;
}

async function answer(line) {
  let parsed;
  try {
    parsed = JSON.parse(line);
  } catch {
    parsed = undefined;
  }
  const isObject = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed);
  const id = isObject ? idToken(line, parsed) : null;
  if (id === null) {
    return {
      id: 'null',
      text: refusalLine(
        'null',
        new HostRefusal('HostRequestError', 'malformed_request', 'A request line must be a ' +
          'JSON object with a non-negative integer id.'),
      ),
    };
  }
  const { method, params } = parsed;
  const paramsOk = params !== null && typeof params === 'object' && !Array.isArray(params);
  if (typeof method !== 'string' || !paramsOk) {
    const refusal = new HostRefusal(
      'HostRequestError',
      'invalid_request',
      'A request needs a method name and params as an object.',
    );
    return { id, text: refusalLine(id, refusal) };
  }
  if (modes.has('stderr-secret')) {
    process.stderr.write(`ostrel-host: ${method} with key ${String(params.apiKey)}\n`);
  }
  if (modes.has('exit-on-request')) {
    process.stderr.write('ostrel-host: leaving without an answer\n');
    process.exit(4);
  }
  if (modes.has('echo')) {
    return { id, text: `{"id":${id},"ok":true,"result":${JSON.stringify({ method, params })}}` };
  }
  const handler = Object.hasOwn(METHODS, method) ? METHODS[method] : undefined;
  if (handler === undefined) {
    const refusal = new HostRefusal(
      'CoreCallMissingError',
      'unknown_method',
      `This host has no method ${JSON.stringify(method)}.`,
    );
    return { id, text: refusalLine(id, refusal) };
  }
  try {
    const result = await handler(params);
    return { id, text: `{"id":${id},"ok":true,"result":${JSON.stringify(result ?? null)}}` };
  } catch (error) {
    if (error instanceof HostRefusal) return { id, text: refusalLine(id, error) };
    process.stderr.write(`ostrel-host: ${method} failed: ${error?.stack ?? error}\n`);
    const refusal = new HostRefusal('HostInternalError', 'internal_error', String(error?.message));
    return { id, text: refusalLine(id, refusal) };
  }
}

// The reply as a test mode bends it; without a mode it is the answer unchanged.
function bentReply(id, text) {
  if (modes.has('no-result')) return `{"id":${id},"ok":true}`;
  if (modes.has('error-without-fields')) return `{"id":${id},"ok":false}`;
  if (modes.has('ok-string')) return `{"id":${id},"ok":"yes","result":null}`;
  if (modes.has('id-string')) return `{"id":"${id}","ok":true,"result":null}`;
  if (modes.has('not-json')) return 'this reply is not JSON';
  if (modes.has('wrong-id') && id !== 'null') {
    return `{"id":${BigInt(id) + 1n},"ok":true,"result":null}`;
  }
  if (modes.has('big-reply')) {
    const size = modes.get('big-reply');
    const head = `{"id":${id},"ok":true,"result":"`;
    const tail = '"}';
    return head + 'x'.repeat(Math.max(0, size - head.length - tail.length)) + tail;
  }
  return text;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function main() {
  process.stdout.on('error', (error) => {
    // The client is gone; there is nobody left to answer.
    process.stderr.write(`ostrel-host: standard output failed: ${error.code}\n`);
    process.exit(1);
  });
  if (modes.has('exit-at-once')) {
    process.stderr.write('boom\n');
    process.exit(3);
  }
  if (modes.has('log-before-ready')) {
    process.stderr.write('ostrel-host: starting\n');
    writeLine('starting the Ostrel host');
  }
  const delay = modes.get('delay') ?? 0;
  if (!modes.has('no-handshake')) writeLine(readyLine());

  // One request at a time: the next line is not read until this one's reply is written.
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const raw of lines) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line.trim() === '') continue;
    const { id, text } = await answer(line);
    if (delay > 0) await sleep(delay);
    const reply = bentReply(id, text);
    if (modes.has('cut-reply')) {
      // The reply without its newline, then the end: what a host that dies mid-write leaves.
      process.stdout.write(reply, () => process.exit(5));
      return;
    }
    writeLine(reply);
    if (modes.has('two-replies')) writeLine(reply);
  }
}

await main();

// The companion's command line, as the agent and Tesselin run it ("ostrel" through bin/ostrel,
// or this script with the runtime's Node):
//
//   ostrel identity get journey <journeyId>                 prints the Journey's briefing
//   ostrel identity set journey <journeyId> [--file <file>] replaces it with the text of the
//                                                            file, else of standard input
//
// The home is the one the environment names: DB_PATH (the home's memory.db), else
// OSTREL_HOME with memory.db in it. Exit 0 on success; otherwise a line "Error: <reason>"
// on standard error and exit 1 (2 for a command line it does not understand). Standard
// output carries only what `get` prints.

import fs from 'node:fs';
import path from 'node:path';

import { BRIEFING_MAX, BriefingRefusal, readBriefing, writeBriefing } from './briefings.mjs';
import { DATABASE_FILE, openDatabase } from './database.mjs';
import { lstatOrNull } from './shared.mjs';

const USAGE =
  'usage: ostrel identity get journey <journeyId> | ostrel identity set journey <journeyId> [--file <file>]';
// The same Journey id rule as the host's requests.
const JOURNEY_REFERENCE = /^[A-Za-z0-9_-]{1,128}$/;
// A briefing of BRIEFING_MAX characters takes at most four bytes each.
const INPUT_MAX_BYTES = BRIEFING_MAX * 4;

// node:sqlite says on stderr that it is experimental the first time it loads; a caller reads
// this tool's stderr for its reason, where that notice would stand first.
const originalEmitWarning = process.emitWarning;
process.emitWarning = function emitWarning(warning, ...rest) {
  const type = typeof rest[0] === 'string' ? rest[0] : rest[0]?.type;
  const text = typeof warning === 'string' ? warning : warning?.message;
  if (type === 'ExperimentalWarning' && /sqlite/i.test(String(text))) return;
  return originalEmitWarning.call(process, warning, ...rest);
};

class UsageError extends Error {}
class CliError extends Error {}

function parse(argv) {
  const [group, verb, kind, journeyId, ...rest] = argv;
  if (group !== 'identity' || (verb !== 'get' && verb !== 'set') || kind !== 'journey') {
    throw new UsageError(USAGE);
  }
  if (typeof journeyId !== 'string' || !JOURNEY_REFERENCE.test(journeyId)) {
    throw new UsageError('The Journey id is 1 to 128 letters, digits, "-" or "_".');
  }
  let file = null;
  if (verb === 'set' && rest.length === 2 && rest[0] === '--file') {
    file = rest[1];
  } else if (rest.length > 0) {
    throw new UsageError(USAGE);
  }
  return { verb, journeyId, file };
}

function databasePath(env) {
  const named = env.DB_PATH !== undefined && env.DB_PATH !== '' ? env.DB_PATH
    : env.OSTREL_HOME !== undefined && env.OSTREL_HOME !== '' ? path.join(env.OSTREL_HOME, DATABASE_FILE)
      : null;
  if (named === null) throw new CliError('No Ostrel home is named: set DB_PATH or OSTREL_HOME.');
  if (!path.isAbsolute(named) || named.includes('\0')) throw new CliError('DB_PATH must be an absolute path.');
  const stat = lstatOrNull(named);
  if (stat === null || !stat.isFile()) throw new CliError(`${named} is not an Ostrel database.`);
  return named;
}

// The whole of a stream, refused past the bound rather than held whole.
async function readBounded(stream) {
  const chunks = [];
  let size = 0;
  for await (const chunk of stream) {
    size += chunk.length;
    if (size > INPUT_MAX_BYTES) throw new CliError('The briefing is longer than Ostrel keeps.');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

function decoded(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new CliError('The briefing is not UTF-8 text.');
  }
}

async function briefingText(file) {
  if (file === null) return decoded(await readBounded(process.stdin));
  let stream;
  try {
    const stat = fs.statSync(file);
    if (!stat.isFile()) throw new CliError(`${file} is not a file.`);
    stream = fs.createReadStream(file);
  } catch (error) {
    if (error instanceof CliError) throw error;
    throw new CliError(`Could not read ${file}: ${error.code ?? error.message}`);
  }
  return decoded(await readBounded(stream));
}

async function main() {
  const { verb, journeyId, file } = parse(process.argv.slice(2));
  const dbPath = databasePath(process.env);
  // For a write the text is read whole before the database is opened, so a slow writer on
  // standard input holds no connection.
  const content = verb === 'set' ? await briefingText(file) : null;
  const db = await openDatabase(dbPath);
  try {
    if (verb === 'get') {
      process.stdout.write(readBriefing(db, journeyId).content);
      return;
    }
    writeBriefing(db, journeyId, content);
  } finally {
    db.close();
  }
}

try {
  await main();
} catch (error) {
  const known = error instanceof UsageError || error instanceof CliError || error instanceof BriefingRefusal;
  process.stderr.write(`Error: ${known ? error.message : String(error?.message ?? error)}\n`);
  process.exitCode = error instanceof UsageError ? 2 : 1;
}

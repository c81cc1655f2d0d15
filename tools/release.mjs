// The maker's release tool: from a built tree, it makes what the maker's update server
// publishes, signed with the maker's key:
//
//   tesselin/releases/tesselin-<version>-linux-x64.tar.zst     the release archive
//   tesselin/linux-x64/<from version>/latest.json             its manifest, for each version
//                                                             that updates to it
//   ostrel-desktop/voice/<component version>/whisper-cli     the speech engine, built from
//                                                             its pinned source
//   ostrel-desktop/voice/models/<file>                       each speech model given
//   ostrel-desktop/voice/manifest.json (+ .minisig)           the voice component's manifest
//
// Usage (see `tools/release --help`):
//   tools/release --build build/release --server https://updates.example.org \
//     --secret-key maker.key --public-key maker.pub --from 0.4.0-alpha.41 \
//     --model base-en=ggml-base.en.bin --out publish/
//
// The secret key stays where it is: minisign reads it (and asks for its password) itself.
// A tree built for the tests, or one whose built-in server or key is not the one given, is
// refused, since the program it holds would not take what this publishes; `--for-tests`
// lets the tests publish from their own tree to their own server.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

const usage = `Usage: tools/release --build <tree> --server <https://host[:port]>
         --secret-key <minisign secret key> --public-key <minisign public key file>
         --out <folder> [--from <version>]... [--model <id>=<file>]... [--default-model <id>]
         [--version <version>] [--notes <file>] [--reading <file.json>] [--engine <file>]
         [--parts update,voice]
         [--no-build] [--for-tests]

  --build          a build folder of this repository (configured with the release's
                   TESSELIN_UPDATE_SERVER and TESSELIN_UPDATE_PUBLIC_KEY)
  --server         where the published folder will be served from
  --from           a version that updates to this one (its manifest goes under its name)
  --model          a speech model to offer (a whisper.cpp ggml file), under an id
  --default-model  the model installed when the user picks none (the first by default)
  --version        the release to publish, when the tree makes more than one (tests)
  --notes          the release notes shown beside the update, as text
  --reading        {title, digest, highlights, body, release_notes_url}: the release reading
  --engine         a speech engine built elsewhere, in place of the tree's own
  --parts          what to publish: update, voice or both (the default)
  --no-build       use what the tree holds, without building the release's targets
  --for-tests      allow a tree built for the tests, whose settings come from a file`;

function fail(message) {
  process.stderr.write(`release: ${message}\n`);
  process.exit(1);
}

function run(program, args, options = {}) {
  try {
    return execFileSync(program, args, { stdio: ['inherit', 'pipe', 'inherit'], ...options });
  } catch (error) {
    fail(`${program} ${args.join(' ')} failed${error.status === undefined ? '' : ` (${error.status})`}`);
  }
  return '';
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// The build's own settings, as CMake keeps them.
function readCache(tree) {
  const file = join(tree, 'CMakeCache.txt');
  if (!existsSync(file)) fail(`${tree} is not a build folder (no CMakeCache.txt)`);
  const cache = new Map();
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const match = /^([A-Za-z0-9_]+):[A-Z]+=(.*)$/.exec(line);
    if (match) cache.set(match[1], match[2]);
  }
  return cache;
}

function publicKeyLine(file) {
  const lines = readFileSync(file, 'utf8').split('\n').map((line) => line.trim()).filter(Boolean);
  const key = lines.find((line) => /^RW[A-Za-z0-9+/=]{54}$/.test(line));
  if (key === undefined) fail(`${file} is not a minisign public key`);
  return key;
}

// Hard links where the file system allows them: a model of hundreds of megabytes is not copied.
function place(from, to) {
  mkdirSync(dirname(to), { recursive: true });
  rmSync(to, { force: true });
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
}

// Signs `file` with minisign, checks the signature with the public key (so the two halves are
// one pair), and answers the signature file's text.
function sign(file, options, comment) {
  const signature = `${file}.minisig`;
  rmSync(signature, { force: true });
  run('minisign', ['-S', '-s', options.secretKey, '-m', file, '-x', signature, '-t', comment]);
  run('minisign', ['-V', '-q', '-p', options.publicKeyFile, '-m', file, '-x', signature]);
  return readFileSync(signature, 'utf8');
}

function writeJson(file, value) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);
}

// The release reading as the program checks it: its fields, the version, and the body's digest.
function releaseReading(file, version) {
  const given = JSON.parse(readFileSync(file, 'utf8'));
  for (const key of ['title', 'digest', 'body', 'release_notes_url']) {
    if (typeof given[key] !== 'string' || given[key].trim() === '') fail(`${file}: "${key}" must be a text`);
  }
  if (!Array.isArray(given.highlights) || given.highlights.length < 1 || given.highlights.length > 8) {
    fail(`${file}: "highlights" must hold one to eight texts`);
  }
  if (!given.release_notes_url.startsWith('https://') || !given.release_notes_url.endsWith(`/releases/v${version}.md`)) {
    fail(`${file}: "release_notes_url" must be an https address ending in /releases/v${version}.md`);
  }
  return {
    schema_version: '1.0.0',
    product: 'Ostrel Desktop',
    version,
    title: given.title,
    digest: given.digest,
    highlights: given.highlights,
    body: given.body,
    body_sha256: createHash('sha256').update(given.body, 'utf8').digest('hex'),
    release_notes_url: given.release_notes_url,
  };
}

function publishUpdate(options, cache, out) {
  const version = options.version ?? cache.get('TESSELIN_VERSION');
  const name = `tesselin-${version}-linux-x64.tar.zst`;
  const archive = join(options.build, 'release', name);
  if (!existsSync(archive)) fail(`the tree holds no release archive of ${version} (${archive})`);
  if (options.from.length === 0) fail('--from names no version that updates to this one');
  const published = join(out, 'tesselin', 'releases', name);
  place(archive, published);
  const signature = sign(published, options, `tesselin ${version} linux-x64`);
  const manifest = {
    version,
    pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
    url: `${options.server}/tesselin/releases/${name}`,
    size: statSync(published).size,
    signature,
  };
  if (options.notes !== undefined) manifest.notes = readFileSync(options.notes, 'utf8');
  if (options.reading !== undefined) manifest.release_reading = releaseReading(options.reading, version);
  const manifests = [];
  for (const from of options.from) {
    const file = join(out, 'tesselin', 'linux-x64', from, 'latest.json');
    writeJson(file, manifest);
    manifests.push(file);
  }
  return [published, `${published}.minisig`, ...manifests];
}

function publishVoice(options, cache, out) {
  const engine = options.engine ?? cache.get('TESSELIN_WHISPER_CLI');
  const componentVersion = cache.get('TESSELIN_WHISPER_VERSION');
  if (!engine || !existsSync(engine)) fail(`the tree holds no speech engine (${engine ?? 'none built'})`);
  if (!componentVersion) fail('the tree does not say which version of the speech engine it built');
  if (options.models.length === 0) fail('--model names no speech model: the voice component needs one');
  const folder = join(out, 'ostrel-desktop', 'voice');
  const engineFile = join(folder, componentVersion, 'whisper-cli');
  place(engine, engineFile);
  const artifact = (file, path) => ({
    fileName: basename(file),
    url: `${options.server}/ostrel-desktop/voice/${path}`,
    sha256: sha256(file),
    sizeBytes: statSync(file).size,
  });
  const models = options.models.map(({ id, file }) => {
    const target = join(folder, 'models', basename(file));
    place(file, target);
    return { id, ...artifact(target, `models/${basename(file)}`) };
  });
  const defaultModel = options.defaultModel ?? models[0].id;
  if (!models.some((model) => model.id === defaultModel)) fail(`--default-model ${defaultModel} is not among the models`);
  const manifest = {
    schemaVersion: '1.0.0',
    product: 'Ostrel Desktop',
    component: 'whisper.cpp',
    componentVersion,
    executables: [
      { platform: 'linux', architecture: 'x64', ...artifact(engineFile, `${componentVersion}/whisper-cli`) },
    ],
    defaultModel,
    models,
  };
  const file = join(folder, 'manifest.json');
  writeJson(file, manifest);
  sign(file, options, `tesselin voice ${componentVersion}`);
  return [file, `${file}.minisig`, engineFile, ...models.map((model) => join(folder, 'models', model.fileName))];
}

function options() {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        build: { type: 'string' },
        server: { type: 'string' },
        'secret-key': { type: 'string' },
        'public-key': { type: 'string' },
        out: { type: 'string' },
        from: { type: 'string', multiple: true, default: [] },
        model: { type: 'string', multiple: true, default: [] },
        'default-model': { type: 'string' },
        version: { type: 'string' },
        notes: { type: 'string' },
        reading: { type: 'string' },
        engine: { type: 'string' },
        parts: { type: 'string', default: 'update,voice' },
        'no-build': { type: 'boolean', default: false },
        'for-tests': { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }).values;
  } catch (error) {
    fail(`${error.message}\n${usage}`);
  }
  if (parsed.help) {
    process.stdout.write(`${usage}\n`);
    process.exit(0);
  }
  for (const required of ['build', 'server', 'secret-key', 'public-key', 'out']) {
    if (parsed[required] === undefined) fail(`--${required} is missing\n${usage}`);
  }
  if (!/^https:\/\/[A-Za-z0-9.-]+(:[0-9]+)?$/.test(parsed.server)) {
    fail(`--server must be https://host or https://host:port, not ${parsed.server}`);
  }
  const parts = parsed.parts.split(',');
  if (parts.length === 0 || parts.some((part) => part !== 'update' && part !== 'voice')) {
    fail('--parts takes update, voice or update,voice');
  }
  const models = parsed.model.map((given) => {
    const at = given.indexOf('=');
    const id = given.slice(0, at);
    const file = resolve(given.slice(at + 1));
    if (at < 1 || !/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$/.test(id)) fail(`--model ${given}: give it as <id>=<file>`);
    if (!existsSync(file)) fail(`--model ${given}: no such file`);
    if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$/.test(basename(file)) || basename(file) === 'whisper-cli') {
      fail(`--model ${given}: the file's name must be letters, digits, ".", "_" and "-", and not whisper-cli`);
    }
    return { id, file };
  });
  return {
    build: resolve(parsed.build),
    server: parsed.server,
    secretKey: resolve(parsed['secret-key']),
    publicKeyFile: resolve(parsed['public-key']),
    out: resolve(parsed.out),
    from: parsed.from,
    models,
    defaultModel: parsed['default-model'],
    version: parsed.version,
    notes: parsed.notes,
    reading: parsed.reading,
    engine: parsed.engine === undefined ? undefined : resolve(parsed.engine),
    parts,
    build_targets: !parsed['no-build'],
    forTests: parsed['for-tests'],
  };
}

function main() {
  const given = options();
  const cache = readCache(given.build);
  const key = publicKeyLine(given.publicKeyFile);
  if (!given.forTests) {
    if (cache.get('TESSELIN_TEST_BUILD') === 'ON') {
      fail(`${given.build} was built for the tests, which take their update settings from a file; publish a build made without TESSELIN_TEST_BUILD`);
    }
    if (cache.get('TESSELIN_UPDATE_SERVER') !== given.server) {
      fail(`${given.build} looks for updates at "${cache.get('TESSELIN_UPDATE_SERVER') ?? ''}", not ${given.server}: configure it with -DTESSELIN_UPDATE_SERVER=${given.server}`);
    }
    if (cache.get('TESSELIN_UPDATE_PUBLIC_KEY') !== key) {
      fail(`${given.build} trusts another key than ${given.publicKeyFile}: configure it with -DTESSELIN_UPDATE_PUBLIC_KEY=${key}`);
    }
  }
  if (given.build_targets) {
    const targets = [];
    if (given.parts.includes('update')) {
      targets.push(given.version !== undefined && given.version === cache.get('TESSELIN_TEST_NEXT_VERSION') ? 'release_archive_next' : 'release_archive');
    }
    if (given.parts.includes('voice') && given.engine === undefined) targets.push('whisper_engine');
    if (targets.length > 0) run('cmake', ['--build', given.build, '--target', ...targets], { stdio: 'inherit' });
  }
  mkdirSync(given.out, { recursive: true });
  const written = [];
  if (given.parts.includes('update')) written.push(...publishUpdate(given, cache, given.out));
  if (given.parts.includes('voice')) written.push(...publishVoice(given, cache, given.out));
  process.stdout.write(`Published into ${given.out}, to be served at ${given.server}:\n`);
  for (const file of written) process.stdout.write(`  ${file.slice(given.out.length + 1)}\n`);
}

main();

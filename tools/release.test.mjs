// The maker's release tool on a build folder laid out as a release build leaves one: what it
// publishes is signed with the key given and names every file by its size and digest, and a
// tree the program in it would not take this from is refused.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

const tool = join(import.meta.dirname, 'release');
const server = 'https://updates.example.org';
let work;
let key;
let tree;

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const minisign = (args) => execFileSync('minisign', args, { stdio: ['ignore', 'pipe', 'pipe'] });

// A build folder with what a release build makes: the cache, the archive and the engine.
function layTree(folder, cache) {
  mkdirSync(join(folder, 'release'), { recursive: true });
  mkdirSync(join(folder, 'voice-engine', 'bin'), { recursive: true });
  writeFileSync(join(folder, 'release', 'tesselin-1.2.0-linux-x64.tar.zst'), 'the release archive');
  writeFileSync(join(folder, 'voice-engine', 'bin', 'whisper-cli'), 'the engine');
  const entries = {
    TESSELIN_VERSION: 'STRING=1.2.0',
    TESSELIN_TEST_BUILD: 'BOOL=OFF',
    TESSELIN_UPDATE_SERVER: `STRING=${server}`,
    TESSELIN_UPDATE_PUBLIC_KEY: `STRING=${key.line}`,
    TESSELIN_WHISPER_CLI: `INTERNAL=${join(folder, 'voice-engine', 'bin', 'whisper-cli')}`,
    TESSELIN_WHISPER_VERSION: 'INTERNAL=1.9.1',
    ...cache,
  };
  writeFileSync(
    join(folder, 'CMakeCache.txt'),
    Object.entries(entries).map(([name, value]) => `${name}:${value}`).join('\n'),
  );
}

function release(args) {
  return spawnSync(tool, args, { encoding: 'utf8' });
}

const common = () => [
  '--build', tree, '--server', server, '--secret-key', key.secret, '--public-key', key.public, '--no-build',
];

before(() => {
  work = mkdtempSync(join(tmpdir(), 'tesselin-release-'));
  key = { secret: join(work, 'maker.key'), public: join(work, 'maker.pub') };
  minisign(['-G', '-W', '-p', key.public, '-s', key.secret]);
  key.line = readFileSync(key.public, 'utf8').split('\n')[1].trim();
  tree = join(work, 'tree');
  layTree(tree, {});
  writeFileSync(join(work, 'ggml-base.en.bin'), 'a model');
  writeFileSync(
    join(work, 'reading.json'),
    JSON.stringify({
      title: 'Quieter',
      digest: 'A calmer release.',
      highlights: ['One'],
      body: 'Body.',
      release_notes_url: 'https://updates.example.org/tesselin/releases/v1.2.0.md',
    }),
  );
});

after(() => rmSync(work, { recursive: true, force: true }));

test('publishes the archive and the voice component, each signed and named by size and digest', () => {
  const out = join(work, 'publish');
  const done = release([...common(), '--out', out, '--from', '1.1.0', '--from', '1.1.1',
    '--model', `base-en=${join(work, 'ggml-base.en.bin')}`, '--reading', join(work, 'reading.json')]);
  assert.equal(done.status, 0, done.stderr);

  const archive = join(out, 'tesselin', 'releases', 'tesselin-1.2.0-linux-x64.tar.zst');
  for (const from of ['1.1.0', '1.1.1']) {
    const manifest = JSON.parse(readFileSync(join(out, 'tesselin', 'linux-x64', from, 'latest.json'), 'utf8'));
    assert.equal(manifest.version, '1.2.0');
    assert.equal(manifest.url, `${server}/tesselin/releases/tesselin-1.2.0-linux-x64.tar.zst`);
    assert.equal(manifest.size, statSync(archive).size);
    assert.equal(manifest.release_reading.version, '1.2.0');
    assert.equal(manifest.release_reading.body_sha256, createHash('sha256').update('Body.').digest('hex'));
    // The signature in the manifest is the maker's, over the archive.
    writeFileSync(join(work, 'from-manifest.minisig'), manifest.signature);
    minisign(['-V', '-p', key.public, '-m', archive, '-x', join(work, 'from-manifest.minisig')]);
  }

  const voice = join(out, 'ostrel-desktop', 'voice');
  minisign(['-V', '-p', key.public, '-m', join(voice, 'manifest.json')]);
  const manifest = JSON.parse(readFileSync(join(voice, 'manifest.json'), 'utf8'));
  assert.equal(manifest.componentVersion, '1.9.1');
  assert.equal(manifest.defaultModel, 'base-en');
  const [engine] = manifest.executables;
  assert.deepEqual(
    { ...engine, sha256: undefined },
    { platform: 'linux', architecture: 'x64', fileName: 'whisper-cli', url: `${server}/ostrel-desktop/voice/1.9.1/whisper-cli`, sha256: undefined, sizeBytes: 10 },
  );
  assert.equal(engine.sha256, sha256(join(voice, '1.9.1', 'whisper-cli')));
  assert.deepEqual(manifest.models, [{
    id: 'base-en',
    fileName: 'ggml-base.en.bin',
    url: `${server}/ostrel-desktop/voice/models/ggml-base.en.bin`,
    sha256: sha256(join(work, 'ggml-base.en.bin')),
    sizeBytes: 7,
  }]);
});

test('refuses a tree the program in it would not take this from, and a key that is not the pair', () => {
  const out = join(work, 'refused');
  const cases = [
    ['a tree built for the tests', { TESSELIN_TEST_BUILD: 'BOOL=ON' }, /was built for the tests/],
    ['another server', { TESSELIN_UPDATE_SERVER: 'STRING=https://other.example' }, /looks for updates at "https:\/\/other\.example"/],
    ['another key', { TESSELIN_UPDATE_PUBLIC_KEY: 'STRING=RWQ' }, /trusts another key/],
  ];
  for (const [what, cache, message] of cases) {
    const other = join(work, `tree-${what.replaceAll(' ', '-')}`);
    layTree(other, cache);
    const refused = release(['--build', other, '--server', server, '--secret-key', key.secret, '--public-key',
      key.public, '--no-build', '--out', out, '--from', '1.1.0', '--parts', 'update']);
    assert.notEqual(refused.status, 0, what);
    assert.match(refused.stderr, message, what);
  }
  // A secret key of another pair signs, but what it signs does not check with the key given.
  const stranger = { secret: join(work, 'stranger.key'), public: join(work, 'stranger.pub') };
  minisign(['-G', '-W', '-p', stranger.public, '-s', stranger.secret]);
  const mismatched = release(['--build', tree, '--server', server, '--secret-key', stranger.secret, '--public-key',
    key.public, '--no-build', '--out', out, '--from', '1.1.0', '--parts', 'update']);
  assert.notEqual(mismatched.status, 0);
  // No model, no voice component.
  const noModel = release([...common(), '--out', out, '--parts', 'voice']);
  assert.notEqual(noModel.status, 0);
  assert.match(noModel.stderr, /names no speech model/);
});

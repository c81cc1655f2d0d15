// The test modes: settings that make the host misbehave on purpose (delay, exit, answer
// garbage), so that Tesselin's client can be tested against every failure it must survive.

const KNOWN_MODES = new Set([
  'log-before-ready',
  'protocol-2',
  'protocol-float',
  'no-api-version',
  'api-float',
  'no-methods',
  'no-handshake',
  'exit-at-once',
  'exit-on-request',
  'no-result',
  'error-without-fields',
  'ok-string',
  'id-string',
  'big-reply',
  'not-json',
  'wrong-id',
  'two-replies',
  'cut-reply',
  'delay',
  'echo',
  'stderr-secret',
  'learning-fail-second',
]);
const NUMERIC_MODES = new Set(['big-reply', 'delay']);

// The modes come from OSTREL_HOST_TEST_MODE and from nothing else: Tesselin starts the host
// with an empty environment, so only a test's own client can set them, and no file put
// beside the runtime can make a shipped host misbehave. Several modes may be joined with
// commas; "name:value" gives a mode its argument.
function readTestModes() {
  const text = process.env.OSTREL_HOST_TEST_MODE ?? '';
  const modes = new Map();
  for (const item of text.split(',')) {
    const entry = item.trim();
    if (entry === '') continue;
    const colon = entry.indexOf(':');
    const name = colon < 0 ? entry : entry.slice(0, colon);
    const value = colon < 0 ? '' : entry.slice(colon + 1);
    if (!KNOWN_MODES.has(name)) {
      process.stderr.write(`ostrel-host: unknown test mode "${name}"\n`);
      process.exit(2);
    }
    if (NUMERIC_MODES.has(name)) {
      const number = /^[0-9]+$/.test(value) ? Number(value) : NaN;
      if (!Number.isSafeInteger(number)) {
        process.stderr.write(`ostrel-host: test mode "${name}" needs a non-negative integer\n`);
        process.exit(2);
      }
      modes.set(name, number);
    } else {
      modes.set(name, value);
    }
  }
  return modes;
}

export const modes = readTestModes();

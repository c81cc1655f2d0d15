// The sentences the back end may send the page: every string literal of the program's C++
// sources and of the host runtime's scripts that reads as words for a person (a sentence, or a
// piece of one that the code completes with a value), and how a table of English patterns
// with "{name}" placeholders covers them.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

function files(folder, keep) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) {
      return ['testing', 'node_modules', 'test', 'golden'].includes(name) ? [] : files(path, keep);
    }
    return keep(name) ? [path] : [];
  });
}

// The literals of a C++ or JavaScript source with comments left out: adjacent C++ literals
// read as one, raw strings and template texts skipped (they hold JSON and scripts, not
// sentences; a JavaScript template's literal pieces are read one by one).
function literals(text, javascript) {
  const found = [];
  let i = 0;
  let pending = null;
  const flush = () => {
    if (pending !== null) found.push(pending);
    pending = null;
  };
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      const end = text.indexOf('\n', i);
      i = end === -1 ? text.length : end;
      continue;
    }
    if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      i = end === -1 ? text.length : end + 2;
      continue;
    }
    if (!javascript && c === 'R' && next === '"') {
      const open = text.indexOf('(', i);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(`)${delimiter}"`, open);
      flush();
      i = end === -1 ? text.length : end + delimiter.length + 2;
      continue;
    }
    if (c === "'" && !javascript) {
      // A character literal: '"' or '\''.
      i += text[i + 1] === '\\' ? 4 : 3;
      continue;
    }
    if (c === '"' || (javascript && (c === "'" || c === '`'))) {
      let j = i + 1;
      let value = '';
      const pieces = [];
      while (j < text.length && text[j] !== c) {
        if (text[j] === '\\') {
          const escaped = text[j + 1];
          if (escaped === 'u' && /^[0-9a-fA-F]{4}$/.test(text.slice(j + 2, j + 6))) {
            value += String.fromCharCode(Number.parseInt(text.slice(j + 2, j + 6), 16));
            j += 6;
            continue;
          }
          value += { n: '\n', t: '\t', '"': '"', "'": "'", '\\': '\\', '`': '`' }[escaped] ?? escaped;
          j += 2;
          continue;
        }
        if (c === '`' && text[j] === '$' && text[j + 1] === '{') {
          pieces.push(value);
          value = '';
          let depth = 1;
          j += 2;
          while (j < text.length && depth > 0) {
            if (text[j] === '{') depth += 1;
            if (text[j] === '}') depth -= 1;
            j += 1;
          }
          continue;
        }
        if (text[j] === '\n' && c !== '`') break;
        value += text[j];
        j += 1;
      }
      pieces.push(value);
      const line = text.slice(0, i).split('\n').length;
      if (javascript) {
        for (const piece of pieces) found.push({ text: piece, line, at: i });
      } else if (pending !== null) {
        pending.text += value;
      } else {
        pending = { text: value, line, at: i };
      }
      i = j + 1;
      continue;
    }
    if (!/\s/.test(c)) flush();
    i += 1;
  }
  flush();
  return found;
}

// Words for a person: letters and a space, starting a sentence with a capital letter or
// going on with one after a value, and ending a sentence or leaving room for a value.
export function readsAsSentence(text) {
  // A joiner of two values (" at ", ", not ") says nothing of its own.
  if ((text.match(/\p{L}[\p{L}'’-]+/gu) ?? []).length < 2) return false;
  if (!/\p{L}{2,}/u.test(text) || !/ /.test(text.trim() + (text.endsWith(' ') ? ' ' : ''))) {
    if (!/^\p{Lu}\p{Ll}+ $/u.test(text)) return false;
  }
  if (/[{}<>=;]|::|\$\(|\\|[a-z]_[a-z]|^--/.test(text)) return false;
  // A piece of an SQL statement.
  if (/\b(SELECT|FROM|WHERE|JOIN|ORDER BY)\b|\bsubstr\(/.test(text)) return false;
  const starts = /^\p{Lu}[\p{Ll}'’]/u.test(text) || /^ [\p{Ll}(]/u.test(text) || /^[,:;.] ?\p{Ll}/u.test(text);
  const ends = /[.!?…]\)?$/u.test(text) || /[:,] ?$/.test(text) || / $/.test(text) || /^ /.test(text);
  return starts && ends;
}

// The statement a literal stands in, from the end of the one before it to its own end.
function statementAround(text, at) {
  let start = at;
  while (start > 0 && !';{}'.includes(text[start - 1])) start -= 1;
  let end = at;
  while (end < text.length && text[end] !== ';') end += 1;
  return text.slice(start, end);
}

// Lines written to the program's error output, for whoever reads its log, not the page.
const logWriters = /write_stderr_line\(|std::cerr|fprintf\(stderr|process\.stderr\.write\(|console\.(error|warn|log)\(/;

export function backEndSentences(root) {
  const sources = [
    ...files(join(root, 'app'), (name) => /\.(cpp|h)$/.test(name) && !/_test\.cpp$/.test(name)).map((path) => [path, false]),
    ...files(join(root, 'host-runtime'), (name) => /\.mjs$/.test(name)).map((path) => [path, true]),
  ];
  const sentences = [];
  for (const [path, javascript] of sources) {
    const text = readFileSync(path, 'utf8');
    for (const literal of literals(text, javascript)) {
      if (readsAsSentence(literal.text) && !logWriters.test(statementAround(text, literal.at))) {
        sentences.push({ text: literal.text, where: `${relative(root, path)}:${literal.line}` });
      }
    }
  }
  return sentences;
}

// The literal pieces of a pattern, between its placeholders.
export function patternPieces(pattern) {
  return pattern.split(/\{[A-Za-z][A-Za-z0-9]*\}/);
}

// Whether a table of patterns holds the text whole or as one of a pattern's pieces.
export function coveredBy(patterns) {
  const pieces = new Set();
  for (const pattern of patterns) {
    pieces.add(pattern);
    for (const piece of patternPieces(pattern)) {
      pieces.add(piece);
      pieces.add(piece.trim());
    }
  }
  return (text) => pieces.has(text) || pieces.has(text.trim());
}

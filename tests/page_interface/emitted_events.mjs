// The event names the back end emits to the page: every call of `emit` in the program's
// sources (tests and test programs left out) whose first argument is a string literal or
// a constant defined as one. A call whose name cannot be told so is reported.
import fs from 'node:fs';
import path from 'node:path';

// The code with comments blanked and every string literal replaced by "@<n>@", the
// literals' contents kept aside, so neither comments nor literal text (the page script
// the shell injects holds an "emit" of its own) read as code.
export function maskCpp(text) {
  const literals = [];
  let code = '';
  let i = 0;
  const keep = (value) => {
    literals.push(value);
    code += `"@${literals.length - 1}@"`;
  };
  const rawString = /R"[^()\\\s]{0,16}\(/y;
  while (i < text.length) {
    rawString.lastIndex = i;
    if (text.startsWith('//', i)) {
      const end = text.indexOf('\n', i);
      i = end === -1 ? text.length : end;
    } else if (text.startsWith('/*', i)) {
      const end = text.indexOf('*/', i + 2);
      code += ' ';
      i = end === -1 ? text.length : end + 2;
    } else if (rawString.test(text) && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i);
      const delimiter = `)${text.slice(i + 2, open)}"`;
      const end = text.indexOf(delimiter, open);
      keep(text.slice(open + 1, end === -1 ? text.length : end));
      i = end === -1 ? text.length : end + delimiter.length;
    } else if (text[i] === '"' || text[i] === "'") {
      const quote = text[i];
      let j = i + 1;
      let value = '';
      while (j < text.length && text[j] !== quote) {
        if (text[j] === '\\') {
          value += text.slice(j, j + 2);
          j += 2;
        } else {
          value += text[j];
          j += 1;
        }
      }
      if (quote === '"') keep(value);
      else code += "' '";
      i = j + 1;
    } else {
      code += text[i];
      i += 1;
    }
  }
  return { code, literals };
}

// The text of a call's first argument, from just after its "(" to the first comma or
// closing parenthesis outside nested brackets.
function firstArgument(code, start) {
  let depth = 0;
  for (let i = start; i < code.length; i += 1) {
    const c = code[i];
    if (c === '(' || c === '{' || c === '[') depth += 1;
    else if ((c === ')' || c === '}' || c === ']') && depth > 0) depth -= 1;
    else if ((c === ',' || c === ')') && depth === 0) return code.slice(start, i).trim();
  }
  return code.slice(start).trim();
}

function programSources(appDir) {
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'testing') walk(full);
      } else if (/\.(cpp|h)$/.test(entry.name) && !entry.name.endsWith('_test.cpp')) {
        files.push(full);
      }
    }
  };
  walk(appDir);
  return files.sort();
}

// Answers {events, unresolved}: events takes each name to the places that emit it.
export function emittedEvents(appDir) {
  const masked = programSources(appDir).map((file) => ({ file, ...maskCpp(fs.readFileSync(file, 'utf8')) }));
  const literal = (token, literals) => {
    const m = /^"@(\d+)@"$/.exec(token);
    return m ? literals[Number(m[1])] : undefined;
  };
  // Constants defined as a literal, anywhere in the program: `kName = "..."`.
  const constants = new Map();
  for (const { code, literals } of masked) {
    for (const m of code.matchAll(/\b(\w+)\s*(?:\[\s*\])?\s*(?:=\s*|\{\s*)("@\d+@")/g)) {
      const value = literal(m[2], literals);
      if (!constants.has(m[1])) constants.set(m[1], new Set());
      constants.get(m[1]).add(value);
    }
  }

  const events = new Map();
  const unresolved = [];
  for (const { file, code, literals } of masked) {
    const where = (index) => `${path.relative(path.dirname(appDir), file)}:${code.slice(0, index).split('\n').length}`;
    for (const m of code.matchAll(/\bemit\s*\(/g)) {
      const first = firstArgument(code, m.index + m[0].length);
      // The declarations of the shell's own emit name a type and a parameter.
      if (/^(const\s+)?[\w:<>]+[\s&*]+\w+$/.test(first)) continue;
      let names = [];
      const value = literal(first, literals);
      if (value !== undefined) {
        names = [value];
      } else if (/^[\w:]+$/.test(first)) {
        const defined = constants.get(first.split('::').pop());
        if (defined?.size === 1) names = [...defined];
      }
      if (names.length === 0) {
        unresolved.push(`${where(m.index)}: emit(${first}, ...)`);
        continue;
      }
      for (const name of names) {
        if (!events.has(name)) events.set(name, []);
        events.get(name).push(where(m.index));
      }
    }
  }
  return { events, unresolved };
}

// The page's class names against its style sheets: every class a component of src/ gives
// an element must have a rule in some style sheet of src/, or be a hook the tests find the
// element by (class-hooks.txt). A class with no rule is a look that was meant and never
// drawn: the quit dialog once stood unstyled below the page for want of one.
//
//   node lint/class-names.mjs         prints each name without a rule, where it is used,
//                                     and fails when there is one
//
// Class names are read from `className` attributes and `className` members of objects,
// through what their values can be: strings, template texts (a name with a part filled in
// at run time must match some rule's name in its fixed parts), the branches of `?:`, `&&`,
// `||` and `??`, arrays joined into one text, and constants of the same file. What comes
// from a call the checker does not read (another module's function) is not checked.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import ts from 'typescript';

const web = resolve(import.meta.dirname, '..');

function filesUnder(folder, keep) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(path, keep));
    else if (keep(entry.name)) found.push(path);
  }
  return found;
}

// The class names a style sheet gives rules to: every ".name" of a rule's selector.
export function cssClasses(text) {
  const names = new Set();
  const plain = text.replace(/\/\*[\s\S]*?\*\//g, '');
  // The text before each "{", since the last "{", "}" or ";", is a selector (or an
  // at-rule's prelude, which holds no class).
  let start = 0;
  for (let i = 0; i < plain.length; i += 1) {
    const c = plain[i];
    if (c === '{') {
      for (const match of plain.slice(start, i).matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) names.add(match[1]);
      start = i + 1;
    } else if (c === '}') {
      start = i + 1;
    } else if (c === ';') {
      start = i + 1;
    }
  }
  return names;
}

// A class value as the checker reads it: whole names, and names with a part filled in at
// run time, kept as patterns ("context-*").
function valuesOf(node, checker, seen = new Set()) {
  if (node === undefined || seen.has(node)) return [];
  seen.add(node);
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return [node.text];
  if (ts.isTemplateExpression(node)) {
    // The fixed parts around each filled-in part: "a b-${x} c" is "a", "b-*" and "c".
    let text = node.head.text;
    for (const span of node.templateSpans) text += `\u0000${span.literal.text}`;
    return [text];
  }
  if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node) || ts.isNonNullExpression(node)) return valuesOf(node.expression, checker, seen);
  if (ts.isConditionalExpression(node)) return [...valuesOf(node.whenTrue, checker, seen), ...valuesOf(node.whenFalse, checker, seen)];
  if (ts.isBinaryExpression(node)) {
    const op = node.operatorToken.kind;
    if (op === ts.SyntaxKind.AmpersandAmpersandToken) return valuesOf(node.right, checker, seen);
    if (op === ts.SyntaxKind.BarBarToken || op === ts.SyntaxKind.QuestionQuestionToken) {
      return [...valuesOf(node.left, checker, seen), ...valuesOf(node.right, checker, seen)];
    }
    if (op === ts.SyntaxKind.PlusToken) {
      const left = valuesOf(node.left, checker, seen);
      const right = valuesOf(node.right, checker, seen);
      return left.length > 0 && right.length > 0 ? left.flatMap((a) => right.map((b) => a + b)) : [...left, ...right].map((part) => `${part}\u0000`);
    }
    return [];
  }
  if (ts.isArrayLiteralExpression(node)) {
    return node.elements.flatMap((element) => (ts.isSpreadElement(element) ? valuesOf(element.expression, checker, seen) : valuesOf(element, checker, seen)));
  }
  if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression)) {
    const method = node.expression.name.text;
    if (method === 'join' || method === 'filter' || method === 'trim' || method === 'concat') {
      return [...valuesOf(node.expression.expression, checker, seen), ...(method === 'concat' ? node.arguments.flatMap((a) => valuesOf(a, checker, seen)) : [])];
    }
    return [];
  }
  if (ts.isIdentifier(node)) {
    const symbol = checker.getSymbolAtLocation(node);
    const declaration = symbol?.valueDeclaration;
    // Constants of the same file only: a parameter or another module's value is not read.
    if (declaration !== undefined && ts.isVariableDeclaration(declaration) && declaration.getSourceFile() === node.getSourceFile()) {
      return valuesOf(declaration.initializer, checker, seen);
    }
    return [];
  }
  return [];
}

// The names and patterns of a class value: whitespace separates names; a name that holds a
// filled-in part is a pattern.
function namesOf(value) {
  return value
    .split(/\s+/)
    .filter((word) => word !== '' && word !== '\u0000')
    .map((word) => (word.includes('\u0000') ? { pattern: word.split('\u0000') } : { name: word }));
}

// Every class use of the page's components: { name } or { pattern }, with its place.
export function classUses(fileNames) {
  const program = ts.createProgram(fileNames, { jsx: ts.JsxEmit.ReactJSX, allowJs: false, noEmit: true, skipLibCheck: true, noResolve: true });
  const checker = program.getTypeChecker();
  const uses = [];
  for (const file of program.getSourceFiles()) {
    if (!fileNames.includes(file.fileName)) continue;
    const visit = (node) => {
      let value;
      if (ts.isJsxAttribute(node) && node.name.getText(file) === 'className' && node.initializer !== undefined) {
        value = ts.isJsxExpression(node.initializer) ? node.initializer.expression : node.initializer;
      } else if (ts.isPropertyAssignment(node) && node.name.getText(file) === 'className') {
        value = node.initializer;
      }
      if (value !== undefined) {
        const { line } = file.getLineAndCharacterOfPosition(node.getStart(file));
        for (const each of valuesOf(value, checker)) {
          for (const use of namesOf(each)) uses.push({ ...use, file: file.fileName, line: line + 1 });
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(file);
  }
  return uses;
}

// The uses that no rule draws: a name no style sheet has, or a pattern no name fits.
export function unstyled(uses, classes, hooks) {
  const all = [...classes];
  const fits = (pattern) => {
    const [first, ...rest] = pattern;
    const last = rest.at(-1) ?? '';
    return all.some((name) => name.startsWith(first) && name.endsWith(last) && name.length > first.length + last.length - 1);
  };
  return uses.filter((use) => (use.name !== undefined ? !classes.has(use.name) && !hooks.has(use.name) : !fits(use.pattern)));
}

// The names tests find elements by that no rule needs: one a line, "#" starts a comment.
export function readHooks(text) {
  return new Set(
    text
      .split('\n')
      .map((line) => line.replace(/#.*/, '').trim())
      .filter((line) => line !== ''),
  );
}

function main() {
  const src = join(web, 'src');
  const components = filesUnder(src, (name) => name.endsWith('.tsx') && !name.includes('.test.'));
  const classes = new Set();
  for (const sheet of filesUnder(src, (name) => name.endsWith('.css'))) {
    for (const name of cssClasses(readFileSync(sheet, 'utf8'))) classes.add(name);
  }
  const hooks = readHooks(readFileSync(join(web, 'lint', 'class-hooks.txt'), 'utf8'));
  const missing = unstyled(classUses(components), classes, hooks);
  for (const use of missing) {
    const what = use.name ?? use.pattern.join('*');
    console.error(`${relative(web, use.file)}:${use.line}: the class "${what}" has no rule in any style sheet (add one, or list it in lint/class-hooks.txt when tests find the element by it)`);
  }
  if (missing.length > 0) process.exit(1);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) main();

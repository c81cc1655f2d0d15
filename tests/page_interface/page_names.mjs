// Every command and event name the page can use, read from its sources with the
// TypeScript checker rather than by pattern: a name given as a constant, a union of
// literals, or a parameter of a helper (followed to each of the helper's callers) is
// found as well as a plain literal. Whatever cannot be told is reported, never skipped.
import { createRequire } from 'node:module';
import path from 'node:path';

const BRIDGE_FUNCTIONS = {
  'src/bridge/invoke.ts': { invoke: 'command' },
  'src/bridge/listen.ts': { listen: 'event', subscribe: 'event' },
};

// The page's own TypeScript, whichever project is read.
function loadTypeScript() {
  const web = path.resolve(import.meta.dirname, '..', '..', 'web');
  return createRequire(path.join(web, 'package.json'))('typescript');
}

// The page's own code: what the build ships, not its tests or their stand-ins.
function isShipped(projectDir, fileName) {
  const relative = path.relative(projectDir, fileName).split(path.sep).join('/');
  return (
    relative.startsWith('src/') &&
    !relative.startsWith('src/testing/') &&
    !/\.test\.tsx?$/.test(relative) &&
    !relative.endsWith('.d.ts')
  );
}

// Answers {commands, events, unresolved}: the two maps take each name to the places that
// use it ("file:line"); unresolved lists the places whose name could not be told.
export function collectPageNames(projectDir) {
  const ts = loadTypeScript();
  const configPath = path.join(projectDir, 'tsconfig.json');
  const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (diagnostic) => {
      throw new Error(ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n'));
    },
  });
  const program = ts.createProgram(config.fileNames, config.options);
  const checker = program.getTypeChecker();
  const sources = program
    .getSourceFiles()
    .filter((file) => isShipped(projectDir, file.fileName));

  const where = (node) => {
    const file = node.getSourceFile();
    const { line } = file.getLineAndCharacterOfPosition(node.getStart());
    return `${path.relative(projectDir, file.fileName)}:${line + 1}`;
  };
  const resolved = (symbol) =>
    symbol !== undefined && symbol.flags & ts.SymbolFlags.Alias
      ? checker.getAliasedSymbol(symbol)
      : symbol;

  // The bridge's functions, by their symbols.
  const kindOf = new Map();
  for (const [relative, functions] of Object.entries(BRIDGE_FUNCTIONS)) {
    const file = program.getSourceFile(path.join(projectDir, relative));
    if (file === undefined) throw new Error(`the bridge module ${relative} is missing`);
    const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(file));
    for (const [name, kind] of Object.entries(functions)) {
      const symbol = exports.find((candidate) => candidate.name === name);
      if (symbol === undefined) throw new Error(`${relative} no longer exports ${name}`);
      kindOf.set(resolved(symbol), kind);
    }
  }

  // Every identifier of the shipped code with the symbol it names.
  const uses = new Map();
  const visit = (node) => {
    if (ts.isIdentifier(node)) {
      const symbol = resolved(checker.getSymbolAtLocation(node));
      if (symbol !== undefined) {
        if (!uses.has(symbol)) uses.set(symbol, []);
        uses.get(symbol).push(node);
      }
    }
    ts.forEachChild(node, visit);
  };
  for (const file of sources) visit(file);

  // The call a use of a function is the callee of, or null when the function is used
  // otherwise (passed on, stored), which hides its callers.
  const callOf = (identifier) => {
    let callee = identifier;
    if (ts.isPropertyAccessExpression(callee.parent) && callee.parent.name === callee) {
      callee = callee.parent;
    }
    const call = callee.parent;
    return ts.isCallExpression(call) && call.expression === callee ? call : null;
  };
  const isDeclarationName = (identifier) => {
    const parent = identifier.parent;
    return (
      (ts.isImportSpecifier(parent) || ts.isExportSpecifier(parent) || ts.isImportClause(parent)) ||
      ((ts.isFunctionDeclaration(parent) || ts.isVariableDeclaration(parent) ||
        ts.isMethodDeclaration(parent)) && parent.name === identifier)
    );
  };

  const unresolved = [];
  const literalsOf = (type) => {
    const parts = type.isUnion() ? type.types : [type];
    return parts.every((part) => part.isStringLiteral()) ? parts.map((part) => part.value) : null;
  };
  const functionSymbolOf = (fn) => {
    if ((ts.isFunctionDeclaration(fn) || ts.isMethodDeclaration(fn)) && fn.name) {
      return resolved(checker.getSymbolAtLocation(fn.name));
    }
    if ((ts.isArrowFunction(fn) || ts.isFunctionExpression(fn)) &&
        ts.isVariableDeclaration(fn.parent) && ts.isIdentifier(fn.parent.name)) {
      return resolved(checker.getSymbolAtLocation(fn.parent.name));
    }
    return undefined;
  };

  // The names an expression can hold; `seen` stops a helper that calls itself.
  const valuesOf = (expression, seen) => {
    const literals = literalsOf(checker.getTypeAtLocation(expression));
    if (literals !== null) return literals;
    if (ts.isParenthesizedExpression(expression)) return valuesOf(expression.expression, seen);
    if (ts.isConditionalExpression(expression)) {
      return [...valuesOf(expression.whenTrue, seen), ...valuesOf(expression.whenFalse, seen)];
    }
    if (ts.isIdentifier(expression)) {
      const declaration = resolved(checker.getSymbolAtLocation(expression))?.valueDeclaration;
      if (declaration && ts.isVariableDeclaration(declaration) && declaration.initializer &&
          ts.getCombinedNodeFlags(declaration) & ts.NodeFlags.Const) {
        return valuesOf(declaration.initializer, seen);
      }
      if (declaration && ts.isParameter(declaration) && !declaration.dotDotDotToken) {
        return valuesOfParameter(declaration, expression, seen);
      }
    }
    unresolved.push(`${where(expression)}: ${expression.getText()}`);
    return [];
  };
  const valuesOfParameter = (parameter, expression, seen) => {
    const fn = parameter.parent;
    const symbol = functionSymbolOf(fn);
    if (symbol === undefined) {
      unresolved.push(`${where(expression)}: ${expression.getText()} (a parameter of a function without a name)`);
      return [];
    }
    if (seen.has(parameter)) return [];
    const index = fn.parameters.indexOf(parameter);
    const values = [];
    for (const use of uses.get(symbol) ?? []) {
      if (isDeclarationName(use)) continue;
      const call = callOf(use);
      if (call === null) {
        unresolved.push(`${where(use)}: ${use.getText()} is used other than by a call, so its callers are unknown`);
        continue;
      }
      const argument = call.arguments[index];
      if (argument === undefined) {
        if (parameter.initializer) values.push(...valuesOf(parameter.initializer, new Set([...seen, parameter])));
        else unresolved.push(`${where(call)}: no ${parameter.name.getText()} given`);
        continue;
      }
      values.push(...valuesOf(argument, new Set([...seen, parameter])));
    }
    return values;
  };

  const found = { command: new Map(), event: new Map() };
  for (const [symbol, kind] of kindOf) {
    for (const use of uses.get(symbol) ?? []) {
      if (isDeclarationName(use)) continue;
      const call = callOf(use);
      if (call === null) {
        unresolved.push(`${where(use)}: ${use.getText()} is used other than by a call`);
        continue;
      }
      const [first] = call.arguments;
      if (first === undefined) {
        unresolved.push(`${where(call)}: called without a name`);
        continue;
      }
      for (const name of valuesOf(first, new Set())) {
        if (!found[kind].has(name)) found[kind].set(name, []);
        found[kind].get(name).push(where(call));
      }
    }
  }
  return { commands: found.command, events: found.event, unresolved };
}


// Lints scripts the program injects into its page itself, which are no part of the
// page's own build: with the page's ESLint and the recommended rules, each file as a
// classic script in a browser, any warning a failure.
//   node tools/lint_injected_script.mjs <file.js>...
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
// The page's own installed packages, so the rules are those its lint runs with.
const fromWeb = createRequire(path.join(root, "web", "package.json"));
const { ESLint } = fromWeb("eslint");
const js = fromWeb("@eslint/js");
const globals = fromWeb("globals");

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: lint_injected_script.mjs <file.js>...");
  process.exit(2);
}

const eslint = new ESLint({
  cwd: root,
  overrideConfigFile: true,
  overrideConfig: [
    js.configs.recommended,
    {
      languageOptions: {
        ecmaVersion: "latest",
        sourceType: "script",
        globals: globals.browser,
      },
      linterOptions: { reportUnusedDisableDirectives: "error" },
    },
  ],
  errorOnUnmatchedPattern: true,
});
const results = await eslint.lintFiles(files.map((file) => path.resolve(file)));
const formatter = await eslint.loadFormatter("stylish");
const report = await formatter.format(results);
if (report) console.log(report);
const problems = results.reduce((sum, r) => sum + r.errorCount + r.warningCount, 0);
process.exit(problems > 0 ? 1 : 0);

// The list of files whose shown words are not yet in the language tables only shrinks: this
// fails on a listed file that no longer exists or that the shown-texts rule finds nothing
// in, so a file leaves the list as soon as it is done.
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { ESLint } from "eslint";
import tseslint from "typescript-eslint";

import shownTexts from "./shown-texts.js";

const root = fileURLToPath(new URL("..", import.meta.url));
const listed = readFileSync(new URL("./texts-pending.txt", import.meta.url), "utf8")
  .split("\n")
  .map((line) => line.trim())
  .filter((line) => line !== "" && !line.startsWith("#"));

const missing = listed.filter((file) => !existsSync(new URL(`../${file}`, import.meta.url)));

const eslint = new ESLint({
  cwd: root,
  overrideConfigFile: true,
  overrideConfig: [
    {
      files: ["**/*.{ts,tsx}"],
      languageOptions: {
        parser: tseslint.parser,
        parserOptions: { ecmaFeatures: { jsx: true }, projectService: true, tsconfigRootDir: root },
      },
      plugins: { texts: shownTexts },
      rules: { "texts/from-tables": "error" },
    },
  ],
});
// With nothing listed there is nothing to lint: lintFiles([]) would take the whole folder.
const present = listed.filter((file) => !missing.includes(file));
const results = present.length === 0 ? [] : await eslint.lintFiles(present);
const done = results.filter((result) => result.messages.length === 0).map((result) => result.filePath.slice(root.length));

const problems = [
  ...missing.map((file) => `${file} is listed in lint/texts-pending.txt but does not exist.`),
  ...done.map((file) => `${file} shows no words outside the language tables: take it out of lint/texts-pending.txt.`),
];
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}

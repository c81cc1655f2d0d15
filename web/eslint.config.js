// Lint rules of the page. The folder rules keep the layering: bridge/ is the only road
// to the window shell, and a feature reaches another feature only through its index.
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import { readFileSync } from "node:fs";
import globals from "globals";
import tseslint from "typescript-eslint";

import shownTexts from "./lint/shown-texts.js";

// Folders under src/ that hold one area each; frame/ composes them and app/ (the root
// view and the start-up) sits above them all. store/ (the container and the root store,
// whose slices name each area's state file), icons/, modal/ (the dialog and the popovers)
// and texts/ (the language tables) are shared by all of them and not listed.
const features = [
  "app",
  "appearance",
  "frame",
  "journeys",
  "transcript",
  "conversations",
  "conversation",
  "turns",
  "turn",
  "settings",
  "personas",
  "voice",
  "preferences",
  "drafts",
  "quit",
  "first-run",
  "providers",
  "agent",
  "composer",
  "record",
  "compaction",
  "context",
  "steering",
  "repair",
  "updates",
  "briefing",
  "workspace",
  "chapters",
  "administration",
  "canvas",
  "markdown",
];

// Files whose words are written for the agent or into a Journey's files, in the Journey's
// language, from tables of their own (English and Brazilian Portuguese side by side): they
// are not the page's screens.
const agentTexts = ["src/briefing/sections.ts", "src/canvas/requests.ts", "src/composer/prompt.ts"];

// Files whose shown words are still written in the code, not yet in the tables; the list
// only shrinks (lint/pending-texts.mjs fails on a listed file that has none left).
const pendingTexts = readFileSync(new URL("./lint/texts-pending.txt", import.meta.url), "utf8")
  .split("\n")
  .map((line) => line.trim())
  .filter((line) => line !== "" && !line.startsWith("#"));

const ipcUse = {
  selector: "MemberExpression[property.name='__TESSELIN_IPC__']",
  message: "Only src/bridge/ talks to the window shell; import the bridge instead.",
};

const featureBlocks = features.map((feature) => ({
  files: [`src/${feature}/**/*.{ts,tsx}`],
  rules: {
    "no-restricted-imports": [
      "error",
      {
        patterns: features
          .filter((other) => other !== feature)
          .map((other) => ({
            group: [`**/${other}/*`],
            message: `Import ${other}/ through its index, not its insides.`,
          })),
      },
    ],
  },
}));

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.strictTypeChecked,
  {
    languageOptions: {
      globals: globals.browser,
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "no-restricted-syntax": ["error", ipcUse],
    },
  },
  ...featureBlocks,
  {
    // No module of the page reaches itself again through its imports, types included:
    // the layering above only holds while the graph has no cycle.
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx"],
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx"] })],
    },
    rules: { "import-x/no-cycle": ["error", { includeTypes: true }] },
  },
  {
    files: ["src/bridge/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": "off",
      "no-restricted-imports": [
        "error",
        {
          patterns: features.map((feature) => ({
            group: [`**/${feature}`, `**/${feature}/*`],
            message: "The bridge sits below every feature and imports none of them.",
          })),
        },
      ],
    },
  },
  {
    // The icons are drawn from nothing but React, so every area may use them.
    files: ["src/icons/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: features.map((feature) => ({
            group: [`**/${feature}`, `**/${feature}/*`],
            message: "The icons sit below every feature and import none of them.",
          })),
        },
      ],
    },
  },
  {
    // Every word the page shows comes from its language tables (src/texts/).
    files: ["src/**/*.{ts,tsx}"],
    // fixtures.ts and fakeBackEnd.ts are stand-ins that only the page tests use.
    ignores: [
      "src/**/*.test.{ts,tsx}",
      "src/testing/**",
      "src/**/fixtures.ts",
      "src/**/fakeBackEnd.ts",
      ...agentTexts,
      ...pendingTexts,
    ],
    plugins: { texts: shownTexts },
    rules: { "texts/from-tables": "error" },
  },
  {
    // The language tables sit below every area but the bridge, whose failure texts they show.
    files: ["src/texts/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: features.map((feature) => ({
            group: [`**/${feature}`, `**/${feature}/*`],
            message: "The language tables sit below every feature and import none of them.",
          })),
        },
      ],
    },
  },
  {
    // The dialog and the popovers are drawn from nothing but React, so every area may use them.
    files: ["src/modal/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: features.map((feature) => ({
            group: [`**/${feature}`, `**/${feature}/*`],
            message: "The dialog sits below every feature and imports none of them.",
          })),
        },
      ],
    },
  },
  {
    // The fake window shell of the page tests stands where the real one would be.
    files: ["src/testing/**/*.{ts,tsx}"],
    rules: { "no-restricted-syntax": "off" },
  },
  {
    files: ["eslint.config.js", "lint/**/*.{js,mjs}"],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: globals.node },
  },
);

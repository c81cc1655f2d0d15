// Writes the runtime folder's pin receipt from the files that are really in it: the
// digests of the host script and of the Node executable, the pin of the one Pi this build
// runs, taken from the pinned package.json and its lockfile, and the digest of every other
// file laid out in the folder, which the program checks before it runs anything from it.
//
//   node make_pin_receipt.mjs --out FILE --platform NAME [--host FILE] --node FILE
//        --pi-package-json FILE --pi-lockfile FILE [--digest POINTER=FILE ...]
//        [--anthropic-package-json FILE --anthropic-lockfile FILE --anthropic-source DIR]
//        [--root DIR --file PATH ...]
//
// The three --anthropic- options pin the Claude models provider: the digest of its source
// folder (the installer's own rule), of its lockfile, and the Claude Code version its
// package.json names as "claudeCode".
//
// --file adds "files"."<PATH>" = SHA-256 of DIR/PATH, PATH relative to DIR with "/".
//
// --digest adds "<POINTER>" = SHA-256 of FILE, e.g. --digest /piInstaller/sha256=pi-install.mjs,
// so later scripts get their pins without a change here. The file is replaced as a whole
// (written beside itself, then renamed), so a build that stops half-way never leaves a
// receipt that reads as valid.
import { createHash } from "node:crypto";
import { createReadStream, readFileSync, renameSync, writeFileSync } from "node:fs";

import { sourceTreeSha256 } from "../host-runtime/installer/source-tree.mjs";

function fail(message) {
  process.stderr.write(`make_pin_receipt: ${message}\n`);
  process.exit(1);
}

function parseArguments(argv) {
  const single = new Set(["--out", "--platform", "--host", "--node", "--pi-package-json", "--pi-lockfile"]);
  const anthropic = ["--anthropic-package-json", "--anthropic-lockfile", "--anthropic-source"];
  const options = { digests: [], files: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) fail(`${name} needs a value`);
    if (name === "--digest") {
      const at = value.indexOf("=");
      if (at <= 1 || !value.startsWith("/")) fail(`--digest wants /POINTER=FILE, got ${value}`);
      options.digests.push([value.slice(0, at), value.slice(at + 1)]);
    } else if (name === "--file") {
      if (value.startsWith("/") || value.split("/").some((part) => part === "" || part === "..")) {
        fail(`--file wants a path relative to --root, got ${value}`);
      }
      options.files.push(value);
    } else if (name === "--root") {
      options.root = value;
    } else if (single.has(name) || anthropic.includes(name)) {
      options[name.slice(2)] = value;
    } else {
      fail(`unknown option ${name}`);
    }
  }
  for (const name of single) {
    if (name !== "--host" && options[name.slice(2)] === undefined) fail(`${name} is required`);
  }
  if (options.files.length > 0 && options.root === undefined) fail("--file needs --root");
  const given = anthropic.filter((name) => options[name.slice(2)] !== undefined);
  if (given.length !== 0 && given.length !== anthropic.length) fail(`${anthropic.join(", ")} go together`);
  return options;
}

// Streamed, because the Node executable is over 100 MB.
function sha256File(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(path)
      .on("data", (chunk) => hash.update(chunk))
      .on("error", reject)
      .on("end", () => resolve(hash.digest("hex")));
  });
}

function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (error) {
    fail(`cannot read ${path}: ${error.message}`);
  }
}

// The pinned package.json names exactly one dependency at an exact version, and the
// lockfile must have resolved it to that same version: a range here would let two
// builds with one receipt install different Pis.
function piPin(packageJsonPath, lockfilePath) {
  const manifest = readJson(packageJsonPath);
  const dependencies = Object.entries(manifest.dependencies ?? {});
  if (dependencies.length !== 1) fail(`${packageJsonPath} must name exactly one dependency`);
  const [name, version] = dependencies[0];
  if (!/^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$/.test(version)) {
    fail(`${packageJsonPath} pins ${name} at "${version}", which is not one exact version`);
  }
  const lock = readJson(lockfilePath);
  const locked = lock.packages?.[`node_modules/${name}`]?.version;
  if (locked !== version) {
    fail(`${lockfilePath} resolves ${name} to ${locked ?? "nothing"}, not ${version}; run npm install --package-lock-only`);
  }
  return { name, version };
}

function setPointer(target, pointer, value) {
  const parts = pointer.slice(1).split("/");
  let object = target;
  for (const part of parts.slice(0, -1)) {
    if (typeof object[part] !== "object" || object[part] === null) object[part] = {};
    object = object[part];
  }
  object[parts[parts.length - 1]] = value;
}

const options = parseArguments(process.argv.slice(2));
const pin = piPin(options["pi-package-json"], options["pi-lockfile"]);
const receipt = { platform: options.platform };
if (options.host !== undefined) receipt.host = { sha256: await sha256File(options.host) };
Object.assign(receipt, {
  node: { binarySha256: await sha256File(options.node) },
  pi: {
    package: pin.name,
    version: pin.version,
    lockfileSha256: await sha256File(options["pi-lockfile"]),
  },
});
if (options["anthropic-source"] !== undefined) {
  const claudeCode = readJson(options["anthropic-package-json"]).claudeCode;
  if (typeof claudeCode !== "string" || claudeCode === "") {
    fail(`${options["anthropic-package-json"]} names no "claudeCode" version`);
  }
  receipt.anthropic = {
    sourceSha256: sourceTreeSha256(options["anthropic-source"]),
    lockfileSha256: await sha256File(options["anthropic-lockfile"]),
    claudeCode,
  };
}
for (const [pointer, file] of options.digests) {
  setPointer(receipt, pointer, await sha256File(file));
}
if (options.files.length > 0) {
  receipt.files = {};
  for (const file of [...new Set(options.files)].sort()) {
    receipt.files[file] = await sha256File(`${options.root}/${file}`);
  }
}

const staging = `${options.out}.${process.pid}.tmp`;
writeFileSync(staging, `${JSON.stringify(receipt, null, 2)}\n`);
renameSync(staging, options.out);

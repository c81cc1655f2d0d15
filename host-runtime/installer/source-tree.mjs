// The digest of a folder of sources, as the runtime's pin receipt holds it for the Claude
// models provider: SHA-256 over one line "<sha256 of the file>  <path>\n" per file, paths
// relative to the folder with "/" and in byte order. Only plain files and folders may be
// in it: a link or anything else makes the folder one that is never installed.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const MAX_FILES = 10_000;

export class SourceTreeError extends Error {}

// The files of the folder, relative, sorted by their bytes.
export function sourceFiles(folder) {
  const files = [];
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(folder, relative), { withFileTypes: true })) {
      const name = relative === '' ? entry.name : `${relative}/${entry.name}`;
      if (entry.isDirectory()) walk(name);
      else if (entry.isFile()) files.push(name);
      else throw new SourceTreeError(`${name} in ${folder} is neither a file nor a folder`);
      if (files.length > MAX_FILES) throw new SourceTreeError(`${folder} holds more than ${MAX_FILES} files`);
    }
  };
  walk('');
  return files.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

export function sourceTreeSha256(folder) {
  const listing = createHash('sha256');
  for (const file of sourceFiles(folder)) {
    const digest = createHash('sha256').update(fs.readFileSync(path.join(folder, ...file.split('/')))).digest('hex');
    listing.update(`${digest}  ${file}\n`);
  }
  return listing.digest('hex');
}

// Copies the folder's files below `to`, which must not exist yet.
export function copySourceTree(from, to) {
  fs.mkdirSync(to);
  for (const file of sourceFiles(from)) {
    const target = path.join(to, ...file.split('/'));
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.copyFileSync(path.join(from, ...file.split('/')), target, fs.constants.COPYFILE_EXCL);
  }
}

// What every area of the host shares: its refusal, file checks and the rules for texts.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export class HostRefusal extends Error {
  constructor(name, reason, message) {
    super(message);
    this.refusalName = name;
    this.reason = reason;
  }
}

export function lstatOrNull(target) {
  try {
    return fs.lstatSync(target);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw error;
  }
}

export function isRealFolder(target) {
  const stat = lstatOrNull(target);
  return stat !== null && stat.isDirectory();
}

// True when nothing is at the path or a real folder is: what a folder this host may make or
// write into inside a home must be. A link there would lead the write out of the home.
export function isAbsentOrRealFolder(target) {
  const stat = lstatOrNull(target);
  return stat === null || stat.isDirectory();
}

// Syncs a folder's entries to the disk, so that a name made, renamed or removed in it lasts
// through a power cut.
export function syncFolder(folder) {
  const fd = fs.openSync(folder, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// The folder `home`/`parts`..., each level made where it is missing and synced into its parent,
// so what is written into it later is not lost with it. Throws when a level is a link or not
// a folder, so nothing is ever written through one.
export function ownFolder(home, ...parts) {
  let at = home;
  for (const part of parts) {
    const parent = at;
    at = path.join(at, part);
    let made = true;
    try {
      fs.mkdirSync(at);
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      made = false;
    }
    if (!isRealFolder(at)) throw new Error(`${at} is not a real folder`);
    if (made) syncFolder(parent);
  }
  return at;
}

export const characterCount = (text) => [...text].length;
// C0 and C1 controls, line breaks and tabs among them.
export const hasControl = (text) => /[\u0000-\u001f\u007f-\u009f]/u.test(text);
// Line and paragraph separators end a line too.
const isOneLine = (text) => !hasControl(text) && !/[\u2028\u2029]/u.test(text);

// A one-line text of 1 to `max` characters once trimmed; null when it breaks the rule.
export function lineText(value, max) {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text === '' || characterCount(text) > max || !isOneLine(text)) return null;
  return text;
}

export const textOrNull = (value) => (typeof value === 'string' ? value : null);

// The change token: the time of the change and a random tail, so two changes within one
// millisecond still differ, and never the token it replaces.
export function newUpdatedAt(previous) {
  for (;;) {
    const token = `${new Date().toISOString()}#${randomBytes(6).toString('hex')}`;
    if (token !== previous) return token;
  }
}

// Object keys in ascending order at every level, so equal previews give equal digests.
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const members = Object.keys(value)
      .sort()
      .map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`);
    return `{${members.join(',')}}`;
  }
  return JSON.stringify(value);
}

// A Journey named in a request: Tesselin's own Journey id rule, bounded.
const JOURNEY_REFERENCE = /^[A-Za-z0-9_-]{1,128}$/;

export function objectRequest(params, refuse) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refuse('invalid_request', 'params.request must be an object.');
  }
  return request;
}

export function allowOnly(request, allowed, refuse) {
  const extra = Object.keys(request).filter((key) => !allowed.includes(key));
  if (extra.length > 0) {
    throw refuse('invalid_request', `Unknown request members: ${extra.join(', ')}.`);
  }
}

export function checkedJourneyReference(value, refuse) {
  if (typeof value !== 'string' || !JOURNEY_REFERENCE.test(value)) {
    throw refuse('invalid_request', 'The Journey id is not one Tesselin names.');
  }
  return value;
}

// Replies stay well below Tesselin's limit on one reply line (8 MiB): a reply over it breaks
// the exchange, and a few broken ones in a row stop Tesselin's use of the host. memory.db may
// hold whatever another program wrote, so list answers are cut to fit this.
export const LIST_BUDGET_BYTES = 4 << 20;

// The text cut to `max` characters, and whether it was. SQL reads it with substr(value, 1,
// max + 1), so a long text is never read whole.
export function cutText(value, max) {
  if (typeof value !== 'string') return { text: value, cut: false };
  const characters = [...value];
  if (characters.length <= max) return { text: value, cut: false };
  return { text: characters.slice(0, max).join(''), cut: true };
}

// A list row's text members, each cut to its maximum; the row says "truncated" when one was.
export function cutRow(row, maxima) {
  const cutOne = {};
  let truncated = false;
  for (const [key, value] of Object.entries(row)) {
    if (!Object.hasOwn(maxima, key)) {
      cutOne[key] = value;
      continue;
    }
    const { text, cut } = cutText(value, maxima[key]);
    cutOne[key] = text;
    truncated ||= cut;
  }
  if (truncated) cutOne.truncated = true;
  return cutOne;
}

// The rows, in order, while their JSON fits the budget; `truncated` when some were left out.
export function fitRows(rows, budget = LIST_BUDGET_BYTES) {
  const kept = [];
  let used = 2;
  for (const row of rows) {
    const size = Buffer.byteLength(JSON.stringify(row)) + 1;
    if (used + size > budget) return { rows: kept, truncated: true };
    kept.push(row);
    used += size;
  }
  return { rows: kept, truncated: false };
}

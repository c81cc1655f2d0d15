// The committed medal pictures are the ones tools/persona_medals.mjs draws: each file is
// read back as a PNG (its chunks, its header, its filtered rows) and its pixels compared
// with a fresh drawing, so a change to the script without its pictures, or a picture edited
// by hand, fails here.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';

import { DEFAULT_FOLDER, MEDAL_IDS, SIZE, renderMedal } from './persona_medals.mjs';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function chunks(bytes) {
  assert.deepEqual(bytes.subarray(0, 8), SIGNATURE);
  const out = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    out.push({ type: bytes.toString('latin1', at + 4, at + 8), data: bytes.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return out;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The RGBA pixels of an 8-bit RGBA, non-interlaced PNG, any filter per row.
function decodeRgba(idat, width, height) {
  const raw = zlib.inflateSync(idat);
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= 4 ? out[y * stride + i - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? out[(y - 1) * stride + i - 4] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      assert.notEqual(predictor, undefined, `filter ${filter}`);
      out[y * stride + i] = (x + predictor) & 0xff;
    }
  }
  return out;
}

test('the folder holds exactly the 23 medals', () => {
  const names = fs.readdirSync(DEFAULT_FOLDER).sort();
  assert.deepEqual(names, MEDAL_IDS.map((id) => `${id}.png`).sort());
});

test('each committed medal is the drawing of its id', () => {
  const seen = new Set();
  for (const id of MEDAL_IDS) {
    const bytes = fs.readFileSync(path.join(DEFAULT_FOLDER, `${id}.png`));
    assert.ok(bytes.length < 2_097_152, id);
    const parts = chunks(bytes);
    assert.deepEqual(parts.map((part) => part.type), ['IHDR', 'IDAT', 'IEND'], id);
    const header = parts[0].data;
    assert.equal(header.readUInt32BE(0), SIZE, id);
    assert.equal(header.readUInt32BE(4), SIZE, id);
    // 8 bits, RGBA, deflate, adaptive filtering, not interlaced.
    assert.deepEqual([...header.subarray(8)], [8, 6, 0, 0, 0], id);
    const pixels = decodeRgba(parts[1].data, SIZE, SIZE);
    assert.ok(pixels.equals(renderMedal(id)), `${id}.png differs from its drawing: run node tools/persona_medals.mjs`);
    // No two medals are the same picture.
    const key = createHash('sha256').update(pixels).digest('hex');
    assert.ok(!seen.has(key), id);
    seen.add(key);
  }
});

// The built-in persona medals: our own drawings, made here from shapes, gradients and the
// initial of each medal's id, and written as 512 x 512 8-bit RGBA PNGs (not interlaced, only
// IHDR, IDAT and IEND) into web/public/persona-medals, from which the page serves them and
// the program embeds them.
//
//   node tools/persona_medals.mjs [folder]     writes the 23 files (default: the page's folder)
//
// The drawing uses only arithmetic, square roots and the trigonometry of fixed angles, so
// the same Node draws the same pixels; tools/persona_medals.test.mjs checks the committed
// files against a fresh drawing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

export const SIZE = 512;

const WEB = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'web');

// The ids have one list, which the page's gallery shows.
export const MEDAL_IDS = JSON.parse(
  fs.readFileSync(path.join(WEB, 'src', 'personas', 'medal-ids.json'), 'utf8'));

export const DEFAULT_FOLDER = path.join(WEB, 'public', 'persona-medals');

// --- Geometry: signed distances in pixels, negative inside.

function segmentDistance(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const length = dx * dx + dy * dy;
  let t = length === 0 ? 0 : ((px - ax) * dx + (py - ay) * dy) / length;
  t = Math.max(0, Math.min(1, t));
  const ex = px - (ax + t * dx);
  const ey = py - (ay + t * dy);
  return Math.sqrt(ex * ex + ey * ey);
}

// An arc of a circle from angle `from` through `sweep` radians (y pointing down, angles
// growing clockwise on screen).
function arcDistance(px, py, cx, cy, r, from, sweep) {
  let angle = Math.atan2(py - cy, px - cx) - from;
  const turn = 2 * Math.PI;
  angle = ((angle % turn) + turn) % turn;
  if (angle <= sweep) {
    const dx = px - cx;
    const dy = py - cy;
    return Math.abs(Math.sqrt(dx * dx + dy * dy) - r);
  }
  const end = (a) => [cx + r * Math.cos(a), cy + r * Math.sin(a)];
  const [sx, sy] = end(from);
  const [ex, ey] = end(from + sweep);
  const away = (qx, qy) => Math.sqrt((px - qx) ** 2 + (py - qy) ** 2);
  return Math.min(away(sx, sy), away(ex, ey));
}

function polygonDistance(px, py, points) {
  let distance = Infinity;
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [ax, ay] = points[j];
    const [bx, by] = points[i];
    distance = Math.min(distance, segmentDistance(px, py, ax, ay, bx, by));
    if ((ay > py) !== (by > py) && px < ((bx - ax) * (py - ay)) / (by - ay) + ax) inside = !inside;
  }
  return inside ? -distance : distance;
}

const coverage = (distance) => Math.max(0, Math.min(1, 0.5 - distance));

// --- The initials, as strokes in a box 100 wide and 140 tall.

const line = (ax, ay, bx, by) => ({ kind: 'line', ax, ay, bx, by });
const arc = (cx, cy, r, fromDegrees, sweepDegrees) => ({
  kind: 'arc', cx, cy, r, from: (fromDegrees * Math.PI) / 180, sweep: (sweepDegrees * Math.PI) / 180,
});

const GLYPHS = {
  A: [line(8, 140, 50, 0), line(50, 0, 92, 140), line(24, 92, 76, 92)],
  C: [arc(58, 70, 62, 45, 270)],
  D: [line(12, 0, 12, 140), line(12, 0, 40, 0), line(12, 140, 40, 140), arc(40, 70, 70, -90, 180)],
  E: [line(14, 0, 14, 140), line(14, 0, 86, 0), line(14, 70, 72, 70), line(14, 140, 86, 140)],
  F: [line(14, 0, 14, 140), line(14, 0, 86, 0), line(14, 70, 72, 70)],
  L: [line(14, 0, 14, 140), line(14, 140, 86, 140)],
  M: [line(6, 140, 6, 0), line(6, 0, 50, 96), line(50, 96, 94, 0), line(94, 0, 94, 140)],
  P: [line(14, 0, 14, 140), line(14, 0, 52, 0), line(14, 76, 52, 76), arc(52, 38, 38, -90, 180)],
  Q: [arc(50, 70, 58, 0, 360), line(58, 100, 98, 146)],
  R: [line(14, 0, 14, 140), line(14, 0, 52, 0), line(14, 76, 52, 76), arc(52, 38, 38, -90, 180),
    line(48, 76, 90, 140)],
  S: [arc(50, 36, 36, -20, -250), arc(50, 104, 36, 160, -250)],
  T: [line(4, 0, 96, 0), line(50, 0, 50, 140)],
  W: [line(2, 0, 26, 140), line(26, 140, 50, 46), line(50, 46, 74, 140), line(74, 140, 98, 0)],
};

function strokeDistance(stroke, x, y) {
  if (stroke.kind === 'line') return segmentDistance(x, y, stroke.ax, stroke.ay, stroke.bx, stroke.by);
  // A negative sweep runs counter-clockwise: the same arc from its other end.
  const from = stroke.sweep < 0 ? stroke.from + stroke.sweep : stroke.from;
  return arcDistance(x, y, stroke.cx, stroke.cy, stroke.r, from, Math.abs(stroke.sweep));
}

// --- Colour.

// FNV-1a over the id's characters: the medal's hue and its pattern come from its id.
function fnv(text) {
  let hash = 2166136261;
  for (const ch of text) {
    hash ^= ch.codePointAt(0);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash;
}

function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [f(0), f(8), f(4)];
}

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

const METALS = [
  { light: [1.0, 0.9, 0.56], dark: [0.64, 0.45, 0.08] }, // gold
  { light: [0.95, 0.96, 0.98], dark: [0.5, 0.53, 0.58] }, // silver
  { light: [0.98, 0.74, 0.52], dark: [0.55, 0.3, 0.14] }, // bronze
];

// --- Drawing: straight-alpha layers composited "over", in floating point.

class Canvas {
  constructor() {
    this.pixels = new Float64Array(SIZE * SIZE * 4);
  }

  // paint(x, y) answers [r, g, b, a] for the pixel's centre, a already holding coverage.
  fill(paint) {
    for (let y = 0; y < SIZE; y++) {
      for (let x = 0; x < SIZE; x++) {
        const [r, g, b, a] = paint(x + 0.5, y + 0.5);
        if (a <= 0) continue;
        const at = (y * SIZE + x) * 4;
        const p = this.pixels;
        const under = p[at + 3] * (1 - a);
        const out = a + under;
        p[at] = (r * a + p[at] * under) / out;
        p[at + 1] = (g * a + p[at + 1] * under) / out;
        p[at + 2] = (b * a + p[at + 2] * under) / out;
        p[at + 3] = out;
      }
    }
  }

  rgba() {
    const bytes = Buffer.alloc(SIZE * SIZE * 4);
    for (let i = 0; i < bytes.length; i++) {
      bytes[i] = Math.round(Math.max(0, Math.min(1, this.pixels[i])) * 255);
    }
    return bytes;
  }
}

const CENTRE = SIZE / 2;
const NOTHING = [0, 0, 0, 0];
const OUTER = 244;
const RING = 212;

function starPoints(points, outer, inner, turn) {
  const out = [];
  for (let i = 0; i < points * 2; i++) {
    const angle = turn + (i * Math.PI) / points - Math.PI / 2;
    const r = i % 2 === 0 ? outer : inner;
    out.push([CENTRE + r * Math.cos(angle), CENTRE + r * Math.sin(angle)]);
  }
  return out;
}

// The medal of one id as 512 x 512 straight RGBA bytes.
export function renderMedal(id) {
  const hash = fnv(id);
  const hue = ((hash % 1000) * 137.508) % 360;
  const metal = METALS[hash % METALS.length];
  const deep = hsl(hue, 0.55, 0.28);
  const bright = hsl(hue, 0.6, 0.56);
  const canvas = new Canvas();
  const radius = (x, y) => Math.sqrt((x - CENTRE) ** 2 + (y - CENTRE) ** 2);

  // A soft shadow under the medal.
  canvas.fill((x, y) => {
    const d = Math.sqrt((x - CENTRE) ** 2 + (y - CENTRE - 6) ** 2) - OUTER;
    const a = Math.max(0, Math.min(1, (6 - d) / 12)) * 0.35;
    return [0, 0, 0, a];
  });
  // The metal rim: a gradient from the top-left light to the bottom-right shade.
  canvas.fill((x, y) => {
    const t = Math.max(0, Math.min(1, (x + y) / (2 * SIZE)));
    return [...mix(metal.light, metal.dark, t), coverage(radius(x, y) - OUTER)];
  });
  // Beads around the rim, as many as the id chooses.
  const beads = 18 + (hash >>> 3) % 12;
  const beadCentres = Array.from({ length: beads }, (_, i) => {
    const angle = (i * 2 * Math.PI) / beads - Math.PI / 2;
    return [CENTRE + (OUTER - 16) * Math.cos(angle), CENTRE + (OUTER - 16) * Math.sin(angle)];
  });
  canvas.fill((x, y) => {
    if (Math.abs(radius(x, y) - (OUTER - 16)) > 8) return NOTHING;
    let d = Infinity;
    for (const [bx, by] of beadCentres) d = Math.min(d, Math.sqrt((x - bx) ** 2 + (y - by) ** 2) - 5);
    const t = Math.max(0, Math.min(1, (y - 40) / (SIZE - 80)));
    return [...mix(metal.dark, metal.light, t), coverage(d) * 0.8];
  });
  // The inner edge of the rim, then the enamel: a radial gradient lit from the top left.
  canvas.fill((x, y) => [...metal.dark, coverage(radius(x, y) - RING - 3)]);
  canvas.fill((x, y) => {
    const lx = x - (CENTRE - 70);
    const ly = y - (CENTRE - 90);
    const t = Math.max(0, Math.min(1, Math.sqrt(lx * lx + ly * ly) / (RING * 1.6)));
    return [...mix(bright, deep, t), coverage(radius(x, y) - RING)];
  });
  // A star behind the initial, its points and turn chosen by the id.
  const points = 5 + (hash >>> 7) % 4;
  const star = starPoints(points, 168, 76, (((hash >>> 11) % 7) * Math.PI) / (7 * points));
  canvas.fill((x, y) => [...hsl(hue, 0.7, 0.78), coverage(polygonDistance(x, y, star)) * 0.22]);
  // Rays from the centre, faint, every other one.
  canvas.fill((x, y) => {
    const r = radius(x, y);
    if (r > RING - 10) return NOTHING;
    let d = Infinity;
    for (let i = 0; i < points; i++) {
      const angle = ((2 * i + 1) * Math.PI) / points - Math.PI / 2;
      d = Math.min(d, segmentDistance(x, y, CENTRE, CENTRE, CENTRE + 190 * Math.cos(angle),
        CENTRE + 190 * Math.sin(angle)) - 2);
    }
    return [1, 1, 1, coverage(d) * 0.18];
  });
  // A gloss over the upper half of the enamel.
  canvas.fill((x, y) => {
    const inside = coverage(radius(x, y) - (RING - 8));
    const d = Math.sqrt((x - CENTRE) ** 2 + ((y - CENTRE + 150) * 1.4) ** 2) - 190;
    return [1, 1, 1, inside * coverage(d) * 0.12];
  });
  // The initial, its shadow first.
  const glyph = GLYPHS[id[0].toUpperCase()];
  const scale = 1.25;
  const left = CENTRE - 50 * scale;
  const top = CENTRE + 4 - 70 * scale;
  const stroke = 11;
  const letter = (dx, dy) => (x, y) => {
    const gx = (x - left - dx) / scale;
    const gy = (y - top - dy) / scale;
    let d = Infinity;
    for (const part of glyph) d = Math.min(d, strokeDistance(part, gx, gy));
    return (d - stroke) * scale;
  };
  const shadow = letter(5, 7);
  canvas.fill((x, y) => [...deep.map((v) => v * 0.5), coverage(shadow(x, y)) * 0.55]);
  const face = letter(0, 0);
  canvas.fill((x, y) => {
    const t = Math.max(0, Math.min(1, (y - top) / (140 * scale)));
    return [...mix([1, 1, 1], metal.light, t * 0.6), coverage(face(x, y))];
  });
  return canvas.rgba();
}

// --- PNG.

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Every row with the Paeth filter, which suits gradients.
export function encodePng(rgba) {
  const stride = SIZE * 4;
  const filtered = Buffer.alloc((stride + 1) * SIZE);
  for (let y = 0; y < SIZE; y++) {
    const out = y * (stride + 1);
    filtered[out] = 4;
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? rgba[y * stride + i - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? rgba[(y - 1) * stride + i - 4] : 0;
      filtered[out + 1 + i] = (rgba[y * stride + i] - paeth(a, b, c)) & 0xff;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA, deflate, adaptive filtering, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(filtered, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export function writeMedals(folder = DEFAULT_FOLDER) {
  fs.mkdirSync(folder, { recursive: true });
  for (const id of MEDAL_IDS) fs.writeFileSync(path.join(folder, `${id}.png`), encodePng(renderMedal(id)));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  writeMedals(process.argv[2] ?? DEFAULT_FOLDER);
}

// What the window benchmarks measure of the page's frames, in one place: a watch of every
// animation frame (run in the page through WebDriver), the gaps between frames, their
// percentiles, a wait for the page to be still, the machine's load, and a figure printed
// beside its goal.
//
// WebKit has no long-task observer: a "frame" here is the gap between two animation
// frames, which holds every task that ran between them (so it is never shorter than the
// longest task, and never shorter than a frame).
import { cpus, loadavg } from 'node:os';

import { waitFor } from '../tests/e2e/harness.mjs';

// Run in the page with `driver.executeScript(watchFrames, options)`. Records every frame's
// time in `window.__frames.times`; with `options.live`, the frames in which the element
// that selector names had changed since the frame before (`live`; the change is observed,
// not read: reading an answer of 100,000 characters every frame costs a tenth of the
// page's time); with `options.shown`, the first frame that shows what it selects
// (`shownAt`). Setting `window.__frames.target` to a message id records the first frame
// that shows that message in the transcript (`seenAt`) and the frame after which it has
// stopped moving (`restingAt`). One watch at a time: the one before stops at its next
// frame. Answers the page's time when the watch began.
export const watchFrames = `
  const options = arguments[0] ?? {};
  if (window.__frames !== undefined) window.__frames.on = false;
  const watch = { times: [], live: [], shownAt: null, on: true, target: null, seenAt: null, restingAt: null, last: null, still: 0 };
  window.__frames = watch;
  let observed = null;
  let changed = false;
  const observer = new MutationObserver(() => {
    changed = true;
  });
  const tick = () => {
    if (!watch.on) {
      observer.disconnect();
      return;
    }
    const now = performance.now();
    watch.times.push(now);
    if (options.live) {
      const element = document.querySelector(options.live);
      if (element !== observed) {
        observer.disconnect();
        observed = element;
        if (element !== null) observer.observe(element, { subtree: true, childList: true, characterData: true });
      } else if (element !== null && changed) {
        watch.live.push(now);
      }
      changed = false;
    }
    if (watch.shownAt === null && options.shown && document.querySelector(options.shown) !== null) watch.shownAt = now;
    if (watch.target !== null && watch.restingAt === null) {
      const scroller = document.querySelector('[data-testid="transcript-scroll"]');
      const row = scroller?.querySelector(\`[data-message-id="\${watch.target}"]\`) ?? null;
      if (row !== null) {
        const view = scroller.getBoundingClientRect();
        const box = row.getBoundingClientRect();
        if (box.bottom > view.top && box.top < view.bottom) {
          watch.seenAt ??= now;
          watch.still = watch.last !== null && Math.abs(box.top - watch.last) < 0.5 ? watch.still + 1 : 0;
          watch.last = box.top;
          // Still for five frames: at rest since the first of them.
          if (watch.still >= 5) watch.restingAt = watch.times[watch.times.length - 6];
        }
      }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return performance.now();`;

// The gaps between frames from `from` to `to`.
export function gapsSince(times, from, to = Infinity) {
  const gaps = [];
  for (let i = 1; i < times.length; i += 1) {
    if (times[i] > from && times[i - 1] < to) gaps.push(times[i] - Math.max(times[i - 1], from));
  }
  return gaps;
}

// The gap of the frame that holds `at`.
export function gapAround(times, at) {
  for (let i = 1; i < times.length; i += 1) if (times[i] >= at) return times[i] - times[i - 1];
  return null;
}

export function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

// Waits until no frame gap over 100 ms has come for `quietMs`: the page has settled.
export async function settle(driver, quietMs = 1500, timeoutMs = 60000) {
  await waitFor(async () => {
    const { times, now } = await driver.executeScript('return { times: window.__frames.times.slice(-400), now: performance.now() };');
    const recent = times.filter((t) => t > now - quietMs);
    return recent.length > 0 && now - recent[0] > quietMs - 100 && gapsSince(recent, 0).every((gap) => gap < 100) && now - times.at(-1) < 100;
  }, 'the page to settle', timeoutMs);
}

export const rounded = (value) => (typeof value === 'number' ? Math.round(value * 10) / 10 : value);

// The machine's state beside the figures: the load over the last minute and the cores.
export function machine() {
  return { load1: rounded(loadavg()[0]), cores: cpus().length };
}

// A figure with its goal: `{ value, goal, met }`, where `met` says whether `value` is at
// most the goal (or, with `atLeast`, at least it).
export function against(value, goal, { atLeast = false } = {}) {
  const met = typeof value === 'number' && (atLeast ? value >= goal : value <= goal);
  return { value: rounded(value), goal, met };
}

// Prints the figures as one JSON line, numbers rounded.
export function printFigures(figures) {
  const round = (value) =>
    value !== null && typeof value === 'object' && !Array.isArray(value) ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, round(v)])) : rounded(value);
  console.log(JSON.stringify(round(figures)));
}

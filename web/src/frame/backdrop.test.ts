import { describe, expect, it } from "vitest";

import { clearOf, paintShell } from "./Backdrop";

// A context that keeps what was asked of it.
function recordingContext() {
  const gradients: { kind: string; geometry: number[]; stops: [number, string][] }[] = [];
  const fills: { style: unknown; rect: number[] }[] = [];
  const gradient = (kind: string, geometry: number[]) => {
    const made = { kind, geometry, stops: [] as [number, string][] };
    gradients.push(made);
    return {
      made,
      addColorStop: (offset: number, colour: string) => {
        made.stops.push([offset, colour]);
      },
    };
  };
  const context = {
    fillStyle: null as unknown,
    createLinearGradient: (...geometry: number[]) => gradient("linear", geometry),
    createRadialGradient: (...geometry: number[]) => gradient("radial", geometry),
    fillRect(...rect: number[]) {
      fills.push({ style: context.fillStyle, rect });
    },
  };
  return { context: context as unknown as CanvasRenderingContext2D, gradients, fills };
}

describe("the shell's backdrop", () => {
  it("draws the CSS gradients' geometry: the 135° line across the box, then the glow from 20% of the top edge", () => {
    const { context, gradients, fills } = recordingContext();
    paintShell(context, 200, 100, { glow: "rgba(77, 192, 177, 0.14)", start: "#0b0d0e", middle: "#101516", end: "#101b1f" });
    const [diagonal, glow] = gradients;
    // For 200 × 100 the line is (200 + 100)·√½ long, through the centre towards the bottom right.
    expect(diagonal?.kind).toBe("linear");
    diagonal?.geometry.forEach((value, index) => {
      expect(value).toBeCloseTo([25, -25, 175, 125][index] ?? NaN, 9);
    });
    expect(diagonal?.stops).toEqual([
      [0, "#0b0d0e"],
      [0.5, "#101516"],
      [1, "#101b1f"],
    ]);
    // The circle reaches the farthest corner, (200, 100) from (40, 0).
    expect(glow?.kind).toBe("radial");
    expect(glow?.geometry.slice(0, 5)).toEqual([40, 0, 0, 40, 0]);
    expect(glow?.geometry[5]).toBeCloseTo(Math.hypot(160, 100), 9);
    expect(glow?.stops).toEqual([
      [0, "rgba(77, 192, 177, 0.14)"],
      [0.6, "rgba(77, 192, 177, 0)"],
    ]);
    // The diagonal first, the glow over it, each over the whole box.
    expect(fills.map((fill) => fill.rect)).toEqual([
      [0, 0, 200, 100],
      [0, 0, 200, 100],
    ]);
  });

  it.each([
    ["rgba(77, 192, 177, 0.14)", "rgba(77, 192, 177, 0)"],
    ["rgba(37,99,235,.035)", "rgba(37, 99, 235, 0)"],
    ["rgb(1, 2, 3)", "rgba(1, 2, 3, 0)"],
    ["not a colour", "rgba(0, 0, 0, 0)"],
  ])("fades %s to the same colour with no opacity", (colour, clear) => {
    expect(clearOf(colour)).toBe(clear);
  });
});

// The shell's glow and diagonal gradient, drawn once into a canvas behind the frame rather
// than as the frame's CSS background. Without a GPU WebKit paints every page change on
// the main thread, and a CSS gradient is shaded again under each repainted area: a
// streaming answer scrolls the transcript every frame, which then spent a fifth of its
// time shading the same gradient. Copying pixels from a canvas costs next to nothing.
import { useLayoutEffect, useRef } from "react";

export interface ShellColours {
  glow: string;
  start: string;
  middle: string;
  end: string;
}

// The glow's colour with no opacity: CSS fades a gradient to "transparent" in
// premultiplied colour, which keeps the hue; a canvas would fade through black.
export function clearOf(colour: string): string {
  const rgb = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)/i.exec(colour);
  return rgb === null ? "rgba(0, 0, 0, 0)" : `rgba(${rgb[1] ?? "0"}, ${rgb[2] ?? "0"}, ${rgb[3] ?? "0"}, 0)`;
}

// What `radial-gradient(circle at 20% 0%, glow, transparent 60%), linear-gradient(135deg,
// start, middle, end)` draws in a box of this size.
export function paintShell(context: CanvasRenderingContext2D, width: number, height: number, colours: ShellColours): void {
  // At 135° the gradient line runs through the centre towards the bottom right corner,
  // as long as the box projected on it.
  const half = ((width + height) * Math.SQRT1_2) / 2;
  const step = half * Math.SQRT1_2;
  const diagonal = context.createLinearGradient(width / 2 - step, height / 2 - step, width / 2 + step, height / 2 + step);
  diagonal.addColorStop(0, colours.start);
  diagonal.addColorStop(0.5, colours.middle);
  diagonal.addColorStop(1, colours.end);
  context.fillStyle = diagonal;
  context.fillRect(0, 0, width, height);
  // A circle reaches its farthest corner unless it is given a size.
  const x = width * 0.2;
  const radius = Math.hypot(Math.max(x, width - x), height);
  const glow = context.createRadialGradient(x, 0, 0, x, 0, radius);
  glow.addColorStop(0, colours.glow);
  glow.addColorStop(0.6, clearOf(colours.glow));
  context.fillStyle = glow;
  context.fillRect(0, 0, width, height);
}

export function Backdrop({ glow, start, middle, end }: ShellColours) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useLayoutEffect(() => {
    const element = canvas.current;
    // Read back never, but a canvas kept in memory is what WebKit paints from cheaply.
    const context = element?.getContext("2d", { alpha: false, willReadFrequently: true }) ?? null;
    if (element === null || context === null) return undefined;
    const draw = () => {
      const width = window.innerWidth;
      const height = window.innerHeight;
      const ratio = window.devicePixelRatio || 1;
      element.width = Math.max(1, Math.round(width * ratio));
      element.height = Math.max(1, Math.round(height * ratio));
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      paintShell(context, width, height, { glow, start, middle, end });
    };
    draw();
    window.addEventListener("resize", draw);
    return () => {
      window.removeEventListener("resize", draw);
    };
  }, [glow, start, middle, end]);
  return <canvas ref={canvas} className="frame-backdrop" aria-hidden="true" />;
}

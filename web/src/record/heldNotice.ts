// The occupancy checking notice must not flicker: it shows only once its condition has
// held for a moment, and once shown it stays for a minimum time.
import { useEffect, useRef, useState } from "react";

export const checkingShowAfterMs = 300;
export const checkingMinimumMs = 700;

export class HeldVisibility {
  private visible = false;
  private shownAt = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private holding = false;

  constructor(
    private readonly onChange: (visible: boolean) => void,
    private readonly showAfterMs = checkingShowAfterMs,
    private readonly minimumMs = checkingMinimumMs,
  ) {}

  set(condition: boolean): void {
    if (condition === this.holding) return;
    this.holding = condition;
    this.clear();
    if (condition) {
      if (this.visible) return;
      this.timer = setTimeout(() => {
        this.timer = null;
        this.visible = true;
        this.shownAt = Date.now();
        this.onChange(true);
      }, this.showAfterMs);
    } else if (this.visible) {
      const left = Math.max(0, this.minimumMs - (Date.now() - this.shownAt));
      this.timer = setTimeout(() => {
        this.timer = null;
        this.visible = false;
        this.onChange(false);
      }, left);
    }
  }

  dispose(): void {
    this.clear();
  }

  private clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// Whether the notice for `condition` is shown now.
export function useHeldNotice(condition: boolean): boolean {
  const [visible, setVisible] = useState(false);
  const held = useRef<HeldVisibility | null>(null);
  useEffect(() => {
    const visibility = new HeldVisibility(setVisible);
    held.current = visibility;
    return () => {
      visibility.dispose();
      held.current = null;
    };
  }, []);
  useEffect(() => {
    held.current?.set(condition);
  }, [condition]);
  return visible;
}

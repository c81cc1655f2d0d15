// The sidebar's width rules: 240 to 420 px, 292 by default, never leaving the workspace
// under 560 px.
export const minSidebarWidth = 240;
export const maxSidebarWidth = 420;
export const defaultSidebarWidth = 292;
export const minWorkspaceWidth = 560;
export const compactSidebarWidth = 72;
export const sidebarKeyStep = 8;

export function sidebarUpperBound(windowWidth: number): number {
  return Math.max(minSidebarWidth, Math.min(maxSidebarWidth, windowWidth - minWorkspaceWidth));
}

export function clampSidebarWidth(width: number, windowWidth: number): number {
  return Math.round(Math.min(Math.max(width, minSidebarWidth), sidebarUpperBound(windowWidth)));
}

// The width a key on the resize handle asks for, or undefined for other keys.
export function sidebarWidthForKey(key: string, width: number): number | undefined {
  switch (key) {
    case "ArrowLeft":
      return width - sidebarKeyStep;
    case "ArrowRight":
      return width + sidebarKeyStep;
    case "Home":
      return minSidebarWidth;
    case "End":
      return maxSidebarWidth;
    default:
      return undefined;
  }
}

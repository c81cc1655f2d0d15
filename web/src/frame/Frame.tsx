// The main frame: the sidebar column, the workspace, and the settings window above both.
import { useEffect, useLayoutEffect, type CSSProperties } from "react";

import { AdministrationDialog } from "../administration";
import { ConversationModelControls, StartPanelModelButton } from "../agent";
import { AgentCanvas, useProjectionsLoading } from "../canvas";
import { compactSidebarWidth, isLightTheme, screenClasses, themeTokens } from "../appearance";
import { ConversationBar, ConversationSurface } from "../conversation";
import { ConversationDialogs, ThreadPanel } from "../journeys";
import { PersonaDialogs, PersonButton } from "../personas";
import { SettingsWindow } from "../settings";
import { useRoot } from "../store";
import { JourneyWorkspace } from "../workspace";
import { isCompactShortcut, isMacPlatform } from "./shortcut";
import { Backdrop } from "./Backdrop";
import { Sidebar, toggleSidebarCompact } from "./Sidebar";
import { t } from "../texts";

export function Frame() {
  const channel = useRoot((state) => state.frame.runtimeChannel);
  const theme = useRoot((state) => state.preferences.applicationTheme);
  const layout = useRoot((state) => state.frame.layout);
  const compact = useRoot((state) => state.preferences.sidebarCompact);
  const width = useRoot((state) => state.frame.sidebarWidth);
  const settingsOpen = useRoot((state) => state.frame.settings.open);
  const resizing = useRoot((state) => state.workspace.resizing);
  const projectionsLoading = useProjectionsLoading();

  useEffect(() => {
    const mac = isMacPlatform();
    const onKeyDown = (event: KeyboardEvent) => {
      if (isCompactShortcut(event, mac)) {
        event.preventDefault();
        toggleSidebarCompact();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
    };
  }, []);

  const classes = [
    "frame",
    ...screenClasses(channel, theme),
    ...(isLightTheme(theme) ? ["light-theme"] : []),
    `layout-${layout}`,
    ...(compact ? ["sidebar-compact"] : []),
    "altitude-operational",
    ...(resizing ? ["resizing-tree"] : []),
  ];
  const sidebarWidth = `${String(compact ? compactSidebarWidth : width)}px`;
  // Dialogs are drawn in the body, outside the frame: the root carries the sidebar's width too,
  // so that a dialog can keep clear of the sidebar.
  useLayoutEffect(() => {
    const root = document.documentElement.style;
    root.setProperty("--sidebar-width", sidebarWidth);
    return () => {
      root.removeProperty("--sidebar-width");
    };
  }, [sidebarWidth]);
  const tokens = themeTokens(theme, channel);
  const style = { ...tokens, "--sidebar-width": sidebarWidth,
  } as CSSProperties;
  return (
    <main className={classes.join(" ")} data-testid="frame" style={style}>
      <Backdrop glow={tokens["--glow"] ?? ""} start={tokens["--shell-start"] ?? ""} middle={tokens["--shell-middle"] ?? ""} end={tokens["--shell-end"] ?? ""} />
      <Sidebar />
      <section className="workspace" aria-label={t("Journey workspace")} data-testid="workspace">
        <JourneyWorkspace
          person={<PersonButton />}
          switchersHeld={projectionsLoading}
          surfaces={{
            chat: (
              <>
                <ConversationModelControls />
                <ThreadPanel
                  bar={<ConversationBar projectionsLoading={projectionsLoading} />}
                  surface={<ConversationSurface />}
                  model={<StartPanelModelButton />}
                />
              </>
            ),
            canvas: <AgentCanvas />,
          }}
        />
      </section>
      <ConversationDialogs />
      <AdministrationDialog />
      <PersonaDialogs />
      {settingsOpen && <SettingsWindow />}
    </main>
  );
}

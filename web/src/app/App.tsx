// The page's root view: starts the page once mounted and shows the first-run shell while
// its gate asks for a step, the main frame otherwise.
import { useEffect } from "react";

import { ModelStep } from "../agent";
import { FirstRunShell, useFirstRunGate, type SetupSteps } from "../first-run";
import { Frame, screenClasses } from "../frame";
import { OpenRouterPanel, ProviderStep } from "../providers";
import { QuitDialog } from "../quit";
import { useRoot } from "../store";
import { useLanguage } from "../texts";
import { startApp } from "./startup";

// The first run's steps that other areas draw.
const setupSteps: SetupSteps = {
  provider: <ProviderStep />,
  openrouter: <OpenRouterPanel variant="setup" />,
  model: <ModelStep />,
};

export function App() {
  useEffect(() => startApp(), []);
  // Every view below is drawn again in the new language when it changes.
  useLanguage();
  const gate = useFirstRunGate();
  const channel = useRoot((state) => state.frame.runtimeChannel);
  const theme = useRoot((state) => state.preferences.applicationTheme);
  return (
    <>
      {gate ? (
        <div className={["first-run", ...screenClasses(channel, theme)].join(" ")} data-testid="first-run">
          <FirstRunShell setupSteps={setupSteps} />
        </div>
      ) : (
        <Frame />
      )}
      <QuitDialog />
    </>
  );
}

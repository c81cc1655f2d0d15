// The Journeys sidebar: its head, then the activity view or the Journeys view (as a tree
// or a list), or the compact strip; and the Journey menu any row opens.
import { useEffect } from "react";

import { PersonasView } from "../personas";
import { useRoot } from "../store";
import "./journeys.css";
import { ActivityView, ListView } from "./ActivityView";
import { CompactStrip } from "./CompactStrip";
import { JourneysView } from "./JourneyTree";
import { Messages, SearchBox, TreeTools, ViewSwitch } from "./SidebarHead";
import { JourneyMenu, useMenu } from "./SidebarMenus";
import { journeyRevealed } from "./sidebar";

// A Journey just made is brought into view in whichever view shows it, once drawn.
function useReveal(): void {
  const reveal = useRoot((state) => state.journeys.revealJourneyId);
  const drawnFor = useRoot((state) => state.frame.registry);
  useEffect(() => {
    if (reveal === null) return;
    const rows = document.querySelectorAll<HTMLElement>(".sidebar-views [data-journey-id]");
    const row = [...rows].find((element) => element.dataset.journeyId === reveal);
    if (row === undefined) return;
    // A page without layout (the tests' jsdom) has no scrolling to do.
    if ("scrollIntoView" in row) row.scrollIntoView({ block: "nearest" });
    journeyRevealed(reveal);
  }, [reveal, drawnFor]);
}

export function JourneysSidebar() {
  const view = useRoot((state) => state.frame.sidebarView);
  const compact = useRoot((state) => state.preferences.sidebarCompact);
  const query = useRoot((state) => state.journeys.query);
  const { place, open, close } = useMenu();
  const layout = useRoot((state) => state.journeys.layout);
  useReveal();
  if (compact) {
    return <CompactStrip />;
  }
  return (
    <div className="journeys-sidebar" data-testid="journeys-sidebar">
      <SearchBox />
      <ViewSwitch />
      {view === "journeys" && query.trim() === "" && <TreeTools />}
      <Messages />
      <div className="sidebar-views">
        {view === "activity" && <ActivityView openMenu={open} />}
        {view === "journeys" &&
          (layout === "list" && query.trim() === "" ? <ListView openMenu={open} /> : <JourneysView openMenu={open} />)}
        {view === "personas" && <PersonasView />}
      </div>
      {place !== null && <JourneyMenu place={place} onClose={close} treeOrder={view === "journeys" && layout === "tree" && query.trim() === ""} />}
    </div>
  );
}

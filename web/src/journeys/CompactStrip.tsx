// The compact sidebar: one card per recent, pinned or selected Journey, with its status.
import { Fragment, useMemo } from "react";

import { useRoot } from "../store";
import { recentList, searchMatches, sortByRecent, statusWords } from "./model";
import { statusLabelWords } from "./rows";
import { openJourney } from "./sidebar";
import { useIndex, useStatusOf } from "./sidebarHooks";
import { t } from "../texts";

export function CompactStrip() {
  const index = useIndex();
  const registry = useRoot((state) => state.frame.registry);
  const query = useRoot((state) => state.journeys.query);
  const active = useRoot((state) => state.frame.activeJourneyId);
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const recent = useRoot((state) => state.preferences.recentJourneyIds);
  const statusOf = useStatusOf();
  const entries = useMemo(() => {
    const list = recentList(index.entries, registry.roots, { recentJourneyIds: recent, pinnedJourneyIds: pinned }, active);
    return query.trim() === "" ? list : sortByRecent(searchMatches(index, query), recent);
  }, [index, registry, recent, pinned, active, query]);
  const kindOf = (id: string) =>
    recent.includes(id) ? "recent" : pinned.includes(id) ? t("Pinned but not used recently") : t("Selected");
  return (
    <ul className="compact-strip" data-testid="compact-strip">
      {entries.map((entry, at) => {
        const id = entry.journey.id;
        const kind = kindOf(id);
        const before = at === 0 ? null : kindOf(entries[at - 1]?.journey.id ?? "");
        const separator = kind !== before && kind !== "recent" ? kind : null;
        const status = statusOf(id);
        return (
          <Fragment key={id}>
            {separator !== null && <li className="strip-separator">{separator}</li>}
            <li>
              <button
                type="button"
                className={["journey-card", id === active ? "active" : ""].join(" ")}
                aria-label={[entry.journey.name, statusLabelWords(status)].filter((word): word is string => word !== null).join(", ")}
                title={t("{name} — {title}", { name: entry.journey.name, title: t(statusWords[status].title) })}
                onClick={() => {
                  openJourney(id, "pointer");
                }}
              >
                {entry.journey.name.slice(0, 2)}
              </button>
            </li>
          </Fragment>
        );
      })}
    </ul>
  );
}

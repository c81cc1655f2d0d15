import { act, render, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, rootStore, setSidebarView } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { chooseJourneyCustomImage, journeyImageInvalid, setJourneySystemAppearance } from "./appearance";
import { JourneysSidebar } from "./JourneysSidebar";

// A Journey picture as the back end answers it: one of the program's own PNGs.
const picture =
  Object.values(import.meta.glob<string>("../../public/persona-medals/coach.png", { query: "?inline", import: "default", eager: true }))[0] ?? "";

beforeEach(() => {
  vi.useFakeTimers();
  resetRootStore();
});

afterEach(() => {
  vi.useRealTimers();
});

async function settle(): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

// A Journey whose id has the upper case and underscore the back end allows.
function showJourney(id: string) {
  act(() => {
    rootStore.set((state) => ({
      ...state,
      frame: {
        ...state.frame,
        registry: { schemaVersion: "0.1.0", source: "ostrel", syncedAt: "2026-01-01T00:00:00.000Z", roots: [{ id, name: "Road Trip", children: [] }] },
        marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
      },
    }));
    setSidebarView("journeys");
  });
  render(<JourneysSidebar />);
}

describe("a Journey's picture", () => {
  it("becomes its custom appearance and is drawn in the sidebar", async () => {
    const fake = new FakeShell().install().resolves("import_journey_custom_image", picture);
    showJourney("Road_Trip_1");
    const row = () => {
      const found = document.querySelector<HTMLElement>("[data-testid=journey-row], [data-testid=activity-row]");
      if (found === null) throw new Error("no Journey row");
      return found;
    };
    expect(row().querySelector("img")).toBeNull();
    let message: string | null = null;
    await act(async () => {
      message = await chooseJourneyCustomImage("Road_Trip_1");
    });
    expect(message).toBe("Picture saved on this computer.");
    expect(fake.calls.at(-1)).toEqual({ command: "import_journey_custom_image", args: { journeyId: "Road_Trip_1", title: "Choose Journey image" } });
    expect(rootStore.get().preferences.journeyAppearanceById.Road_Trip_1).toEqual({ kind: "custom" });
    expect(row().querySelector("img")?.getAttribute("src")).toBe(picture);
    expect(fake.calls.some((call) => call.command === "load_journey_custom_image")).toBe(false);
    expect(within(row()).queryByText("•")).toBeNull();
  });

  it("changes nothing when the dialog is cancelled, and refuses a picture the page cannot show", async () => {
    const fake = new FakeShell().install().resolves("import_journey_custom_image", null);
    showJourney("quiet-trip");
    await expect(chooseJourneyCustomImage("quiet-trip")).resolves.toBeNull();
    fake.resolves("import_journey_custom_image", "data:image/png;base64,@@");
    await expect(chooseJourneyCustomImage("quiet-trip")).rejects.toThrow(journeyImageInvalid);
    expect(rootStore.get().preferences.journeyAppearanceById).toEqual({});
    await settle();
  });

  it("is removed before a system icon or the default is applied", async () => {
    const fake = new FakeShell().install().resolves("import_journey_custom_image", picture).resolves("remove_journey_custom_image", null);
    showJourney("icon-trip");
    await act(async () => {
      await chooseJourneyCustomImage("icon-trip");
    });
    let message = "";
    await act(async () => {
      message = await setJourneySystemAppearance("icon-trip", "compass");
    });
    expect(message).toBe("System icon applied on this device.");
    expect(fake.calls.at(-1)?.command).toBe("remove_journey_custom_image");
    expect(rootStore.get().preferences.journeyAppearanceById["icon-trip"]).toEqual({ kind: "system", icon: "compass" });
    expect(rootStore.get().journeys.images["icon-trip"]).toBeUndefined();
    await act(async () => {
      message = await setJourneySystemAppearance("icon-trip", null);
    });
    expect(message).toBe("Default Journey appearance restored on this device.");
    expect(rootStore.get().preferences.journeyAppearanceById).toEqual({});
  });
});

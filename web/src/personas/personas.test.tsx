import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { JourneysSidebar } from "../journeys";
import { SettingsWindow } from "../settings";
import { setLanguage } from "../texts";
import { openSettings, resetRootStore, rootStore, setSidebarView, updateFirstRun, updatePreferences } from "../store";
import type { RuntimeChannelDiagnostic } from "../first-run";
import { FakeShell } from "../testing/fakeShell";
import { builtinMedals, PersonaDialogs, PersonButton, personaHue, personaLightColour, person, startPersonas } from ".";
import { decodeDeletionPreview, decodePersonaImages, decodePersonaList, decodePersonaNames } from "./decode";
import { proposedPersonaId } from "./identity";
import { resetPersonas_for_testing } from "./service";

// Pictures as the back end answers them: the program's own medal files, as data URLs.
const medalFiles = import.meta.glob<string>("../../public/persona-medals/*.png", { query: "?inline", import: "default", eager: true });
const urlOf = (medal: string) => medalFiles[`../../public/persona-medals/${medal}.png`] ?? "";
const coachUrl = urlOf("coach");
const stoicUrl = urlOf("stoic");

const diagnostic: RuntimeChannelDiagnostic = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: "io.quillworks.tesselin",
  appDataRoot: "/data/io.quillworks.tesselin",
  status: "validated",
  ostrelHome: "/home/ada/Ostrel Homes/blue.harbor_team-one",
  ostrelUser: "blue.harbor_team-one",
  dbPath: "/home/ada/Ostrel Homes/blue.harbor_team-one/memory.db",
  piInstalled: true,
  anthropicInstalled: false,
};

const guide = {
  id: "guide",
  name: "The Guide",
  description: "Leads the way",
  prompt: "Lead.",
  routingKeywords: ["route", "map"],
  updatedAt: "2025-01-01T00:00:00.000Z",
};
const cafe = { id: "cafe-filosofico", name: "Café Filosófico", description: null };
const preview = {
  persona: "guide",
  heirs: [],
  kept: { conversations: 2, memories: 1, runtime_sessions: 0 },
  deleted: { descriptors: 1, identity_integrations: 0, extension_bindings: 3 },
  cleared: { journey_defaults: ["trip"], sticky_default: true },
  digest: "d1",
  image: true,
};

beforeEach(() => {
  vi.useFakeTimers();
  resetRootStore();
  resetPersonas_for_testing();
});

afterEach(() => {
  vi.useRealTimers();
});

async function settle(): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

const click = (name: string | RegExp, scope: HTMLElement = document.body) => {
  fireEvent.click(within(scope).getByRole("button", { name }));
};
const calls = (fake: FakeShell, command: string) => fake.calls.filter((call) => call.command === command);
const dialog = (name: string) => screen.getByRole(name === "Delete persona" ? "alertdialog" : "dialog", { name });

// The sidebar with its personas view, the persona dialogs and the person button, after the
// start-up loads.
async function startPage() {
  act(() => {
    updateFirstRun((slice) => ({ ...slice, diagnostic }));
    setSidebarView("personas");
  });
  render(
    <>
      <PersonButton />
      <JourneysSidebar />
      <PersonaDialogs />
    </>,
  );
  act(() => {
    startPersonas();
  });
  await settle();
}

function standardShell(): FakeShell {
  return new FakeShell()
    .install()
    .resolves("load_persona_names", { guide: "The Guide" })
    .resolves("load_persona_images", {})
    .resolves("list_personas", [
      { id: "guide", name: "The Guide", description: "Leads the way" },
      cafe,
    ])
    .resolves("load_user_avatar", null)
    .resolves("read_persona", guide);
}

describe("who speaks", () => {
  it("names the person from the display name, else the home's user name, else You", () => {
    expect(person("  Ada   Lovelace ", "x")).toEqual({ name: "Ada Lovelace", initial: "A" });
    expect(person("   ", "blue.harbor_team-one")).toEqual({ name: "Blue Harbor Team One", initial: "B" });
    expect(person(undefined, undefined)).toEqual({ name: "You", initial: "Y" });
    expect(person("é".repeat(90), undefined).name).toHaveLength(80);
  });

  it("gives each persona a hue from its id's code points and a light colour that reads on every light background", () => {
    expect([personaHue("coach"), personaHue("stoic"), personaHue("a😀b"), personaHue("ma-strategist")]).toEqual([
      220, 95, 262, 256,
    ]);
    const backgrounds = ["#ffffff", "#f6f7f9", "#f4f1ea", "#fffdf7", "#f0f2f5", "#edf3f8", "#f4eddc"];
    const luminance = (hex: string) => {
      const [r, g, b] = [1, 3, 5].map((at) => {
        const c = parseInt(hex.slice(at, at + 2), 16) / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      }) as [number, number, number];
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    for (const hue of [0, 60, 95, 180, 220, 300]) {
      const colour = personaLightColour(hue);
      expect(colour).toMatch(/^#[0-9a-f]{6}$/);
      for (const background of backgrounds) {
        const [a, b] = [luminance(colour), luminance(background)];
        expect((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)).toBeGreaterThanOrEqual(4.5);
      }
    }
  });

  it("proposes a new persona's id from its name", () => {
    expect(proposedPersonaId("Café Filosófico!")).toBe("cafe-filosofico");
    expect(proposedPersonaId("  --Ünïcode  Ψ 42-- ")).toBe("unicode-42");
    expect(proposedPersonaId(`${"a".repeat(79)} b`)).toBe("a".repeat(79));
  });
});

describe("what the page accepts", () => {
  it("keeps the first of a repeated id, drops what breaks a rule and orders by display name", () => {
    const list = decodePersonaList([
      { id: "zed", name: "alpha", description: "  kept  " },
      { id: "zed", name: "second", description: null },
      { id: "bad_id", name: "x" },
      { id: "num", name: 5 },
      { id: "beta", name: "\u0007bell", description: "   " },
      { id: "aaa", name: null },
    ]);
    expect(list).toEqual([
      { id: "aaa", name: null, description: null },
      { id: "zed", name: "alpha", description: "kept" },
      { id: "beta", name: null, description: null },
    ]);
    expect(decodePersonaList({ not: "a list" })).toEqual([]);
  });

  it("keeps only valid names and pictures, and refuses a preview of the wrong shape", () => {
    expect(decodePersonaNames({ guide: " Guide ", "Bad Id": "x", long: "x".repeat(81), blank: " " })).toEqual({ guide: "Guide" });
    expect(decodePersonaImages({ coach: coachUrl, other: "data:image/jpeg;base64,AAAA", Cap: coachUrl })).toEqual({ coach: coachUrl });
    expect(decodePersonaImages({ big: `data:image/png;base64,${"A".repeat(2_800_000)}` })).toEqual({});
    expect(decodeDeletionPreview(preview).digest).toBe("d1");
    for (const broken of [
      { ...preview, digest: "" },
      { ...preview, kept: { ...preview.kept, memories: -1 } },
      { ...preview, cleared: { journey_defaults: [1], sticky_default: true } },
      { ...preview, image: "yes" },
    ]) {
      expect(() => decodeDeletionPreview(broken)).toThrow("Ostrel's list of what this persona holds could not be read.");
    }
  });

  it("carries the 23 medals the program carries", () => {
    expect([...builtinMedals].sort()).toEqual(
      Object.keys(medalFiles)
        .map((file) => file.replace(/^.*\/(.*)\.png$/, "$1"))
        .sort(),
    );
    expect(coachUrl).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
  });
});

describe("the personas view", () => {
  it("lists in order, searches without regard to diacritics, and says when nothing matches", async () => {
    const fake = standardShell();
    await startPage();
    expect(fake.calls.slice(0, 4).map((call) => call.command)).toEqual([
      "load_persona_names",
      "load_persona_images",
      "list_personas",
      "load_user_avatar",
    ]);
    expect(screen.getByRole("button", { name: "Show personas" }).textContent).toContain("2");
    const view = screen.getByTestId("personas-view");
    expect(within(view).getAllByRole("listitem").map((row) => row.querySelector("strong")?.textContent)).toEqual([
      "Café Filosófico",
      "The Guide",
    ]);
    fireEvent.change(screen.getByTestId("sidebar-search"), { target: { value: "filosofico" } });
    expect(within(view).getAllByRole("listitem")).toHaveLength(1);
    expect(screen.getByTestId("search-count").textContent).toContain("1 persona for “filosofico”");
    fireEvent.change(screen.getByTestId("sidebar-search"), { target: { value: "nobody" } });
    expect(within(view).getByText("No persona matches “nobody”.")).toBeTruthy();
  });

  it("shows a failed list with Try again, and an empty one as such", async () => {
    const fake = standardShell().rejects("list_personas", "Tesselin is unbound. Choose an Ostrel home made for Tesselin.");
    await startPage();
    expect(screen.getByRole("alert").textContent).toContain("Tesselin is unbound.");
    fake.resolves("list_personas", []);
    click("Try again");
    await settle();
    expect(screen.getByText("Ostrel keeps no personas yet.")).toBeTruthy();
  });

  it("opens a row's menu, and Escape closes it", async () => {
    standardShell();
    await startPage();
    click("More for The Guide");
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    click("More for The Guide");
    fireEvent.click(screen.getByRole("menuitem", { name: "Open" }));
    await settle();
    expect(within(dialog("Persona")).getByRole("heading").textContent).toBe("The Guide");
  });
});

describe("the persona screen", () => {
  it("saves only what changed, an emptied description as null, and keeps the list and the names current", async () => {
    const fake = standardShell();
    await startPage();
    click("More for The Guide");
    fireEvent.click(screen.getByRole("menuitem", { name: "Open" }));
    await settle();
    const screenDialog = dialog("Persona");
    expect(within(screenDialog).getByRole<HTMLButtonElement>("button", { name: "Save" }).disabled).toBe(true);
    // The "×" and, while nothing changed, the footer's Close.
    expect(within(screenDialog).getAllByRole("button", { name: "Close" }).map((button) => button.textContent)).toEqual(["×", "Close"]);
    fireEvent.change(within(screenDialog).getByLabelText("Description"), { target: { value: "   " } });
    fireEvent.change(within(screenDialog).getByLabelText("Name"), { target: { value: "Zeta Guide" } });
    expect(within(screenDialog).getByRole("button", { name: "Discard" })).toBeTruthy();
    const saved = { ...guide, name: "Zeta Guide", description: null, updatedAt: "2025-01-02T00:00:00.000Z" };
    fake.resolves("update_persona", saved);
    fireEvent.keyDown(within(screenDialog).getByLabelText("Name"), { key: "Enter" });
    await settle();
    expect(calls(fake, "update_persona")[0]?.args).toEqual({
      request: { persona: "guide", expectedUpdatedAt: guide.updatedAt, name: "Zeta Guide", description: null },
    });
    expect(within(screenDialog).getByText("Saved.")).toBeTruthy();
    expect(rootStore.get().personas.names.guide).toBe("Zeta Guide");
    expect(rootStore.get().personas.list.personas.map((entry) => entry.id)).toEqual(["cafe-filosofico", "guide"]);
    fireEvent.change(within(screenDialog).getByLabelText("Prompt"), { target: { value: "" } });
    expect(within(screenDialog).queryByText("Saved.")).toBeNull();
    expect(within(screenDialog).getByText("The prompt cannot be empty.")).toBeTruthy();
    fireEvent.change(within(screenDialog).getByLabelText("Prompt"), { target: { value: "Lead." } });
    fireEvent.change(within(screenDialog).getByLabelText("Routing keywords"), {
      target: { value: Array.from({ length: 201 }, (_, at) => `k${String(at)}`).join(",") },
    });
    expect(within(screenDialog).getByText("At most 200 routing keywords.")).toBeTruthy();
    fireEvent.keyDown(screenDialog, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Persona" })).toBeNull();
  });

  it("takes a medal and a removal, each with Image saved., and leaves all as it was when the dialog is cancelled", async () => {
    const fake = standardShell().resolves("choose_persona_medal", stoicUrl).resolves("remove_persona_image", null);
    await startPage();
    click("More for The Guide");
    fireEvent.click(screen.getByRole("menuitem", { name: "Open" }));
    await settle();
    const screenDialog = dialog("Persona");
    const gallery = within(screenDialog).getByRole("group", { name: "Built-in persona medals" });
    expect(within(gallery).getAllByRole("button")).toHaveLength(23);
    const medal = within(gallery).getByRole("button", { name: "Choose M&A Strategist medal" });
    expect(medal.title).toBe("M&A Strategist");
    fireEvent.click(within(gallery).getByRole("button", { name: "Choose Stoic medal" }));
    await settle();
    expect(calls(fake, "choose_persona_medal")[0]?.args).toEqual({ persona: "guide", medal: "stoic" });
    expect(rootStore.get().personas.images.guide).toBe(stoicUrl);
    expect(within(screenDialog).getByRole<HTMLImageElement>("img", { name: "The image of The Guide" }).src).toBe(stoicUrl);
    expect(within(screenDialog).getByText("Image saved.")).toBeTruthy();

    fake.resolves("import_persona_image", null);
    click("Replace image…", screenDialog);
    await settle();
    expect(rootStore.get().personas.images.guide).toBe(stoicUrl);
    expect(within(screenDialog).queryByText("Image saved.")).toBeNull();

    fake.resolves("import_persona_image", "data:image/png;base64,not base64!");
    click("Replace image…", screenDialog);
    await settle();
    expect(within(screenDialog).getByRole("alert").textContent).toBe("The persona image could not be shown.");

    click("Remove image", screenDialog);
    await settle();
    expect(rootStore.get().personas.images.guide).toBeUndefined();
    expect(within(screenDialog).getByText("Image saved.")).toBeTruthy();
  });

  it("keeps a picture chosen in this page life over a load that answers later", async () => {
    const fake = standardShell().resolves("choose_persona_medal", stoicUrl).resolves("import_persona_image", null);
    const imageLoads = fake.defers("load_persona_images");
    await startPage();
    click("More for The Guide");
    fireEvent.click(screen.getByRole("menuitem", { name: "Open" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Choose Stoic medal" }));
    await settle();
    imageLoads[0]?.resolve({ guide: coachUrl, other: coachUrl });
    await settle();
    expect(rootStore.get().personas.images).toEqual({ guide: stoicUrl, other: coachUrl });
  });
});

describe("a new persona", () => {
  it("proposes the id until one is typed, shows its rules once typed, and opens the new persona", async () => {
    const fake = standardShell();
    await startPage();
    click("New persona");
    const form = dialog("New persona");
    expect(document.activeElement).toBe(within(form).getByLabelText("Name"));
    expect(within(form).getByRole<HTMLButtonElement>("button", { name: "Create persona" }).disabled).toBe(true);
    expect(within(form).queryByText("A new persona needs a name.")).toBeNull();
    fireEvent.change(within(form).getByLabelText("Name"), { target: { value: "Café Filosófico!" } });
    expect(within(form).getByLabelText<HTMLInputElement>("Id").value).toBe("cafe-filosofico");
    expect(within(form).getByText("The prompt cannot be empty.")).toBeTruthy();
    fireEvent.change(within(form).getByLabelText("Id"), { target: { value: "Bad Id" } });
    expect(within(form).getByText("The id takes lowercase letters, digits and single hyphens, at most 80 characters.")).toBeTruthy();
    fireEvent.change(within(form).getByLabelText("Id"), { target: { value: "thinker-2" } });
    fireEvent.change(within(form).getByLabelText("Name"), { target: { value: "The Thinker" } });
    expect(within(form).getByLabelText<HTMLInputElement>("Id").value).toBe("thinker-2");
    fireEvent.change(within(form).getByLabelText("Prompt"), { target: { value: "Think." } });
    const created = { id: "thinker-2", name: "The Thinker", description: null, prompt: "Think.", routingKeywords: [], updatedAt: "t" };
    fake.resolves("create_persona", created).resolves("read_persona", created);
    click("Create persona", form);
    await settle();
    expect(calls(fake, "create_persona")[0]?.args).toEqual({ request: { persona: "thinker-2", name: "The Thinker", prompt: "Think." } });
    expect(screen.queryByRole("dialog", { name: "New persona" })).toBeNull();
    expect(within(dialog("Persona")).getByRole("heading").textContent).toBe("The Thinker");
    expect(rootStore.get().personas.names["thinker-2"]).toBe("The Thinker");
  });
});

describe("deleting a persona", () => {
  it("shows what it takes, reads the list again after a digest conflict, and then deletes", async () => {
    const fake = standardShell()
      .resolves("preview_persona_deletion", preview)
      .rejects("delete_persona", "What this persona holds changed since the list was shown. Review the new list and confirm again.");
    await startPage();
    act(() => {
      rootStore.set((state) => ({
        ...state,
        frame: { ...state.frame, registry: { ...state.frame.registry, roots: [{ id: "trip", name: "Road Trip", children: [] }] } },
        personas: { ...state.personas, images: { guide: coachUrl } },
      }));
    });
    click("More for The Guide");
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete persona…" }));
    await settle();
    const alert = dialog("Delete persona");
    const text = alert.textContent;
    for (const line of [
      "Permanently delete The Guide from Ostrel. Ostrel takes a backup first.",
      "Its generated descriptor",
      "3 extension bindings",
      "Its image on this device",
      "The default persona of Road Trip",
      "Ostrel's remembered default persona",
      "2 Conversations",
      "1 memory",
      "A bubble this persona signed keeps its name and colour.",
    ]) {
      expect(text).toContain(line);
    }
    expect(text).not.toContain("identity integration");
    click("Delete persona", alert);
    await settle();
    expect(calls(fake, "preview_persona_deletion")).toHaveLength(2);
    expect(within(alert).getByText(/What this persona holds changed/)).toBeTruthy();
    fake.resolves("delete_persona", { backup: "/b", problem: "Ostrel deleted the persona, but Tesselin kept its image: busy" });
    click("Delete persona", alert);
    await settle();
    expect(calls(fake, "delete_persona")[1]?.args).toEqual({ persona: "guide", expectedDigest: "d1" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(rootStore.get().personas.images.guide).toBeUndefined();
    expect(rootStore.get().personas.list.personas.map((entry) => entry.id)).toEqual(["cafe-filosofico"]);
    expect(screen.getByText("Ostrel deleted the persona, but Tesselin kept its image: busy")).toBeTruthy();
  });

  it("speaks Portuguese in a Portuguese page, the host's refusal included, and still reads the list again", async () => {
    setLanguage("pt-BR");
    try {
      const fake = standardShell()
        .resolves("preview_persona_deletion", preview)
        .rejects("delete_persona", "What this persona holds changed since the list was shown. Review the new list and confirm again.");
      await startPage();
      act(() => {
        rootStore.set((state) => ({
          ...state,
          frame: { ...state.frame, registry: { ...state.frame.registry, roots: [{ id: "trip", name: "Road Trip", children: [] }] } },
        }));
      });
      click("Mais para The Guide");
      fireEvent.click(screen.getByRole("menuitem", { name: "Apagar persona…" }));
      await settle();
      const alert = screen.getByRole("alertdialog", { name: "Apagar persona" });
      for (const line of ["Apagar The Guide do Ostrel para sempre.", "3 vínculos de extensão", "2 Conversas", "1 memória", "A persona padrão de Road Trip"]) {
        expect(alert.textContent).toContain(line);
      }
      click("Apagar persona", alert);
      await settle();
      expect(calls(fake, "preview_persona_deletion")).toHaveLength(2);
      expect(within(alert).getByText(/^O que esta persona guarda mudou/)).toBeTruthy();
    } finally {
      setLanguage("en");
    }
  });

  it("refuses while one persona inherits, in the singular", async () => {
    standardShell().resolves("preview_persona_deletion", { ...preview, heirs: ["cafe-filosofico"] });
    await startPage();
    click("More for The Guide");
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete persona…" }));
    await settle();
    const alert = dialog("Delete persona");
    expect(within(alert).getByRole("alert").textContent).toBe(
      "1 persona inherits from this one: Café Filosófico. Ostrel deletes a persona only when none does.",
    );
    expect(within(alert).getByRole<HTMLButtonElement>("button", { name: "Delete persona" }).disabled).toBe(true);
  });
});

describe("the person and the avatar", () => {
  it("shows the avatar everywhere once chosen, keeps it when the dialog is cancelled, and restores the initial", async () => {
    const fake = standardShell().resolves("import_user_avatar", null);
    await startPage();
    act(() => {
      openSettings("you");
    });
    render(<SettingsWindow />);
    const card = screen.getByRole("region", { name: "User avatar" });
    const personButton = screen.getByTestId("person-button");
    expect(personButton.getAttribute("aria-label")).toBe("Blue Harbor Team One");
    expect(personButton.textContent).toBe("B");
    click("Choose photo…", card);
    await settle();
    expect(within(card).getByTestId("avatar-status").textContent).toBe("");

    fake.resolves("import_user_avatar", coachUrl);
    click("Choose photo…", card);
    await settle();
    expect(within(card).getByTestId("avatar-status").textContent).toBe("Photo saved on this computer.");
    expect(within(card).getByRole<HTMLImageElement>("img", { name: "Current user avatar" }).src).toBe(coachUrl);
    expect(personButton.querySelector("img")?.getAttribute("src")).toBe(coachUrl);

    fake.resolves("import_user_avatar", "data:image/gif;base64,R0lG");
    click("Replace photo…", card);
    await settle();
    expect(within(card).getByTestId("avatar-status").textContent).toBe("The chosen photo could not be shown.");

    fake.resolves("remove_user_avatar", null);
    click("Remove photo", card);
    await settle();
    expect(within(card).getByTestId("avatar-status").textContent).toBe("Default user avatar restored.");
    expect(personButton.textContent).toBe("B");

    fireEvent.change(screen.getByRole("textbox", { name: "Your name" }), { target: { value: "  Ada  " } });
    expect(personButton.getAttribute("aria-label")).toBe("Ada");
    fireEvent.click(personButton);
    expect(screen.getByRole("dialog", { name: "Current person" }).textContent).toBe("Ada");
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("dialog", { name: "Current person" })).toBeNull();
    act(() => {
      updatePreferences((preferences) => ({ ...preferences, userDisplayName: "   " }));
    });
    expect(personButton.getAttribute("aria-label")).toBe("Blue Harbor Team One");
  });

  it("reports a stored avatar the page cannot show in the card", async () => {
    standardShell().resolves("load_user_avatar", "data:image/png;base64,???");
    await startPage();
    act(() => {
      openSettings("you");
    });
    render(<SettingsWindow />);
    expect(screen.getByTestId("avatar-status").textContent).toBe("Your saved photo could not be shown.");
  });
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { resetRootStore, rootStore, updateFrame, updateJourneys, type RootState } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import {
  Arrival,
  journeyReadiness,
  putComposerText,
  putOpeningMessage,
  setupMessage,
  suggestions,
  type ReadinessCardProps,
  type SetupFacts,
} from ".";

const journeyId = "north-star";

const facts: SetupFacts = {
  journeyId,
  name: "North Star",
  ancestors: ["Work", "Research"],
  description: "  A study of\n\nnavigation   by the stars.  ",
  folder: "/home/ana/north-star",
  language: null,
};

beforeEach(() => {
  resetRootStore();
  new FakeShell().install().resolves("save_composer_drafts", null);
  updateFrame((frame) => ({ ...frame, activeJourneyId: journeyId }));
  updateJourneys((journeys) => ({
    ...journeys,
    thread: { kind: "ready", thread: {}, active: {} } as unknown as RootState["journeys"]["thread"],
  }));
});

// The arrival panels' parts that other areas draw, left out where a test does not look.
const bare = { stage: null, readiness: null, header: null, history: null };

describe("the setup message", () => {
  it("names the Journey, its place, its description and its folder, then the steps", () => {
    const text = setupMessage(facts);
    expect(text.startsWith(
      'Let\'s set up the Journey "North Star", under Work / Research. I describe it like this: "A study of navigation by the stars.". Its folder is `/home/ana/north-star`, where the app has already written the starting files. Read its briefing with `ostrel identity get journey north-star` and write it whole,',
    )).toBe(true);
    expect(text).toContain('square with `viewBox="0 0 1024 1024"`, no text,');
    expect(text).toContain(
      "leave it and tell me. Write in the language its `## Language` section names, and reply in that language from now on. End this turn as the Working Agreement says: tell me what changed and recommend the next command I can give.",
    );
  });

  const variants: { name: string; change: Partial<SetupFacts>; starts: string; has: string; lacks?: string }[] = [
    {
      name: "a root without description or folder leaves those sentences out",
      change: { ancestors: [], description: " \n", folder: "" },
      starts: 'Let\'s set up the Journey "North Star". Read its briefing',
      has: "ostrel identity get journey north-star",
      lacks: "Its folder is",
    },
    {
      name: "a long description is cut to 600 characters",
      change: { description: "a".repeat(601) },
      starts: "Let's set up",
      has: `I describe it like this: "${"a".repeat(600)}…".`,
    },
    {
      name: "a Journey language is named for the agent",
      change: { language: "es" },
      starts: "Let's set up",
      has: "This Journey's language is Spanish (`es`): write in it and reply in it from now on.",
    },
    {
      name: "a Journey in Brazilian Portuguese gets the Portuguese sentences",
      change: { language: "pt-BR" },
      starts: 'Vamos configurar a Journey "North Star", dentro de Work / Research. Eu a descrevo assim: "A study of navigation by the stars.". A pasta dela é `/home/ana/north-star`, onde o app já escreveu os arquivos iniciais.',
      has: "O idioma desta Journey é português do Brasil (`pt-BR`): escreva nele e, daqui em diante, responda nele. Termine este turno",
      lacks: "Let's",
    },
  ];
  for (const { name, change, starts, has, lacks } of variants) {
    it(name, () => {
      const text = setupMessage({ ...facts, ...change });
      expect(text.startsWith(starts)).toBe(true);
      expect(text).toContain(has);
      if (lacks !== undefined) expect(text).not.toContain(lacks);
    });
  }
});

describe("the first message suggestions", () => {
  it("are English, Portuguese, or English naming another language", () => {
    const first = (language: string | null) => suggestions(language)[0]?.message;
    const english = "Summarize the current state of this Journey and identify the most important next step.";
    expect(first(null)).toBe(english);
    expect(first("en")).toBe(english);
    expect(first("pt-BR")).toBe("Resuma o estado atual desta Journey e aponte o próximo passo mais importante.");
    expect(first("ja")).toBe(`${english} This Journey's language is Japanese (\`ja\`): reply in it.`);
    expect(suggestions(null).map((suggestion) => suggestion.label)).toEqual([
      "Understand where we are",
      "Explore the current tension",
      "Recognize what wants continuity",
      "Think out loud",
    ]);
  });

  it("choosing one replaces the composer's text and ends the opening placement; nothing is sent", () => {
    putOpeningMessage(journeyId, "the setup message");
    render(<Arrival {...bare} journeyId={journeyId} journeyName="North Star" language={null} conversation={null} stage="Exploring" />);
    fireEvent.click(screen.getByRole("button", { name: "Think out loud" }));
    expect(rootStore.get().drafts.drafts[journeyId]).toMatch(/^I want to think out loud/);
    expect(rootStore.get().composer.opening).toBeNull();
    expect(screen.getByText("Exploring")).toBeTruthy();
  });

  it("a Desktop Conversation's suggestion goes to its own draft", () => {
    render(
      <Arrival {...bare} journeyId={journeyId} journeyName="North Star" language={null} conversation={{ id: "desk-conv-1", title: "Plan" }} />,
    );
    expect(screen.getByRole("region", { name: "Plan start" }).textContent).toContain("This conversation belongs to North Star.");
    fireEvent.click(screen.getByRole("button", { name: "Understand where we are" }));
    expect(Object.keys(rootStore.get().drafts.drafts)).toEqual([`${journeyId}__conversation_6465736b2d636f6e762d31`]);
  });
});

describe("the readiness of a Journey", () => {
  const briefing = { hasWorkingAgreement: true, notWritten: ["Agentic Field"], appSectionsAsWritten: true };
  const levels: { name: string; change: Partial<Parameters<typeof journeyReadiness>[0]>; level: string }[] = [
    { name: "a folder and a description, a section missing", change: {}, level: "ready_to_talk" },
    { name: "every section, the app's as written", change: { briefing: { ...briefing, notWritten: [] } }, level: "complete" },
    { name: "every section, the app's changed", change: { briefing: { ...briefing, notWritten: [], appSectionsAsWritten: false } }, level: "ready_to_talk" },
    { name: "no description", change: { description: "  " }, level: "not_ready" },
    { name: "a folder the preview has a note about", change: { folderNote: "The folder is missing." }, level: "not_ready" },
    { name: "no folder", change: { projectPath: "" }, level: "not_ready" },
  ];
  for (const { name, change, level } of levels) {
    it(`${name}: ${level}`, () => {
      expect(journeyReadiness({ projectPath: "/home/ana/north-star", folderNote: null, description: "Stars.", briefing, ...change }).level).toBe(level);
    });
  }

  function card(change: Partial<Parameters<typeof journeyReadiness>[0]> = {}): ReadinessCardProps {
    const readinessFacts = { projectPath: "/home/ana/north-star", folderNote: null, description: "", briefing, ...change };
    return { readiness: journeyReadiness(readinessFacts), briefing: readinessFacts.briefing, folderLabel: null, setup: facts };
  }

  it("the card says what is missing and writes the setup message only into an empty composer", () => {
    const sections = { ...briefing, notWritten: ["Description", "Agentic Field"] };
    render(<Arrival {...bare} journeyId={journeyId} journeyName="North Star" language={null} conversation={null} readiness={card({ briefing: sections })} />);
    const shown = screen.getByTestId("readiness-card");
    expect(shown.querySelector("h3")?.textContent).toBe("Not ready to talk yet");
    expect([...shown.querySelectorAll("li")].map((line) => line.textContent)).toEqual([
      "Folder: registered. Your files live here, and the agent works here.",
      "No description yet. Without it the agent has little to start from.",
      "The briefing's Description section, not written yet.",
      "Agentic Field, not written yet: the map of the folder, so the agent knows where your files are and where to put new ones.",
      "Complete when the briefing has all its sections, and the app's own two as it wrote them.",
      "Also possible, never required: an image for the Journey, and a canvas, a page the agent draws to show where the work stands.",
    ]);
    const button = screen.getByRole("button", { name: "Write the setup message" });
    act(() => {
      putComposerText(journeyId, "my own words");
    });
    expect(button).toHaveProperty("disabled", true);
    act(() => {
      putComposerText(journeyId, "");
    });
    fireEvent.click(button);
    expect(rootStore.get().drafts.drafts[journeyId]).toBe(setupMessage(facts));
    expect(rootStore.get().composer.opening).toEqual({ journeyId });
  });

  it("names the Journey's description and the briefing's Description section apart, in Portuguese too", () => {
    setLanguage("pt-BR");
    try {
      const readiness = card({ description: "Stars over the bay.", briefing: { ...briefing, notWritten: ["Description"] } });
      render(<Arrival {...bare} journeyId={journeyId} journeyName="North Star" language={null} conversation={null} readiness={readiness} />);
      const lines = [...screen.getByTestId("readiness-card").querySelectorAll("li")].map((line) => line.textContent);
      expect(lines.slice(1, 3)).toEqual(["Descrição: escrita. O agente parte dela.", "A seção Description do briefing, ainda não escrita."]);
    } finally {
      setLanguage("en");
    }
  });

  it("no card without a Working Agreement section or once complete", () => {
    const { rerender } = render(
      <Arrival {...bare} journeyId={journeyId} journeyName="North Star" language={null} conversation={null} readiness={card({ briefing: { ...briefing, hasWorkingAgreement: false } })} />,
    );
    expect(screen.queryByTestId("readiness-card")).toBeNull();
    rerender(
      <Arrival {...bare} journeyId={journeyId} journeyName="North Star" language={null} conversation={null} readiness={card({ description: "Stars.", briefing: { ...briefing, notWritten: [] } })} />,
    );
    expect(screen.queryByTestId("readiness-card")).toBeNull();
  });
});

// A component drawn from a whole store at most once a frame while the store says so.
import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { nextFrame } from "../testing/nextFrame";
import { createStore } from "./createStore";
import { useStoreOncePerFrame } from "./useStore";

interface State {
  streaming: boolean;
  text: string;
}

const streaming = (state: State) => state.streaming;

describe("a component drawn once a frame", () => {
  it("draws the changes of one frame once with the newest state while they stream, and others at once", async () => {
    const store = createStore<State>({ streaming: false, text: "" });
    let draws = 0;
    function Shown() {
      const state = useStoreOncePerFrame(store, streaming);
      draws += 1;
      return <p data-testid="shown">{state.text}</p>;
    }
    render(<Shown />);
    const shown = () => screen.getByTestId("shown").textContent;
    const set = (change: Partial<State>) => {
      act(() => {
        store.set((state) => ({ ...state, ...change }));
      });
    };

    set({ text: "idle" });
    expect(shown()).toBe("idle");

    set({ streaming: true, text: "One" });
    const before = draws;
    for (const text of ["One two", "One two three", "One two three four"]) set({ text });
    expect(shown()).toBe("idle");
    expect(draws).toBe(before);
    await nextFrame();
    expect(shown()).toBe("One two three four");
    expect(draws).toBe(before + 1);

    // The end of the stream is drawn at once, and a frame that was waiting draws nothing more.
    set({ text: "One two three four five." });
    set({ streaming: false });
    expect(shown()).toBe("One two three four five.");
    const ended = draws;
    await nextFrame();
    expect(draws).toBe(ended);
  });
});

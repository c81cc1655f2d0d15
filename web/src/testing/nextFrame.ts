// Lets the page draw its next animation frame, with React's work for it done.
import { act } from "@testing-library/react";

export const nextFrame = () =>
  act(
    () =>
      new Promise<void>((done) => {
        requestAnimationFrame(() => {
          done();
        });
      }),
  );

// The page's entry: renders the root view into the one root element.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./app";
import "./styles.css";

const root = document.getElementById("root");
if (root === null) {
  // No page to show words in: this is for the console.
  // eslint-disable-next-line texts/from-tables -- a line for the console
  throw new Error("The page has no root element.");
}
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

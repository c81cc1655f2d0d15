// The page's entry: renders the frame into the one root element.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { Frame } from "./frame";
import "./styles.css";

const root = document.getElementById("root");
if (root === null) {
  throw new Error("The page has no root element.");
}
createRoot(root).render(
  <StrictMode>
    <Frame />
  </StrictMode>,
);

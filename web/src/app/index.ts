// The root view and the start-up.
export { App } from "./App";
export { startApp } from "./startup";

// The root view, the start-up and the root store.
export { App } from "./App";
export * from "./rootStore";
export { startApp } from "./startup";

// The page's state container, shared by every area.
export { createStore, type Listener, type Store } from "./createStore";
export { useStore } from "./useStore";

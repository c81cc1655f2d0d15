// The page's state container and its one root store, shared by every area.
export { createStore, type Listener, type Store } from "./createStore";
export { useStore, useStoreOncePerFrame } from "./useStore";
export * from "./registry";
export * from "./rootStore";
export { checkRegistry, readRegistryText, type RegistryReading } from "./registryDocument";

// Providers: Pi's providers and the sign-in dialog, Claude's sign-in status, the
// OpenRouter key and the learning line.
export { LearningLine, OpenRouterPanel } from "./OpenRouterPanel";
export { ProviderFailureNotice } from "./ProviderFailureNotice";
export { ConnectedProviders, ProvidersCard, ProviderStep } from "./ProviderScreens";
export { onModelCatalogStale } from "./providers";
export { startProviders, startSignInEvents } from "./start";
export { claudeOption, providerFailure } from "./texts";
export { initialProvidersState, type ProvidersState } from "./state";

// Agent settings, model intents and invocation controls: the profile every turn runs
// with, the model catalog, the first run's model step and the settings cards.
import "./agent.css";

export { ModelStep } from "./ModelStep";
export { AgentModelsCards } from "./ModelsCards";
export { InvocationControlsCard, InvocationModeCard } from "./SessionCards";
export { ConversationModelControls, ModelButton, StartPanelModelButton } from "./ModelChooser";
export {
  loadAgentSettings,
  loadModelIntents,
  rereadModelCatalog,
  startAgent,
} from "./service";
export { configForSend, configLabel, configProblems, displayName, labelDisplayName, type ProviderConfig } from "./providerConfig";
export { unavailabilityNote } from "./catalog";
export { effectiveProfile, type EffectiveProfile } from "./settings";
export { catalogPending, modelNamesKnown, useModelNamesKnown } from "./hooks";
export { modelName, profileText, providerName, selectionText, thinkingLabel } from "./names";
export type { AgentState } from "./state";

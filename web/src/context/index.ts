// The context reading of the loaded conversation: its statistics read from the Pi
// session, the footer's control with the context window actions, and the prompt cache
// notice above the composer.
import "./context.css";

export { ContextControl, compactNote, type CompactProps } from "./ContextControl";
export { contextConversationOf, lastAnswerAt, type RecordOfReading } from "./conversation";
export { PromptCacheNotice, warmTitle } from "./PromptCacheNotice";
export {
  cacheReceiptOf,
  compactionAvailability,
  compactionReasons,
  explanations,
  readStoredStats,
  reading,
  stateFromAnswer,
  stateFromUsage,
  type Reading,
} from "./reading";
export {
  contextRunStarting,
  putOffCacheLine,
  readStatsCommand,
  recordCacheReceipt,
  rereadContext,
  setContextInputs,
  setContextState,
  startContext,
  takeRunUsage,
  type ContextPorts,
} from "./service";
export {
  initialContextState,
  type CacheReceipt,
  type ContextConversation,
  type ContextInputs,
  type ContextState,
  type ContextStateName,
  type ContextStats,
} from "./state";

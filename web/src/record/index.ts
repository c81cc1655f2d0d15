// The conversation record of each thread generation (its stored document, the save modes,
// the reconciliation ledger, the segment projections) and the authority of a turn (its
// identity records, the occupancy view and admission, the readiness of a conversation).
export type * from "./types";
export { initialRecordState, initialOccupancyView, type DamagedRecord, type RecordState } from "./state";

export {
  activeGenerationOf,
  buildRunAuthority,
  buildSettlementAuthority,
  buildTurnCorrelation,
  eventAuthoritiesEqual,
  liveRunIdentity,
  makeTurnIdentifiers,
  mockRunIdentity,
  runWorkspace,
  sameRun,
  threadNotReady,
  turnAuthorityFields,
  turnAuthorityIds,
  turnThreadOf,
  workspaceKey,
} from "./authority";

export {
  acceptOccupancySnapshot,
  activeLeaseOf,
  admission,
  admissionNotice,
  checkingFallback,
  checkingNotice,
  checkingTitle,
  inspectOccupancy,
  isActiveLease,
  markOccupancyUnknown,
  occupancyFailedPrefix,
  occupancyInvalid,
  occupancyTurnPorts,
  occupancyView,
  occupantNames,
  readCapacitySnapshot,
  reserveWorkspace,
  type OccupantNaming,
} from "./occupancy";

export { damagedRecordNotice, readiness } from "./readiness";
export { ReadinessNotice, useDamagedRecord, useOccupancyView, type ReadinessNoticeProps } from "./ReadinessNotice";
export { HeldVisibility, checkingMinimumMs, checkingShowAfterMs, useHeldNotice } from "./heldNotice";

export {
  addTurnMessages,
  beginTurn,
  canonicalJson,
  classify,
  commitHarness,
  commitHarnessTurn,
  commitOstrel,
  commitPi,
  emptyLedger,
  failSide,
  markOstrelPending,
  updateLedger,
  type BeginTurn,
  type FailSide,
  type HarnessCommitInput,
  type OstrelCommitInput,
  type OstrelPending,
  type PiCommitInput,
  type TurnMessages,
} from "./ledger";

export {
  acceptStoredDocument,
  defaultFileReferenceCheck,
  presentationKeys,
  readStoredConversation,
  storedDocument,
  storedDocumentText,
  withoutPresentation,
  type FileReferenceCheck,
} from "./document";

export {
  conversationForThread,
  foreignStoredRecord,
  openThreadConversation,
  placeholderConversation,
  type OpenedConversation,
} from "./making";

export {
  damagedRecords,
  isSetAside,
  lifecycleSaveAllowed,
  lifecycleSaveFailed,
  lifecycleSavesIdle,
  loadStoredConversation,
  loadStoredConversationMetadata,
  openThread,
  recordKey,
  recordSetAside,
  saveConversation,
  saveLifecycle,
  sendWaitingLifecycleSaves,
  saveModeInvalid,
  setAside,
  startLifecycleSaving,
  type LifecycleConditions,
  type OpenConversationFacts,
  type LoadRequest,
  type SaveOptions,
} from "./saving";

export {
  acceptSegmentManifest,
  loadConversationSegments,
  projectionAuthorityMismatch,
  publishSegmentProjections,
  refreshConversationSegments,
  chaptersUnfit,
  splitIntoSegmentProjections,
  turnRangeInvalid,
  type ManifestAuthority,
} from "./segments";

export {
  attachTerminalEvidence,
  evidenceAuthorityMismatch,
  evidenceNeedsSettledProjection,
  makeTerminalEvidence,
  withoutTerminalEscapes,
  type ActivityProjectionInput,
} from "./evidence";

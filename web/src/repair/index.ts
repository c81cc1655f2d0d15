// Synchronization attention and repair: each Journey's ledger of failed settlements, when
// they need the user and with which words, and the repair that completes every owed
// delivery from preserved evidence without running the agent again.
export {
  abandonedCause,
  activeLeaseCode,
  applyLedgerEvent,
  attentionDelayMs,
  attentionOf,
  causeOf,
  clearLedger,
  namesTerminalCode,
  terminalCodes,
  type Attention,
  type AttentionInputs,
  type LedgerEvent,
  type SyncLedger,
} from "./ledger";
export {
  convergeDelivery,
  partialPrefix,
  refusalOf,
  repairSynchronization,
  repairWhenOpened,
  startRepair,
  repairAfterOpening,
  forgetTriedTurns,
  automaticPreparationFailed,
} from "./repair";
export { exactErrorKey, ledgerFailed, ledgerOf, ledgerSettled, ledgerTurnPorts } from "./ledgerSlice";
export { listOwed, listRecords, readOwedItems, type JournalRecordReading } from "./readings";
export { readDeliveryReceipt } from "./delivery";
export { journeyAttention, owesDelivery } from "./attention";
export { type RepairPorts } from "./ports";
export { failedLine, noticeTexts, outcomeLine, refusalTexts, SyncNotice, useJourneyAttention, type SyncNoticeProps } from "./SyncNotice";
export { initialRepairState, type ExactError, type OwedItem, type RefusalReason, type RepairOutcome, type RepairState } from "./state";
export {
  exitedLeaseOf,
  finishingTexts,
  releaseExitedTurn,
  stopWaitingAfterMs,
  stopWaitingOffer,
  strandedAfterMs,
  strandedOf,
  startStrandedWatch,
  strandedPollMs,
  type StrandedWatch,
  waitAbandonedReason,
  type BelievedRecord,
  type SessionLeaf,
  type StopWaitingOffer,
  type Stranded,
} from "./finishing";
export {
  ExitedTurnNotice,
  recoveryLine,
  SlowFinishingNotice,
  StrandedTurnNotice,
  type ExitedTurnNoticeProps,
  type SlowFinishingNoticeProps,
  type StrandedTurnNoticeProps,
} from "./FinishingNotices";
export {
  conversationSyncPending,
  isLegacyGap,
  owedTurnOf,
  RecoveryRoutes,
  recoveryRoutesShown,
  routeTexts,
  syncPending,
  type RecoveryRoutesProps,
  type RouteConditions,
} from "./RecoveryRoutes";
export {
  FinalizingNotice,
  finalizingShown,
  settlementTexts,
  UnsettledTurnNotice,
  type FinalizingNoticeProps,
  type UnsettledTurnNoticeProps,
} from "./SettlementNotices";

// Steering the active turn: when a correction is offered, its request from staging to
// Pi's answer, Pi's steering queue, and the requests' fate at the turn's end and when a
// conversation opens again.
export {
  addSteeringNotice,
  clearSteeringNotices,
  runList,
  Steering,
  steerableRun,
  steeringOffered,
  steeringTexts,
  waitingLimitMs,
  waitingPollMs,
  withHeldSteering,
  withRunSteering,
  type OpenView,
  type SteeringOptions,
  type SteeringPorts,
  type TurnOutcome,
} from "./steering";
export {
  applyQueue,
  applyUserEntries,
  changeStatus,
  closeUnconsumed,
  codes as steeringCodes,
  layOver,
  maxRequestsPerTurn,
  stageRequest,
  transitionAllowed,
  type PiUserEntry,
  type RunRef,
  type StatusChange,
} from "./requests";
export { SteeringNotices } from "./SteeringNotices";
export { useSteeringOffered } from "./hooks";
export { initialSteeringState, type SteeringNotice, type SteeringState } from "./state";

// The identity records of one turn as this area reads them. They are built where a turn's
// identity is made (the turn authority area); these are their shapes, field by field, so
// that any record with these fields can be handed in.
import type { EventAuthority } from "./events";

export interface TurnCorrelation {
  schemaVersion: "0.2.0";
  journeyId: string;
  threadId: string;
  harnessConversationId: string;
  piSessionId: string;
  ostrelConversationId: string;
  generation: number;
  activationReceiptActivatedAt: string;
  turnId: string;
  runId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

export interface RunAuthority {
  schemaVersion: "0.1.0";
  correlation: TurnCorrelation;
  journeyId: string;
  runId: string;
  turnId: string;
  threadId: string;
  harnessConversationId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  ostrelConversationId: string;
  activationReceiptActivatedAt: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
  eventAuthority: EventAuthority;
}

export interface SettlementAuthority {
  schemaVersion: "0.1.0";
  runAuthority: RunAuthority;
  journeyId: string;
  runId: string;
  turnId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  ostrelConversationId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

export function settlementAuthorityOf(run: RunAuthority): SettlementAuthority {
  return {
    schemaVersion: "0.1.0",
    runAuthority: run,
    journeyId: run.journeyId,
    runId: run.runId,
    turnId: run.turnId,
    threadId: run.threadId,
    generation: run.generation,
    piSessionId: run.piSessionId,
    piSessionFile: run.piSessionFile,
    ostrelConversationId: run.ostrelConversationId,
    harnessUserMessageId: run.harnessUserMessageId,
    harnessAssistantMessageId: run.harnessAssistantMessageId,
  };
}

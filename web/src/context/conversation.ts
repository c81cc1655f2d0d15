// What the reading needs of a conversation record, taken from the record as the
// transcript and the turn hold it.
import { readStoredStats } from "./reading";
import type { ContextConversation } from "./state";

export interface RecordOfReading {
  liveIdentity: { journeyId: string; generation: number; piSessionId: string; piSessionFile?: string };
  authoritativeContextStats?: unknown;
  messages: readonly { id: string; role: string; createdAt: string }[];
}

// The `createdAt` of the last assistant message, leaving out `excludingId` (the answer a
// running turn is writing).
export function lastAnswerAt(messages: RecordOfReading["messages"], excludingId?: string): string | null {
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const message = messages[index];
    if (message !== undefined && message.role === "assistant" && message.id !== excludingId) return message.createdAt;
  }
  return null;
}

// The loaded conversation of thread `threadId`, as the reading takes it.
export function contextConversationOf(record: RecordOfReading, threadId: string, excludingId?: string): ContextConversation {
  const live = record.liveIdentity;
  return {
    journeyId: live.journeyId,
    threadId,
    generation: live.generation,
    piSessionId: live.piSessionId,
    piSessionFile: live.piSessionFile === undefined || live.piSessionFile === "" ? null : live.piSessionFile,
    stats: readStoredStats(record.authoritativeContextStats),
    lastAnswerAt: lastAnswerAt(record.messages, excludingId),
  };
}

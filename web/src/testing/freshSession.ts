// What the back end answers the reads the page makes on opening a conversation whose Pi
// session holds no turn yet: no context figures until the first answer, and one chapter.
import type { FakeShell } from "./fakeShell";

export function answerFreshSessions<Shell extends FakeShell>(shell: Shell): Shell {
  return shell
    .resolves("read_pi_session_context_stats", { status: "waiting", reason: "first_usage_pending", snapshot: null })
    .handles("refresh_conversation_segments", (args) => ({
      schemaVersion: "1.0.0",
      journeyId: args.journeyId,
      threadId: args.threadId,
      generation: args.generation,
      piSessionId: args.sessionId,
      sourceEntryCount: 1,
      segments: [{ segment: 1, segmentId: "segment-1", status: "current" }],
    }));
}

// Thread records and catalog entries as the back end answers them, for the page tests.

export function generation(journeyId: string, threadId: string, n: number, status: string, extra: Record<string, unknown> = {}) {
  const piSessionId = `tesselin-${journeyId}-${threadId.slice(-4)}-g${String(n)}-0001`;
  const ostrelConversationId = `conversation-${threadId.slice(-4)}-${String(n)}`;
  const activatedAt = `2026-01-0${String(n)}T10:00:00.000Z`;
  return {
    generation: n,
    status,
    piSessionId,
    ostrelConversationId,
    piSessionFile: `/data/pi-sessions/${piSessionId}.jsonl`,
    createdAt: `2026-01-0${String(n)}T09:59:00.000Z`,
    activatedAt,
    activationReceipt: {
      schemaVersion: "1.0.0",
      journeyId,
      threadId,
      generation: n,
      piSessionId,
      ostrelConversationId,
      mode: "ostrel",
      commandAuthority: "installed",
      runtimeChannel: "user",
      activatedAt,
    },
    ...extra,
  };
}

export function threadRecord(journeyId: string, generations = 1) {
  const threadId = `journey-thread-${journeyId}`;
  return {
    schemaVersion: "1.0.0",
    threadId,
    journeyId,
    runtimeChannel: "user",
    createdAt: "2026-01-01T09:59:00.000Z",
    activeGeneration: generations,
    generations: Array.from({ length: generations }, (_, at) =>
      generation(journeyId, threadId, at + 1, at + 1 === generations ? "ready" : "inactive"),
    ),
  };
}

export function threadText(journeyId: string, generations = 1): string {
  return JSON.stringify({ schemaVersion: "1.0.0", savedAt: "2026-01-01T10:00:00.000Z", thread: threadRecord(journeyId, generations) });
}

export function conversationEntry(journeyId: string, n: number, change: Record<string, unknown> = {}) {
  const threadId = `desktop-thread-${journeyId}-${String(n).padStart(4, "0")}`;
  return {
    kind: "desktop_conversation",
    conversationId: `desktop-conversation-${journeyId}-${String(n).padStart(4, "0")}`,
    threadId,
    title: `Conversation ${String(n)}`,
    updatedAt: `2026-02-${String(10 + (n % 18)).padStart(2, "0")}T12:00:00.000Z`,
    messageCount: n,
    availability: "ready",
    authority: { activeGeneration: 1, runtimeChannel: "user", generations: [generation(journeyId, threadId, 1, "ready")] },
    ...change,
  };
}

export function catalog(journeyId: string, entries: unknown[]) {
  return { schemaVersion: "1.0.0", journeyId, entries };
}

// The value a test relies on being there.
export function defined<T>(value: T | undefined | null): T {
  if (value === undefined || value === null) throw new Error("expected a value");
  return value;
}

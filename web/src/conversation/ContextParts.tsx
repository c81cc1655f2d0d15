// The compaction's and the context reading's parts of the open conversation's composer:
// the compaction notice, the waiting queue and the prompt cache notice above the text
// box, and the context reading with its actions in the footer.
import { CompactionNoticeView, WaitingQueueView } from "../compaction";
import { ContextControl, PromptCacheNotice } from "../context";
import { useRoot } from "../store";
import { compactOpenConversation, draftKeyOf } from "./compaction";
import type { OpenConversation } from "./open";

export function CompactionNoticeSlot({ open }: { open: OpenConversation }) {
  return <CompactionNoticeView journeyId={open.journeyId} threadId={open.thread.threadId} />;
}

export function ComposerAbove({ open, canSend }: { open: OpenConversation; canSend: boolean }) {
  const startPending = useRoot((state) => state.turn.starting || state.turn.preparing);
  const key = draftKeyOf(open);
  return (
    <>
      {key !== null && <WaitingQueueView draftKey={key} canSendNow={canSend && !startPending} />}
      <PromptCacheNotice onCompact={compactOpenConversation} />
    </>
  );
}

export function ComposerContext() {
  return <ContextControl onCompact={compactOpenConversation} />;
}

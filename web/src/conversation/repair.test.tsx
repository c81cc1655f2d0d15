// The repair in the open conversation: a turn whose delivery the companion refused tells
// the Journey's ledger, the conversation offers the repair above the composer with the
// cause in words while Send stays allowed, and the retry completes the turn; an opened
// conversation repairs what it still owes by itself once the occupancy is known.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { inspectOccupancy } from "../record";
import { resetRootStore, rootStore, updateRecord } from "../store";
import { startTurnEvents } from "../turn";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { threadRecord } from "../journeys/fixtures";
import { assistant, summary, user } from "../transcript/fixtures";
import { answerLines, TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { ConversationSurface } from "./ConversationSurface";
import { openJourneyThread } from "./fixtures";
import { startConversationRepair } from "./repair";
import { startConversation } from "./follow";
import { openConversationOf, openReadiness } from "./open";

vi.mock("../settings", async (importOriginal) => ({ ...(await importOriginal<object>()), playTone: vi.fn() }));

const record = threadRecord("travel");
const active = record.generations[0];
const notFound = "ostrel_append_conversation_unavailable";

let backEnd: TurnBackEnd;
let releases: (() => void)[] = [];

function openTravel(): void {
  openJourneyThread("travel", record, active);
}

// The companion refuses the turn's delivery while `refusing` holds.
function refuseDelivery(): { refusing: boolean } {
  const control = { refusing: true };
  const accept = backEnd.scripted.get("append_ostrel_outbox_item");
  backEnd.on("append_ostrel_outbox_item", (args) => {
    if (control.refusing) throw new Error(`${notFound}: the companion no longer holds it`);
    return accept?.(args);
  });
  const owed = () => backEnd.outbox.map((item) => ({ ...item, createdAt: String(item.createdAt) }));
  backEnd.on("list_ostrel_append_outbox", owed).on("reconcile_pi_backed_ostrel_delivery_debt", owed);
  return control;
}

// The open conversation drawn with the repair on, and a question sent whose answer Pi gives.
async function sendFerryQuestion(): Promise<void> {
  backEnd.play = { events: answerLines("The ferry leaves at nine.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "The ferry leaves at nine." };
  releases.push(startTurnEvents(), startConversation(), startConversationRepair());
  render(<ConversationSurface />);
  await act(() => inspectOccupancy());
  const send = await screen.findByRole<HTMLButtonElement>("button", { name: "Send message" });
  fireEvent.change(screen.getByLabelText("Your message"), { target: { value: "When does the ferry leave?" } });
  await waitFor(() => {
    expect(send.disabled).toBe(false);
  });
  fireEvent.click(send);
}

beforeEach(() => {
  resetRootStore();
  backEnd = new TurnBackEnd().install();
  backEnd.resolves("inspect_dedicated_pi_transcript", summary([])).resolves("inspect_local_references", []);
  openTravel();
});

afterEach(() => {
  for (const release of releases.reverse()) release();
  releases = [];
  cleanup();
});

describe("the repair in the open conversation", () => {
  it("offers the repair of a refused delivery with its cause, keeps Send, and the retry completes the turn", { timeout: longTestMs }, async () => {
    const control = refuseDelivery();
    await sendFerryQuestion();

    // A contract code needs the user at once.
    const routes = await screen.findByTestId("recovery-routes");
    expect(routes.textContent).toContain("Repair Ostrel synchronization");
    expect(screen.getByTestId("recovery-routes-cause").textContent).toBe("Ostrel no longer holds this Conversation. Tesselin will not recreate it silently.");
    expect(screen.getByTestId("recovery-routes-error").textContent).toContain(notFound);
    // The routes tell; the synchronization alert does not repeat them.
    expect(screen.queryByTestId("sync-notice")).toBeNull();
    const state = rootStore.get();
    expect(openReadiness(state, openConversationOf(state))).toMatchObject({ condition: "sync_pending", send: true });
    expect(backEnd.outbox).toHaveLength(1);

    control.refusing = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry Ostrel synchronization" }));
    await waitFor(() => {
      expect(screen.queryByTestId("recovery-routes")).toBeNull();
    });
    expect(backEnd.outbox).toEqual([]);
    expect(backEnd.commands().filter((command) => command === "start_pi_invocation")).toHaveLength(1);
    const after = rootStore.get();
    expect(openReadiness(after, openConversationOf(after)).condition).toBe("ready");
    expect(after.repair.ledgers.travel?.consecutiveFailures ?? 0).toBe(0);
  });

  it("rebuilds a turn whose conversation was never saved from the selected thread's generation and Pi's session", { timeout: longTestMs }, async () => {
    const control = refuseDelivery();
    await sendFerryQuestion();
    await screen.findByTestId("recovery-routes");

    // The item as the back end builds it from the journal, for a conversation whose file
    // is gone; the session still holds both messages under the evidence's entry ids.
    backEnd.stored = null;
    backEnd.outbox = backEnd.outbox.map((item) => ({ ...item, schemaVersion: "1.1.0" }));
    const accept = backEnd.scripted.get("append_ostrel_outbox_item");
    backEnd.on("deliver_pi_backed_ostrel_outbox_item", (args) => accept?.(args));
    backEnd.resolves("inspect_dedicated_pi_transcript", summary([user("e0000002", "When does the ferry leave?"), assistant("e0000003", "The ferry leaves at nine.")]));
    control.refusing = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry Ostrel synchronization" }));
    await waitFor(() => {
      expect(screen.queryByTestId("recovery-routes")).toBeNull();
    });
    expect(backEnd.outbox).toEqual([]);
    const saved = backEnd.saves.filter((save) => save.mode === "generation_scoped_post_frontier").at(-1);
    const conversation = saved?.payload.conversation as { messages: { content: string }[]; liveIdentity: { generation: number } };
    expect(conversation.messages.map((m) => m.content)).toEqual(["When does the ferry leave?", "The ferry leaves at nine."]);
    expect(conversation.liveIdentity.generation).toBe(active?.generation);
  });

  it("repairs an opened conversation's owed delivery by itself, once the occupancy is known", async () => {
    refuseDelivery();
    backEnd.outbox = [];
    updateRecord((slice) => ({ ...slice, occupancy: { ...slice.occupancy, status: "unknown" } }));
    releases.push(startTurnEvents(), startConversation(), startConversationRepair());
    render(<ConversationSurface />);
    await screen.findByLabelText("Your message");
    await act(() => Promise.resolve());
    expect(backEnd.commands()).not.toContain("reconcile_pi_backed_ostrel_delivery_debt");
    await act(() => inspectOccupancy());
    await waitFor(() => {
      expect(backEnd.commands()).toContain("reconcile_pi_backed_ostrel_delivery_debt");
    });
    // Later changes of the same open conversation do not repair again.
    const count = () => backEnd.commands().filter((command) => command === "reconcile_pi_backed_ostrel_delivery_debt").length;
    const first = count();
    await act(() => inspectOccupancy());
    expect(count()).toBe(first);
  });
});

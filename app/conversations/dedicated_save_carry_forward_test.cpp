/*
 * Exercises the three carry-forward checks on small documents built in memory. The helpers build
 * just the parts the functions read: a conversation with messages and evidence, or one with
 * reconciliation turns and a companion checkpoint. A test passes a stored and an incoming document
 * to one function, then checks both its answer and the incoming document, which the function edits
 * in place. That editing matters to the order of steps, as some tests pass the edited document in
 * again to show that a second run changes nothing.
 */
#include "conversations/dedicated_save_carry_forward.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversations/dedicated_conversation_file.h"

namespace tesselin::conversations {
namespace {

using nlohmann::json;

json message(const std::string& id) { return {{"id", id}, {"content", "text " + id}}; }

// Null evidence leaves the key out altogether, so a test can tell a document without evidence from
// one with an evidence object.
json with_messages(std::vector<json> messages, json evidence = nullptr) {
  json conversation{{"messages", std::move(messages)}};
  if (!evidence.is_null()) conversation["terminalAgentActionEvidence"] = std::move(evidence);
  return {{"conversation", std::move(conversation)}};
}

std::vector<std::string> ids_of(const json& document) {
  std::vector<std::string> ids;
  for (const json& m : document["conversation"]["messages"]) {
    // A message without an id gets a visible mark instead of being skipped, so the order check
    // also shows where such a message ended up.
    ids.push_back(m.contains("id") ? m["id"].get<std::string>() : "<none>");
  }
  return ids;
}

TEST(CarryForwardMessages, StoredMessagesTheIncomingOnesDoNotReachComeFirst) {
  // The last stored message has no id, so nothing incoming can match it; it is kept only where the
  // stored messages after the overlap are kept too.
  const json stored = with_messages(
      {message("a"), message("b"), message("c"), message("d"), json{{"content", "no id"}}});
  struct Case {
    std::vector<std::string> incoming;
    std::vector<std::string> expected;
    bool changed;
  };
  // With {"d", "e"} the first incoming message is found at stored index 3, so indexes 0 to 2 go in
  // front. In the third case "x" is not stored at all, so every stored message goes in front
  // except "b", which the page sent itself.
  const std::vector<Case> cases = {
      {{"a", "b"}, {"a", "b"}, false},                // the tail may be dropped
      {{"d", "e"}, {"a", "b", "c", "d", "e"}, true},  // starts at stored index 3
      {{"x", "b"}, {"a", "c", "d", "<none>", "x", "b"}, true},
      {{}, {"a", "b", "c", "d", "<none>"}, true},
  };
  for (const Case& c : cases) {
    std::vector<json> messages;
    for (const std::string& id : c.incoming) messages.push_back(message(id));
    // An empty vector becomes an empty JSON array, not null, so the last case is a valid document
    // that gets all five stored messages back.
    json incoming = with_messages(messages);
    auto merged = carry_forward_conversation_messages(stored, incoming);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, c.changed) << c.incoming.size();
    EXPECT_EQ(ids_of(incoming), c.expected);
  }

  // A missing messages array is an error, unlike the empty array above, which counts as a page
  // that reached nothing.
  json no_messages = {{"conversation", json::object()}};
  EXPECT_EQ(carry_forward_conversation_messages(stored, no_messages).error(),
            kDedicatedProjectionInvalid);
}

// Stored evidence belongs to "a", still among the incoming messages, and to "gone", which is not.
// Only the second may come back.
TEST(CarryForwardMessages, EvidenceOfMessagesNoLongerSentIsRestoredOnly) {
  const json stored = with_messages({message("a"), message("b")},
                                    {{"a", {{"kind", "old-a"}}}, {"gone", {{"kind", "old"}}}});
  // "a" is carried without evidence: the incoming document decides, so it stays without.
  json incoming = with_messages({message("a"), message("b")}, {{"b", {{"kind", "new-b"}}}});
  auto merged = carry_forward_conversation_messages(stored, incoming);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(*merged);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(incoming["conversation"]["terminalAgentActionEvidence"],
            (json{{"b", {{"kind", "new-b"}}}, {"gone", {{"kind", "old"}}}}));

  // Merging the merged document again must answer false and leave it as it is, so repeated saves
  // settle.
  json same = incoming;
  EXPECT_FALSE(carry_forward_conversation_messages(stored, same).value());
  EXPECT_EQ(same, incoming);
}

// The harness ids are derived from the turn id, so two turns built with the same id and run agree
// in every identity that is compared. A null receipt leaves the "ostrel" key out.
json turn(const std::string& id, const std::string& run, json ostrel = nullptr) {
  json t{{"turnId", id},
         {"runId", run},
         {"harness", {{"userMessageId", "u-" + id}, {"assistantMessageId", "a-" + id}}}};
  if (!ostrel.is_null()) t["ostrel"] = std::move(ostrel);
  return t;
}

// Without a checkpoint the "checkpoints" object is missing too, not merely empty.
json with_turns(std::vector<json> turns, json checkpoint = nullptr) {
  json reconciliation{{"turns", std::move(turns)}};
  if (!checkpoint.is_null()) reconciliation["checkpoints"] = {{"ostrel", std::move(checkpoint)}};
  return {{"conversation", {{"reconciliation", std::move(reconciliation)}}}};
}

const json kReceipt{{"state", "committed"}, {"userMessageId", "m1"}, {"assistantMessageId", "m2"}};

TEST(CarryForwardReceipts, ACommittedReceiptIsCarriedAndNeverReplaced) {
  const json stored = with_turns({turn("t1", "r1", kReceipt), turn("t2", "r2")});
  // The incoming turns lag behind: t1 lacks the receipt its stored turn has. t2 has none on either
  // side and so contributes no change.
  json incoming = with_turns({turn("t1", "r1"), turn("t2", "r2")});
  auto carried = carry_forward_reconciliation_receipts(stored, incoming, std::nullopt);
  ASSERT_TRUE(carried.has_value()) << carried.error();
  EXPECT_TRUE(*carried);
  EXPECT_EQ(incoming["conversation"]["reconciliation"]["turns"][0]["ostrel"], kReceipt);

  // The same receipt again changes nothing; another one conflicts.
  EXPECT_FALSE(carry_forward_reconciliation_receipts(stored, incoming, std::nullopt).value());
  // One differing message id is enough for a conflict; the stored receipt is not quietly put over
  // the other one.
  json other = kReceipt;
  other["assistantMessageId"] = "m3";
  json conflicting = with_turns({turn("t1", "r1", other), turn("t2", "r2")});
  EXPECT_EQ(carry_forward_reconciliation_receipts(stored, conflicting, std::nullopt).error(),
            kDedicatedProjectionReceiptConflict);
}

TEST(CarryForwardReceipts, ATurnLostOrChangedIsARegression) {
  const json stored = with_turns({turn("t1", "r1", kReceipt), turn("t2", "r2")});
  json renumbered = turn("t2", "r2");
  renumbered["harness"]["assistantMessageId"] = 7;
  // In order: a stored turn is missing, its run differs, a harness message id is a number, and
  // there is no turns array. All four give the same code.
  const std::vector<std::pair<json, std::string>> cases = {
      {with_turns({turn("t1", "r1")}), std::string(kDedicatedProjectionTurnRegression)},
      {with_turns({turn("t1", "r1"), turn("t2", "r9")}),
       std::string(kDedicatedProjectionTurnRegression)},
      {with_turns({turn("t1", "r1"), renumbered}), std::string(kDedicatedProjectionTurnRegression)},
      {json{{"conversation", {{"reconciliation", json::object()}}}},
       std::string(kDedicatedProjectionTurnRegression)},
  };
  for (const auto& [document, code] : cases) {
    // The function writes into its argument, so each case works on a copy of the constant table
    // entry.
    json incoming = document;
    EXPECT_EQ(carry_forward_reconciliation_receipts(stored, incoming, std::nullopt).error(), code)
        << document.dump();
  }
  // The excluded turn may be missing; nothing of it is carried.
  json without_t2 = with_turns({turn("t1", "r1")});
  // Leaving out t2 does not stop t1 from getting its receipt, hence the answer true.
  EXPECT_TRUE(carry_forward_reconciliation_receipts(stored, without_t2, "t2").value());
  json without_t1 = with_turns({turn("t2", "r2")});
  // The only stored receipt belongs to the excluded t1, so nothing is left to carry and t2 must
  // stay without one.
  EXPECT_FALSE(carry_forward_reconciliation_receipts(stored, without_t1, "t1").value());
  EXPECT_FALSE(without_t1["conversation"]["reconciliation"]["turns"][0].contains("ostrel"));
  // A stored turn without a string id cannot be matched at all.
  json bad_stored = with_turns({json{{"turnId", 3}}});
  json any = with_turns({});
  EXPECT_EQ(carry_forward_reconciliation_receipts(bad_stored, any, std::nullopt).error(),
            kDedicatedProjectionTurnRegression);
}

TEST(CarryForwardReceipts, TheCompanionCheckpointNeverMovesBack) {
  const json checkpoint{{"messageCount", 12u}, {"lastMessageId", "m12"}};
  const json stored = with_turns({turn("t1", "r1", kReceipt)}, checkpoint);
  struct Case {
    json incoming_checkpoint;
    bool stored_wins;
  };
  // The stored count is 12. A lower count loses and a higher one stays; an equal count with
  // another last message id loses, and so does a missing checkpoint. The count 12.0 loses for its
  // type: the JSON library compares it equal to 12, so only the answer `carried` shows that it was
  // replaced.
  const std::vector<Case> cases = {
      {json{{"messageCount", 11u}, {"lastMessageId", "m11"}}, true},
      {json{{"messageCount", 13u}, {"lastMessageId", "m13"}}, false},
      {checkpoint, false},
      {json{{"messageCount", 12u}, {"lastMessageId", "other"}}, true},
      {json{{"messageCount", 12.0}, {"lastMessageId", "m12"}}, true},
      {nullptr, true},
  };
  for (const Case& c : cases) {
    json incoming = with_turns({turn("t1", "r1", kReceipt)}, c.incoming_checkpoint);
    auto carried = carry_forward_reconciliation_receipts(stored, incoming, std::nullopt);
    ASSERT_TRUE(carried.has_value()) << carried.error();
    EXPECT_EQ(*carried, c.stored_wins) << c.incoming_checkpoint.dump();
    EXPECT_EQ(incoming["conversation"]["reconciliation"]["checkpoints"]["ostrel"],
              c.stored_wins ? checkpoint : c.incoming_checkpoint);
  }
  // With no committed turn stored, the checkpoint is not carried either.
  const json uncommitted = with_turns({turn("t1", "r1")}, checkpoint);
  // The incoming count 1 is behind the stored 12, yet it stays, because the stored turn has no
  // receipt.
  json behind = with_turns({turn("t1", "r1")}, json{{"messageCount", 1u}});
  EXPECT_FALSE(carry_forward_reconciliation_receipts(uncommitted, behind, std::nullopt).value());
  // A stored checkpoint that cannot be carried refuses the save.
  json broken = with_turns({turn("t1", "r1", kReceipt)}, json{{"messageCount", -1}});
  json incoming = with_turns({turn("t1", "r1")});
  EXPECT_EQ(carry_forward_reconciliation_receipts(broken, incoming, std::nullopt).error(),
            kDedicatedProjectionReceiptRegression);
  json checkpoints_not_object = with_turns({turn("t1", "r1")});
  // Here the incoming side is at fault: a number cannot hold the companion's checkpoint.
  checkpoints_not_object["conversation"]["reconciliation"]["checkpoints"] = 5;
  EXPECT_EQ(
      carry_forward_reconciliation_receipts(stored, checkpoints_not_object, std::nullopt).error(),
      kDedicatedProjectionReceiptRegression);
}

TEST(DedicatedSaveSize, ASaveTheLoaderWouldRefuseIsRefusedFirst) {
  // The bound itself is still allowed and one byte more is not. Spaces are not a JSON document, so
  // passing shows that only the size is looked at.
  const std::string at_bound(kDedicatedConversationMaxBytes, ' ');
  EXPECT_TRUE(check_dedicated_save_size(at_bound).has_value());
  EXPECT_EQ(check_dedicated_save_size(at_bound + " ").error(), kDedicatedProjectionInvalid);
}

}  // namespace
}  // namespace tesselin::conversations

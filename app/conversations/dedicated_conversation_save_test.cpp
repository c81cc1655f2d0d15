/*
 * Pins down how a dedicated conversation is saved and merged, mostly by the exact refusal code
 * each bad input gives. The builders at the top make a run, a stored document and an incoming
 * document that agree on every identity, so a test breaks one member and the code it expects
 * belongs to that member. The merge and current-turn tests work on JSON values in memory. The save
 * tests go through save_dedicated_journey_conversation with a temporary application folder, and
 * the last of them needs a bound home before its first save and then relies on the order of its
 * saves.
 */
#include "conversations/dedicated_conversation_save.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversations/dedicated_conversation_file.h"
#include "conversations/dedicated_save_carry_forward.h"
#include "ostrel_home/home_binding.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::conversations {
namespace {

using nlohmann::json;
using turn_journal::RunAuthority;

// Derives every per-turn id from the turn name, so run_of("t2") has run-t2, user-t2 and
// assistant-t2, the same ids turn_of and receipt_of build. The literals for journey, thread,
// session and companion must stay equal to those in document(), or the identity checks would
// refuse before the behaviour under test is reached.
RunAuthority run_of(const std::string& turn) {
  RunAuthority run;
  run.schema_version = "0.1.0";
  run.journey_id = "travel";
  run.run_id = "run-" + turn;
  run.turn_id = turn;
  run.thread_id = "thread-1";
  run.harness_conversation_id = "thread-1";
  run.generation = 1;
  run.pi_session_id = "session-1";
  run.pi_session_file = "/pi/session-1.jsonl";
  run.ostrel_conversation_id = "companion-1";
  run.activation_receipt_activated_at = "2026-01-01T00:00:00.000Z";
  run.harness_user_message_id = "user-" + turn;
  run.harness_assistant_message_id = "assistant-" + turn;
  // The correlation is filled from the run's own fields rather than from fresh literals, so the
  // two copies of each identity cannot drift apart when a value above is edited.
  auto& c = run.correlation;
  c.schema_version = "0.2.0";
  c.journey_id = run.journey_id;
  c.thread_id = run.thread_id;
  c.harness_conversation_id = run.harness_conversation_id;
  c.pi_session_id = run.pi_session_id;
  c.generation = run.generation;
  c.activation_receipt_activated_at = run.activation_receipt_activated_at;
  c.turn_id = run.turn_id;
  c.run_id = run.run_id;
  c.harness_user_message_id = run.harness_user_message_id;
  c.harness_assistant_message_id = run.harness_assistant_message_id;
  c.ostrel_conversation_id = run.ostrel_conversation_id;
  return run;
}

// A null ostrel leaves the member out altogether, which is how a test gets a turn that has no
// receipt yet, as opposed to one whose receipt is pending.
json turn_of(const std::string& turn, const std::string& started_at, json ostrel = nullptr) {
  json t = {{"turnId", turn},
            {"runId", "run-" + turn},
            {"startedAt", started_at},
            {"harness",
             {{"userMessageId", "user-" + turn}, {"assistantMessageId", "assistant-" + turn}}}};
  if (!ostrel.is_null()) t["ostrel"] = std::move(ostrel);
  return t;
}

// The content repeats the id so that a message can be recognised; tests that care about the
// answer's text overwrite it.
json message_of(const std::string& id, const std::string& created_at) {
  return {{"id", id}, {"createdAt", created_at}, {"content", id}};
}

// The live identity matches run_of for every turn name, since only the run, turn and message ids
// vary by turn. A null checkpoint leaves out the whole checkpoints object, not just its ostrel
// member. The generation is written as an unsigned integer, the type the JSON parser gives a
// non-negative whole number.
json document(std::vector<json> turns, std::vector<json> messages, json checkpoint = nullptr) {
  json reconciliation = {{"turns", std::move(turns)}};
  if (!checkpoint.is_null()) reconciliation["checkpoints"] = {{"ostrel", std::move(checkpoint)}};
  return {{"schemaVersion", "0.9.0"},
          {"conversation",
           {{"id", "thread-1"},
            {"journeyId", "travel"},
            {"liveIdentity",
             {{"journeyId", "travel"},
              {"harnessConversationId", "thread-1"},
              {"generation", std::uint64_t{1}},
              {"piSessionId", "session-1"},
              {"piSessionFile", "/pi/session-1.jsonl"},
              {"ostrelConversationId", "companion-1"},
              {"activationReceiptActivatedAt", "2026-01-01T00:00:00.000Z"}}},
            {"messages", std::move(messages)},
            {"reconciliation", std::move(reconciliation)}}}};
}

// committedAt is fixed, so two receipts built for the same turn and state compare equal as whole
// values; the merge tests depend on that.
json receipt_of(const std::string& turn, const std::string& state = "committed") {
  return {{"state", state},
          {"userMessageId", "user-" + turn},
          {"assistantMessageId", "assistant-" + turn},
          {"committedAt", "2026-01-02T00:00:00.000Z"}};
}

// The count is unsigned on purpose: carry_forward_reconciliation_receipts refuses a stored
// checkpoint whose messageCount is not an unsigned number.
json checkpoint_of(const std::string& last, std::uint64_t count,
                   const std::string& updated = "2026-01-02T00:00:00.000Z") {
  return {{"conversationId", "companion-1"},
          {"lastMessageId", last},
          {"messageCount", count},
          {"updatedAt", updated}};
}

// The incoming post-frontier document: the metadata view with the committed receipt.
json incoming_for(const std::string& turn, std::uint64_t count = 2) {
  // The checkpoint is stamped nine seconds later than the default of checkpoint_of, so a test can
  // tell from updatedAt whether the stored or the incoming checkpoint supplied it.
  return document({turn_of(turn, "2026-01-01T00:00:02Z", receipt_of(turn))}, {},
                  checkpoint_of("assistant-" + turn, count, "2026-01-02T00:00:09.000Z"));
}

// Covers the usual post-frontier save: the run's turn is already stored with a pending receipt,
// and the delivery then commits it.
TEST(DedicatedReceiptMerge, TheStoredTurnTakesTheReceiptAndTheCheckpointMovesOnByOneTurn) {
  const RunAuthority run = run_of("t2");
  // The stored count of 10 and the incoming count of 2 differ so that the expected 12 shows the
  // total is advanced from the stored one. Taking the incoming checkpoint as sent would give 2 and
  // lose the ten messages already counted.
  const json stored =
      document({turn_of("t1", "2026-01-01T00:00:01Z", receipt_of("t1")),
                turn_of("t2", "2026-01-01T00:00:02Z", receipt_of("t2", "pending"))},
               {message_of("m1", "2026-01-01T00:00:01Z")}, checkpoint_of("assistant-t1", 10));
  auto merged = merge_dedicated_conversation_receipts(stored, incoming_for("t2"), run);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  const json& reconciliation = (*merged)["conversation"]["reconciliation"];
  EXPECT_EQ(reconciliation["turns"][1]["ostrel"], receipt_of("t2"));
  EXPECT_EQ(reconciliation["checkpoints"]["ostrel"],
            checkpoint_of("assistant-t2", 12, "2026-01-02T00:00:09.000Z"));
  // The stored messages stay: the incoming view has none.
  EXPECT_EQ((*merged)["conversation"]["messages"].size(), 1U);

  // Saved again, the committed receipt is left as it is and the count does not move.
  auto again = merge_dedicated_conversation_receipts(*merged, incoming_for("t2"), run);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Comparing the whole documents shows that a repeated save is idempotent: a retry after a lost
  // reply must not count the same turn twice.
  EXPECT_EQ(*again, *merged);

  // Without a stored checkpoint the incoming one is taken as sent.
  json bare = stored;
  bare["conversation"]["reconciliation"].erase("checkpoints");
  // The count of 7 must come back as 7: with no stored total there is nothing to advance, so the
  // incoming number stands as the total.
  auto first = merge_dedicated_conversation_receipts(bare, incoming_for("t2", 7), run);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["conversation"]["reconciliation"]["checkpoints"]["ostrel"],
            checkpoint_of("assistant-t2", 7, "2026-01-02T00:00:09.000Z"));
}

// Each case spoils one thing in an otherwise fitting pair. Conflicts with what the file holds, a
// count that cannot advance and an incoming receipt that is not the run's each have their own
// code, so callers can tell them apart.
TEST(DedicatedReceiptMerge, RefusesReceiptsAndCheckpointsThatDoNotFit) {
  const RunAuthority run = run_of("t2");
  // The run's turn t2 is in every stored document here, which keeps all cases on the path that
  // updates a stored turn instead of the one that completes the incoming document.
  const auto stored_with = [](json ostrel, json checkpoint) {
    return document({turn_of("t2", "2026-01-01T00:00:02Z", std::move(ostrel))}, {},
                    std::move(checkpoint));
  };
  json other_companion = checkpoint_of("assistant-t1", 4);
  other_companion["conversationId"] = "companion-2";
  json committed_elsewhere = receipt_of("t2");
  committed_elsewhere["assistantMessageId"] = "assistant-other";
  json incoming_other_receipt = incoming_for("t2");
  incoming_other_receipt["conversation"]["reconciliation"]["turns"][0]["ostrel"]["userMessageId"] =
      "user-other";
  json incoming_no_checkpoint = incoming_for("t2");
  incoming_no_checkpoint["conversation"]["reconciliation"].erase("checkpoints");
  struct Case {
    const char* name;
    json stored;
    json incoming;
    std::string_view code;
  };
  // The count at the top is 2^64 - 2. Moving it on by a turn's two messages would reach 2^64, one
  // past the largest 64-bit value, and wrap to 0, so the merge has to refuse before adding.
  const std::vector<Case> cases = {
      {"stored failed", stored_with(receipt_of("t2", "failed"), nullptr), incoming_for("t2"),
       kDedicatedProjectionReceiptConflict},
      {"committed with other ids", stored_with(committed_elsewhere, nullptr), incoming_for("t2"),
       kDedicatedProjectionReceiptConflict},
      {"checkpoint of another companion", stored_with(nullptr, other_companion), incoming_for("t2"),
       kDedicatedProjectionReceiptConflict},
      {"checkpoint count at the top",
       stored_with(nullptr, checkpoint_of("a", 18'446'744'073'709'551'614ULL)), incoming_for("t2"),
       kDedicatedProjectionReceiptRegression},
      {"receipt of other messages", stored_with(nullptr, nullptr), incoming_other_receipt,
       kDedicatedProjectionReceiptAuthorityMismatch},
      {"no incoming checkpoint", stored_with(nullptr, nullptr), incoming_no_checkpoint,
       kDedicatedProjectionReceiptAuthorityMismatch},
  };
  for (const Case& c : cases) {
    auto merged = merge_dedicated_conversation_receipts(c.stored, c.incoming, run);
    // An ASSERT leaves the test at the first failing case, which keeps the next line from reading
    // error() on a result that holds a value.
    ASSERT_FALSE(merged.has_value()) << c.name;
    EXPECT_EQ(merged.error(), c.code) << c.name;
  }
}

// Covers the other path of the merge: t3 is missing from the stored file, so the incoming document
// is the base and the stored turns and messages are added to it.
TEST(DedicatedReceiptMerge, WithoutTheRunsTurnOnDiskTheIncomingDocumentIsCompletedInOrder) {
  const RunAuthority run = run_of("t3");
  // A turn without startedAt has no place in time; the expected order t0, t3, t2 fixes that it
  // sorts before the turns that have one.
  json no_start = turn_of("t0", "");
  no_start.erase("startedAt");
  // Both the turns and the messages are stored out of time order, so the expected lists can only
  // come from sorting and not from appending one list to the other.
  const json stored = document(
      {turn_of("t2", "2026-01-01T00:00:05Z", receipt_of("t2")), no_start},
      {message_of("m5", "2026-01-01T00:00:05Z"), message_of("m1", "2026-01-01T00:00:01Z")});
  json incoming =
      document({turn_of("t3", "2026-01-01T00:00:03Z", receipt_of("t3"))},
               {message_of("m3", "2026-01-01T00:00:03Z")}, checkpoint_of("assistant-t3", 4));
  // t2 is sent without its receipt and after t3. It must appear once in the result, with the
  // committed receipt taken from the stored copy.
  incoming["conversation"]["reconciliation"]["turns"].push_back(
      turn_of("t2", "2026-01-01T00:00:05Z"));
  auto merged = merge_dedicated_conversation_receipts(stored, incoming, run);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  std::vector<std::string> turns;
  for (const json& t : (*merged)["conversation"]["reconciliation"]["turns"]) {
    turns.push_back(t["turnId"]);
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"t0", "t3", "t2"}));
  // The stored turn's committed receipt is carried onto the incoming copy of it.
  EXPECT_EQ((*merged)["conversation"]["reconciliation"]["turns"][2]["ostrel"], receipt_of("t2"));
  std::vector<std::string> messages;
  for (const json& m : (*merged)["conversation"]["messages"]) messages.push_back(m["id"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"m1", "m3", "m5"}));

  // A stored message without an id cannot be matched against the incoming ones, so the merge
  // refuses instead of dropping or doubling it.
  json torn = stored;
  torn["conversation"]["messages"].push_back({{"content", "no id"}});
  EXPECT_EQ(merge_dedicated_conversation_receipts(torn, incoming, run).error(),
            kDedicatedProjectionTurnRegression);
}

// Separates two refusals: a turn that is present but not the newest gives the current-turn code,
// while a turn that is absent, or a foreign live identity, gives the general authority mismatch.
TEST(DedicatedCurrentTurn, TheRunsTurnMustBeTheNewest) {
  const RunAuthority run = run_of("t1");
  const json current = document({turn_of("t1", "a")}, {});
  EXPECT_TRUE(check_current_turn(current, run).has_value());
  // t2 is both last in the array and greater in startedAt, so this case alone does not show which
  // of the two makes it the newest.
  const json older = document({turn_of("t1", "a"), turn_of("t2", "b")}, {});
  EXPECT_EQ(check_current_turn(older, run).error(), kDedicatedProjectionCurrentTurnMismatch);
  EXPECT_EQ(check_current_turn(document({turn_of("t2", "b")}, {}), run).error(),
            kDedicatedProjectionAuthorityMismatch);
  json other_session = current;
  other_session["conversation"]["liveIdentity"]["piSessionFile"] = "/pi/other.jsonl";
  EXPECT_EQ(check_current_turn(other_session, run).error(), kDedicatedProjectionAuthorityMismatch);
}

// The checks that need nothing on disk come before the home is looked for: a save of
// this build's largest loadable size plus one byte is refused before it is parsed.
TEST(DedicatedSave, APayloadIsCheckedBeforeAnyFileIsLookedFor) {
  platform::for_testing::TempFolder root;
  turn_journal::JourneyProjectionPersistenceState stripes;
  // The checks are left as empty functions, and calling an empty std::function throws. A payload
  // refusal that came after one of them would therefore show up as an exception.
  const DedicatedSaveServices services{.app_data_root = root.path(),
                                       .stripes = stripes,
                                       .verify_run_authority = {},
                                       .verify_staged_turn = {},
                                       .verify_outbox_item = {}};
  json no_identity = document({}, {});
  no_identity["conversation"]["liveIdentity"].erase("harnessConversationId");
  // A document that would pass every other check of this stage.
  std::string padded = support::write_json_compact(document({}, {}));
  // Whitespace after a JSON value is legal, so the padded text still parses to the same document
  // and its size is the only thing wrong with it. The bound itself is allowed; one byte more is
  // not.
  padded.resize(kDedicatedConversationMaxBytes + 1, ' ');
  struct Case {
    const char* name;
    std::string payload;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"over the load bound", padded, kDedicatedProjectionInvalid},
      {"not JSON", "{\"conversation\":", kDedicatedProjectionInvalid},
      {"no thread", support::write_json_compact(no_identity), kDedicatedProjectionAuthorityMissing},
  };
  for (const Case& c : cases) {
    // No mode is set, so the request needs no run authority and the payload is the only thing that
    // can be refused.
    DedicatedSaveRequest request;
    request.journey_id = "travel";
    request.generation = 1;
    request.payload = c.payload;
    auto saved = save_dedicated_journey_conversation(services, request);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error(), c.code) << c.name;
  }
}

// A frontier write the page gave up waiting for can land after a newer stage of its turn
// was written: the back end refuses it instead of taking the turn's commits back.
TEST(DedicatedSave, ALateFrontierWriteNeverTakesTheTurnBackToAnEarlierStage) {
  platform::for_testing::TempFolder root;
  platform::for_testing::TempFolder homes{"dedicated-save-homes"};
  const std::filesystem::path home = homes / "ana";
  // The save needs a home bound to the application folder. The marker is written first, then read
  // back, and the binding is saved from what was read; the home stays in a folder of its own,
  // apart from the application data.
  std::filesystem::create_directories(home / ostrel_home::kHomeMarkerFolderName);
  platform::for_testing::write_text(
      home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
      R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
  auto marker = ostrel_home::read_home_marker(home.string());
  ASSERT_TRUE(marker.has_value()) << marker.error();
  ASSERT_TRUE(ostrel_home::save_home_binding(root.path(), *marker).has_value());
  turn_journal::JourneyProjectionPersistenceState stripes;
  // Both run checks accept everything, so a refusal below can only come from comparing the
  // document with the run and the stored file.
  const auto accept = [](const RunAuthority&) -> support::Result<void, std::string> { return {}; };
  const DedicatedSaveServices services{.app_data_root = root.path(),
                                       .stripes = stripes,
                                       .verify_run_authority = accept,
                                       .verify_staged_turn = accept,
                                       .verify_outbox_item = {}};
  const RunAuthority run = run_of("t1");
  // Sets the Pi and harness states independently while the receipt stays pending. The state is
  // added to the harness object that turn_of made, which keeps the message ids the run is checked
  // against.
  const auto with_stages = [](const std::string& pi, const std::string& harness,
                              const std::string& answer) {
    json turn = turn_of("t1", "2026-01-01T00:00:01Z", receipt_of("t1", "pending"));
    turn["pi"] = {{"state", pi}};
    turn["harness"]["state"] = harness;
    json answered = message_of("assistant-t1", "2026-01-01T00:00:02Z");
    answered["content"] = answer;
    return support::write_json_compact(
        document({turn}, {message_of("user-t1", "2026-01-01T00:00:01Z"), answered}));
  };
  const auto save = [&](std::optional<std::string> mode, const std::string& payload) {
    DedicatedSaveRequest request;
    request.journey_id = "travel";
    request.generation = 1;
    request.payload = payload;
    request.mode = std::move(mode);
    // The run goes with a turn mode only; the save without a mode sends none.
    if (request.mode) request.run_authority = run;
    return save_dedicated_journey_conversation(services, request);
  };
  // Reads the file again on each call, so it shows what is on disk. The return type is deduced
  // without a reference, so the turn is copied out before the parsed document is destroyed. Call
  // it only after a save has succeeded, as the load result is not checked.
  const auto stored = [&] {
    auto text = load_dedicated_journey_conversation(root.path(), "travel", "thread-1", 1);
    return json::parse(**text)["conversation"]["reconciliation"]["turns"][0];
  };
  const std::string active(kSaveModeActivePreFrontier);
  // This first save creates the file with both sides pending, giving the turn-mode saves a stored
  // document to be compared with.
  auto first = save(std::nullopt, with_stages("pending", "pending", ""));
  ASSERT_TRUE(first.has_value()) << first.error();

  // A failed side may still be committed by a repair from the journal's evidence.
  ASSERT_TRUE(save(active, with_stages("failed", "pending", "")).has_value());
  // Failed to committed is a step forward for the Pi side, so it must be accepted; from here on
  // both sides are stored as committed.
  auto settled = save(active, with_stages("committed", "committed", "The answer."));
  ASSERT_TRUE(settled.has_value()) << settled.error();

  struct Case {
    const char* name;
    std::string payload;
  };
  // Every payload lowers at least one side from committed, and the middle two lower just one each,
  // so a check that looked at a single side would let one of them through. Failed counts as going
  // back too.
  const std::vector<Case> late = {
      {"the admitted stage", with_stages("pending", "pending", "")},
      {"the Pi side only", with_stages("pending", "committed", "The answer.")},
      {"the harness side only", with_stages("committed", "pending", "The answer.")},
      {"an interruption", with_stages("failed", "committed", "The answer.")},
  };
  for (const Case& c : late) {
    auto saved = save(active, c.payload);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error(), kDedicatedProjectionStageRegression) << c.name;
    // Both states are read back after each refusal, which proves nothing was written and that the
    // next case again starts from committed on both sides.
    EXPECT_EQ(stored()["pi"]["state"], "committed") << c.name;
    EXPECT_EQ(stored()["harness"]["state"], "committed") << c.name;
  }
  // The same stage saved again is taken.
  EXPECT_TRUE(save(active, with_stages("committed", "committed", "The answer.")).has_value());
}

}  // namespace
}  // namespace tesselin::conversations

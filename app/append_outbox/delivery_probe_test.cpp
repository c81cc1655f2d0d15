/*
 * Drives the probe over a journal, a session file and an outbox file, and compares the files and
 * the count with what each starting state should give. Most tests complete one turn, plant an
 * outbox or damage an input, then probe the Journey travel. A count of 1 means that the turn has
 * an agreeing item and stands at outbox_enqueued; a skipped turn gives 0 without an error.
 */
#include "append_outbox/delivery_probe.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "append_outbox/outbox_logs.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/testing/outbox_home.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::write_text;
using turn_journal::TurnJournalPhase;

class DeliveryProbeTest : public for_testing::OutboxHome {
 protected:
  // The item expected for the completed run, against which the stored outbox is compared whole.
  json built_item() { return plain_turn_item(run()); }
  // A legacy item of the turn whose user message time the front end took itself.
  json legacy_of(json item) {
    // The base class is named because this method hides the one it calls; without the qualifier it
    // would call itself.
    item = OutboxHome::legacy_of(std::move(item));
    item["messages"][0]["createdAt"] = "2026-12-26T22:40:12.000Z";
    return item;
  }
  // Writes the file directly, past the outbox's own insertion, so that a test can plant items
  // which break the rules.
  void store(const json& items) {
    write_text(outbox_path, support::write_json_pretty(json{
                                {"schemaVersion", "1.0.0"}, {"items", items}, {"savedAt", "x"}}));
  }
  json items() { return (*support::parse_json_strict(read_text(outbox_path)))["items"]; }
  std::size_t probe() {
    auto count = probe_delivery_reconciliation(context, "travel");
    EXPECT_TRUE(count) << count.error();
    // No test expects 99, so a failed probe cannot pass for a real count while the test body runs
    // on.
    return count ? *count : 99;
  }
};

TEST_F(DeliveryProbeTest, AJournalWithoutCompletedTurnsChangesNothing) {
  // Admitted but not completed, so there is nothing to deliver and no outbox file may appear.
  ASSERT_TRUE(turn_journal::admit_turn(journal_path(), authority_of(run()), clock));
  EXPECT_EQ(probe(), 0u);
  EXPECT_FALSE(fs::exists(outbox_path));
  EXPECT_EQ(probe_delivery_reconciliation(context, "no/such").error(),
            "Journey id contains unsupported characters.");
}

TEST_F(DeliveryProbeTest, AMissingItemIsBuiltFromPiAndTheTurnMovesOn) {
  complete_turn(run());
  EXPECT_EQ(probe(), 1u);
  EXPECT_EQ(items(), json::array({built_item()}));
  const auto record = journal_record(run());
  EXPECT_EQ(record.phase, TurnJournalPhase::outbox_enqueued);
  EXPECT_EQ(record.recovery_disposition, turn_journal::TurnRecoveryDisposition::complete);
  EXPECT_EQ(record.last_receipt->receipt_id, "delivery-materialized-run-1");

  // Idempotent: the second run writes nothing and counts the same.
  const std::string outbox = read_text(outbox_path);
  const std::string journal = read_text(journal_path());
  EXPECT_EQ(probe(), 1u);
  EXPECT_EQ(read_text(outbox_path), outbox);
  EXPECT_EQ(read_text(journal_path()), journal);

  // Acknowledged (removed) before the turn was settled: it is built again.
  ASSERT_TRUE(remove_outbox_items(
      outbox_path, [](const json&) { return true; }, clock));
  // The record already stands at outbox_enqueued, so the journal step has nothing to write, yet
  // the missing item is still restored and counted.
  EXPECT_EQ(probe(), 1u);
  EXPECT_EQ(items(), json::array({built_item()}));
}

TEST_F(DeliveryProbeTest, ALegacyItemIsReplacedInPlaceOnlyWhenItSaysTheSame) {
  complete_turn(run());
  const json other = for_testing::legacy_item("other");
  // The legacy item sits between two others, so a replacement that removed it and appended the new
  // one would fail the order check below.
  store(json::array({other, legacy_of(built_item()), for_testing::legacy_item("last")}));
  EXPECT_EQ(probe(), 1u);
  EXPECT_EQ(items(), json::array({other, built_item(), for_testing::legacy_item("last")}));

  json differing = legacy_of(built_item());
  // Only the answer's text now differs beyond what a legacy item may, which is enough to refuse
  // the replacement.
  differing["messages"][1]["content"] = "Answer to: Say hi.";
  store(json::array({differing}));
  const std::string before = read_text(outbox_path);
  // The turn stands at outbox_enqueued from the first run, but without an agreeing item it
  // is not counted.
  EXPECT_EQ(probe(), 0u);
  EXPECT_EQ(read_text(outbox_path), before);
  const auto conflicts = read_jsonl_records(home_data / kConflictsLogName);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["site"], "replace_legacy");
  // Looks at the last key only, as the list may also name differences that a legacy item is
  // allowed to have.
  EXPECT_EQ(conflicts[0]["differingKeys"].back(), "messages[1].content");
  EXPECT_EQ(conflicts[0]["existing"], differing);
}

TEST_F(DeliveryProbeTest, ADisagreeingItemLeavesTheTurnWhereItIs) {
  complete_turn(run());
  json elsewhere = built_item();
  // Puts another entry id where the answer's belongs. The item is otherwise the expected one, so
  // this member alone decides the refusal.
  elsewhere["piAssistantEntryId"] = "2e7c48f8";
  store(json::array({elsewhere}));
  const std::string before = read_text(outbox_path);
  EXPECT_EQ(probe(), 0u);
  EXPECT_EQ(read_text(outbox_path), before);
  // The journal step must not run for a disagreeing item, so the phase stays where completion left
  // it.
  EXPECT_EQ(journal_record(run()).phase, TurnJournalPhase::terminal_durable);
}

TEST_F(DeliveryProbeTest, ATurnWhoseSessionIsGoneIsSkipped) {
  complete_turn(run());
  // Removed after completion: the record still carries its evidence, but the item cannot be built
  // without the session.
  fs::remove(session_file);
  EXPECT_EQ(probe(), 0u);
  EXPECT_FALSE(fs::exists(outbox_path));
  EXPECT_EQ(journal_record(run()).phase, TurnJournalPhase::terminal_durable);
}

// A broken item of some other turn must not refuse every new turn of the home.
TEST_F(DeliveryProbeTest, ABrokenItemInTheOutboxDoesNotBlockTheProbe) {
  complete_turn(run());
  json broken = for_testing::legacy_item("broken");
  // The empty content is what makes this item break the rules.
  broken["messages"][0]["content"] = "";
  store(json::array({broken}));
  EXPECT_EQ(probe(), 1u);
  // The broken item is no longer in the file once the new one has been written.
  EXPECT_EQ(items(), json::array({built_item()}));
}

TEST_F(DeliveryProbeTest, APoisonedOutboxLockRefuses) {
  complete_turn(run());
  try {
    // The exception leaves this scope while the guard is held, which is what poisons the lock.
    auto guard = outbox_state.lock.lock();
    throw std::runtime_error("a holder stopped");
  } catch (const std::runtime_error&) {
  }
  // The journal is still readable, so the error comes from the outbox read and is returned as a
  // failure, not as a skipped record.
  auto count = probe_delivery_reconciliation(context, "travel");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "ostrel_append_outbox_unavailable");
}

}  // namespace
}  // namespace tesselin::append_outbox

#include "append_outbox/delivery_debt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/outbox_logs.h"
#include "append_outbox/testing/outbox_home.h"
#include "transcripts/pi_turn_verification.h"

namespace tesselin::append_outbox {
namespace {

using nlohmann::json;
using turn_journal::TurnJournalPhase;

class DeliveryDebtTest : public for_testing::OutboxHome {
 protected:
  void SetUp() override {
    OutboxHome::SetUp();
    transcripts::forget_verified_pi_turns_for_testing();
  }

  void admit(const turn_journal::RunAuthority& r) {
    ASSERT_TRUE(turn_journal::admit_turn(journal_path(), authority_of(r), clock));
  }

  std::vector<json> skips() {
    return read_jsonl_records(outbox_sibling(outbox_path, kRecoverySkipsLogName));
  }

  std::vector<std::string> listed_ids(const json& listing) {
    std::vector<std::string> ids;
    for (const json& summary : listing) ids.push_back(summary["itemId"]);
    return ids;
  }
};

TEST_F(DeliveryDebtTest, AnOpenTurnFoundAnsweredInItsSessionIsCompletedAndQueued) {
  const auto r = run();
  admit(r);
  auto listing = reconcile_pi_backed_delivery_debt(context, "travel");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listed_ids(*listing), std::vector<std::string>{"turn-run-1"});
  EXPECT_EQ((*listing)[0], (json{{"conversationId", "companion-1"},
                                 {"createdAt", "2026-12-26T22:40:12.528Z"},
                                 {"generation", 1},
                                 {"itemId", "turn-run-1"},
                                 {"journeyId", "travel"},
                                 {"schemaVersion", "1.1.0"},
                                 {"threadId", "thread-1"}}));
  const auto record = journal_record(r);
  EXPECT_EQ(record.phase, TurnJournalPhase::outbox_enqueued);
  ASSERT_TRUE(record.terminal_evidence && record.terminal_evidence->pi_execution);
  EXPECT_EQ(record.terminal_evidence->pi_execution->user_entry_id, "2e7c48f8");
  EXPECT_TRUE(skips().empty());
}

TEST_F(DeliveryDebtTest, AClaimedRequestIsSkippedOnceAndASupersededTurnIsInterrupted) {
  // run-1 completed and claimed the session's only request; run-2 was admitted later.
  complete_turn(run("run-1"));
  const auto late = run("run-2");
  admit(late);
  for (int pass = 0; pass < 2; ++pass) {
    auto listing = reconcile_pi_backed_delivery_debt(context, "travel");
    ASSERT_TRUE(listing) << listing.error();
  }
  const auto logged = skips();
  ASSERT_EQ(logged.size(), 1u) << "the same reason is written once";
  EXPECT_EQ(logged[0]["runId"], "run-2");
  EXPECT_EQ(logged[0]["reason"], kRecoveryRequestMissing);
  EXPECT_EQ(journal_record(late).phase, TurnJournalPhase::admitted);
}

TEST_F(DeliveryDebtTest, AnOpenTurnWithALaterTurnOfItsSessionIsInterrupted) {
  const auto early = run("run-1");
  admit(early);
  complete_turn(run("run-2"));
  auto listing = reconcile_pi_backed_delivery_debt(context, "travel");
  ASSERT_TRUE(listing) << listing.error();
  const auto record = journal_record(early);
  EXPECT_EQ(record.phase, TurnJournalPhase::interrupted);
  ASSERT_TRUE(record.last_receipt);
  EXPECT_EQ(record.last_receipt->receipt_id, "pi-recovery-interrupted-run-1");
  EXPECT_EQ(listed_ids(*listing), std::vector<std::string>{"turn-run-2"});
}

}  // namespace
}  // namespace tesselin::append_outbox

/*
 * Runs the reconciliation against the journal, session, outbox and log files of a test home and
 * checks what it leaves in each. A case puts turns into the journal as merely admitted or as
 * completed, reconciles the Journey travel, then reads back the listing, the journal record and
 * the skip log. The order and times of admission matter, because they decide which session
 * messages can belong to which turn. The last test varies those messages around the time bounds,
 * one table row at a time.
 */
#include "append_outbox/delivery_debt.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/outbox_logs.h"
#include "append_outbox/testing/outbox_home.h"
#include "append_outbox/testing/session_text.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "transcripts/pi_turn_verification.h"

namespace tesselin::append_outbox {
namespace {

using nlohmann::json;
using turn_journal::TurnJournalPhase;

// Answers one instant: records admitted at the times a case names.
class FixedClock final : public support::Clock {
 public:
  // The parse result is dereferenced unchecked, so the text must be a readable RFC 3339 time.
  explicit FixedClock(std::string_view at) : at_(*support::parse_rfc3339(at)) {}
  std::chrono::system_clock::time_point now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

// Adds to the shared home the one state the reconciliation looks for: turns admitted to the
// journal with no end recorded.
class DeliveryDebtTest : public for_testing::OutboxHome {
 protected:
  void SetUp() override {
    OutboxHome::SetUp();
    // Verified turns are remembered outside the fixture object, so without this a result from an
    // earlier test could answer for this test's session file.
    transcripts::forget_verified_pi_turns_for_testing();
  }

  // Leaves the turn at the admitted phase. A failed ASSERT returns from this helper only, so the
  // test is marked failed but its body runs on.
  void admit(const turn_journal::RunAuthority& r) {
    ASSERT_TRUE(turn_journal::admit_turn(journal_path(), authority_of(r), clock));
  }

  // Sets the admission time, which opens the turn's window in the session; admit uses the
  // fixture's clock instead.
  void admit_at(const turn_journal::RunAuthority& r, std::string_view at) {
    ASSERT_TRUE(turn_journal::admit_turn(journal_path(), authority_of(r), FixedClock(at)));
  }

  std::vector<json> skips() {
    return read_jsonl_records(outbox_sibling(outbox_path, kRecoverySkipsLogName));
  }

  // Keeps the listing's order, so comparing with a vector checks order and completeness together.
  std::vector<std::string> listed_ids(const json& listing) {
    std::vector<std::string> ids;
    for (const json& summary : listing) ids.push_back(summary["itemId"]);
    return ids;
  }
};

// Nothing records an end for this turn, so the evidence checked below can only come from the
// session file.
TEST_F(DeliveryDebtTest, AnOpenTurnFoundAnsweredInItsSessionIsCompletedAndQueued) {
  const auto r = run();
  admit(r);
  auto listing = reconcile_pi_backed_delivery_debt(context, "travel");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listed_ids(*listing), std::vector<std::string>{"turn-run-1"});
  // The whole object is compared, so a summary with a missing, changed or additional member fails.
  EXPECT_EQ((*listing)[0], (json{{"conversationId", "companion-1"},
                                 {"createdAt", "2026-12-26T22:40:12.528Z"},
                                 {"generation", 1},
                                 {"itemId", "turn-run-1"},
                                 {"journeyId", "travel"},
                                 {"schemaVersion", "1.1.0"},
                                 {"threadId", "thread-1"}}));
  const auto record = journal_record(r);
  // The record has passed through two steps in one call: settled as completed, then moved on by
  // the delivery probe once its item was queued.
  EXPECT_EQ(record.phase, TurnJournalPhase::outbox_enqueued);
  ASSERT_TRUE(record.terminal_evidence && record.terminal_evidence->pi_execution);
  EXPECT_EQ(record.terminal_evidence->pi_execution->user_entry_id, "2e7c48f8");
  EXPECT_TRUE(skips().empty());
}

TEST_F(DeliveryDebtTest, AClaimedRequestIsSkippedOnceAndASupersededTurnIsInterrupted) {
  // run-1 completed and claimed the session's only request; run-2 was admitted later.
  complete_turn(run("run-1"));
  // Admitted after run-1 took the only request, so no request is left that could be this turn's.
  const auto late = run("run-2");
  admit(late);
  // The second pass meets the same open turn with the same reason, and must not add a second line
  // to the log.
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

// The reverse order of the case above: here the open turn is the earlier one, and a later turn of
// the same session has completed, so it is closed as interrupted and does not stay open.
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
  // An interrupted turn gets no outbox item; only the completed run-2 is listed.
  EXPECT_EQ(listed_ids(*listing), std::vector<std::string>{"turn-run-2"});
}

// The decisions on one open turn's session, run-1 admitted at 23:00, and run-2 of the same
// session at 23:10 where a case has a later turn (its admission is run-1's frontier). The
// skip log starts full, so each case also shows its oldest records dropped for the new ones.
TEST_F(DeliveryDebtTest, AnOpenTurnIsSettledOrSkippedByWhatItsSessionShowsInItsWindow) {
  struct Line {
    const char* id;
    const char* role;
    const char* timestamp;
    // The stop reason of an assistant message; user messages leave it empty.
    std::optional<std::string> stop;
  };
  struct Case {
    const char* name;
    bool later_turn;
    std::vector<Line> lines;
    // (run, reason) of each new skip line, in order; run-1 is completed when none is its.
    std::vector<std::pair<std::string, std::string_view>> skipped;
    // Turns settled in the pass, which each new skip line must repeat as recoveredInSameAttempt.
    std::size_t settled;
  };
  // The second and third rows differ by one millisecond. With run-2 admitted at 23:10:00.000, an
  // answer at 23:10:00.001 is too late for run-1, while one at exactly 23:10:00.000 still
  // completes it, so the bound is inclusive. In both rows run-2 has no request of its own. The
  // first row is ambiguous although only u2 is answered, and the fourth is refused although u1 and
  // a1 alone would settle it.
  const std::vector<Case> cases = {
      {"two requests in the window",
       false,
       {{"u1", "user", "2025-12-31T23:01:00.000Z", {}},
        {"u2", "user", "2025-12-31T23:02:00.000Z", {}},
        {"a2", "assistant", "2025-12-31T23:03:00.000Z", "stop"}},
       {{"run-1", kRecoveryAmbiguous}},
       0},
      {"the answer committed after the next turn began",
       true,
       {{"u1", "user", "2025-12-31T23:01:00.000Z", {}},
        {"a1", "assistant", "2025-12-31T23:10:00.001Z", "stop"}},
       {{"run-1", kRecoveryFrontierMismatch}, {"run-2", kRecoveryRequestMissing}},
       0},
      {"the answer committed as the next turn began",
       true,
       {{"u1", "user", "2025-12-31T23:01:00.000Z", {}},
        {"a1", "assistant", "2025-12-31T23:10:00.000Z", "stop"}},
       {{"run-2", kRecoveryRequestMissing}},
       1},
      {"a request whose time does not read, before the window",
       false,
       {{"u0", "user", "yesterday", {}},
        {"a0", "assistant", "2025-12-31T22:00:00.000Z", "stop"},
        {"u1", "user", "2025-12-31T23:01:00.000Z", {}},
        {"a1", "assistant", "2025-12-31T23:02:00.000Z", "stop"}},
       {{"run-1", kRecoveryTimestampInvalid}},
       0},
      {"a request never answered",
       false,
       {{"u1", "user", "2025-12-31T23:01:00.000Z", {}}},
       {{"run-1", kRecoveryRequestOpen}},
       0},
  };
  const auto log = outbox_sibling(outbox_path, kRecoverySkipsLogName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row admits run-1 afresh, so the journal and outbox of the row before must go. The skip
    // log is overwritten whole further down.
    std::filesystem::remove(journal_path());
    std::filesystem::remove(outbox_path);
    // Rows reuse the session path and entry ids such as u1 with other contents, so a remembered
    // verification would be stale.
    transcripts::forget_verified_pi_turns_for_testing();
    for_testing::SessionText session(for_testing::kPlainTurnSession);
    for (const Line& line : c.lines) {
      session.message(line.id, line.role, std::string("Text of ") + line.id, line.timestamp,
                      line.stop);
    }
    platform::for_testing::write_text(session_file, session.text());
    std::string earlier;
    // These lines carry a reason that rows also expect, but under other run ids, so they cannot
    // pass for repeats of run-1 or run-2.
    for (int i = 0; i < 64; ++i) {
      earlier += support::write_json_compact(json{{"journeyId", "travel"},
                                                  {"reason", kRecoveryRequestMissing},
                                                  {"recordedAt", "2025-12-01T00:00:00.000Z"},
                                                  {"recoveredInSameAttempt", 0},
                                                  {"runId", "earlier-" + std::to_string(i)},
                                                  {"schemaVersion", "1.0.0"}}) +
                 "\n";
    }
    platform::for_testing::write_text(log, earlier);
    const auto first = run("run-1");
    admit_at(first, "2025-12-31T23:00:00.000Z");
    if (c.later_turn) admit_at(run("run-2"), "2025-12-31T23:10:00.000Z");

    auto listing = reconcile_pi_backed_delivery_debt(context, "travel");
    ASSERT_TRUE(listing) << listing.error();

    const auto logged = skips();
    ASSERT_EQ(logged.size(), kLogRecordsKept);
    // Each new line pushes out one old line: with two skips, earlier-0 and earlier-1 are gone and
    // earlier-2 comes first.
    EXPECT_EQ(logged[0]["runId"], "earlier-" + std::to_string(c.skipped.size()));
    // Index of the first new line; with 64 records kept and two skips it is 62.
    const std::size_t added = logged.size() - c.skipped.size();
    bool run_1_skipped = false;
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(logged[added + i]["runId"], c.skipped[i].first);
      EXPECT_EQ(logged[added + i]["reason"], std::string(c.skipped[i].second));
      EXPECT_EQ(logged[added + i]["recoveredInSameAttempt"], c.settled);
      run_1_skipped = run_1_skipped || c.skipped[i].first == "run-1";
    }
    const auto record = journal_record(first);
    if (run_1_skipped) {
      EXPECT_EQ(record.phase, TurnJournalPhase::admitted);
      EXPECT_FALSE(record.terminal_outcome);
    } else {
      // The outcome is checked and not the phase, since the probe may already have moved the
      // completed record on.
      EXPECT_EQ(record.terminal_outcome, turn_journal::TurnTerminalOutcome::completed);
      ASSERT_TRUE(record.terminal_evidence && record.terminal_evidence->pi_execution);
      EXPECT_EQ(record.terminal_evidence->pi_execution->user_entry_id, "u1");
      EXPECT_EQ(record.terminal_evidence->pi_execution->assistant_entry_id, "a1");
    }
  }
}

}  // namespace
}  // namespace tesselin::append_outbox

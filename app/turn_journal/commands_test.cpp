/*
 * Runs the three commands against a bound temporary home, with the surrounding subsystems replaced
 * by callbacks that a test steers through fixture members. A test admits a run, sets what the
 * callbacks answer, calls a command and compares the error text or the returned JSON. Several
 * checks build on the state left by the step before, above all on the revision, which is 1 after
 * admission and 2 after the first transition, so their order matters.
 */
#include "turn_journal/commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "turn_journal/store.h"
#include "turn_journal/testing/bound_home.h"

namespace tesselin::turn_journal {
namespace {

using platform::for_testing::write_text;

// By default the registry is readable and empty and both standing checks pass. The callbacks read
// the members when they are called, so a test can change the answers between two commands.
class TurnJournalCommands : public for_testing::BoundHome {
 protected:
  TurnJournalCommands() {
    services.active_invocations = [this] { return invocations; };
    services.verify_staged_turn =
        [this](const RunAuthority& r) -> support::Result<void, std::string> {
      // Noted before the answer is chosen, so refused checks are counted as well.
      staged_checked.push_back(r.run_id);
      if (staged_failure.empty()) return {};
      return std::unexpected(staged_failure);
    };
    services.verify_outbox_item =
        [this](const RunAuthority&, std::string_view item,
               std::string_view conversation) -> support::Result<void, std::string> {
      outbox_checked.push_back(std::string(item) + "/" + std::string(conversation));
      if (outbox_failure.empty()) return {};
      return std::unexpected(outbox_failure);
    };
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failed admission the test
  // goes on with a default authority.
  TurnJournalAuthority admit(const std::string& run_id) {
    auto admitted = admit_turn_journal_record(access, run(run_id));
    EXPECT_TRUE(admitted.has_value()) << admitted.error();
    return admitted ? admitted->authority : TurnJournalAuthority{};
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void write_thread(const std::string& text, const std::string& journey = "travel") {
    auto path = journey_thread_path(app_data, journey);
    ASSERT_TRUE(path.has_value()) << path.error();
    std::filesystem::create_directories(path->parent_path());
    write_text(*path, text);
  }
  // Folds success and failure into one string, so that a single comparison covers both.
  std::string interrupt_code(const TurnJournalAuthority& a, std::uint64_t revision,
                             std::uint64_t generation) {
    auto answer = interrupt_inactive_turn_journal(access, services, a, revision, generation);
    return answer ? "ok" : answer.error();
  }

  TurnJournalServices services;
  // in_place makes a present but empty list, meaning nothing is running; nullopt would mean that
  // the registry cannot be read.
  std::optional<std::vector<ActiveInvocationSnapshot>> invocations{std::in_place};
  // An empty text makes the check pass; any other text is returned as its failure.
  std::string staged_failure;
  std::string outbox_failure;
  std::vector<std::string> staged_checked;
  std::vector<std::string> outbox_checked;
};

TEST_F(TurnJournalCommands, ListAnswersTheDocumentAndRefusesBadIdsAndUnboundHomes) {
  auto empty = list_turn_journal(access, "travel");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ((*empty)["records"], nlohmann::json::array());
  EXPECT_FALSE(std::filesystem::exists(journal_file())) << "listing writes nothing";

  admit("run-1");
  auto listed = list_turn_journal(access, "travel");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["records"].size(), 1u);
  EXPECT_EQ((*listed)["records"][0]["authority"]["runId"], "run-1");
  EXPECT_EQ((*listed)["records"][0]["phase"], "admitted");

  auto spaced = list_turn_journal(access, "my trip");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_NE(spaced.error().find(' '), std::string::npos) << "a sentence, not a code";
  EXPECT_EQ(spaced.error().find("turn_journal"), std::string::npos) << spaced.error();

  // Listing finds its file through turn_journal_path and not journey_thread_path, so an unbound
  // home gives a journal code here instead of the "Could not resolve app data directory" sentence.
  TurnJournalAccess unbound{stripes, tmp / "unbound", clock};
  auto refused = list_turn_journal(unbound, "travel");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "turn_journal_unavailable");
}

TEST_F(TurnJournalCommands, TransitionChecksTheRunsStandingFirst) {
  admit("run-1");
  TurnTransitionRequest interrupt;
  // Admission leaves the record at revision 1.
  interrupt.expected_revision = 1;
  interrupt.expected_phase = TurnJournalPhase::admitted;
  interrupt.next_phase = TurnJournalPhase::interrupted;
  interrupt.receipt_id = "interrupted-run-1";
  interrupt.recovery_disposition = TurnRecoveryDisposition::interrupted;

  staged_failure = "Staged turn no longer matches the live conversation identity.";
  auto refused = transition_turn_journal(access, services, run("run-1"), interrupt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), staged_failure);
  EXPECT_TRUE(outbox_checked.empty());

  staged_failure.clear();
  // The same request, still expecting revision 1, now succeeds: the refusal before it changed
  // nothing.
  auto moved = transition_turn_journal(access, services, run("run-1"), interrupt);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ((*moved)["phase"], "interrupted");
  EXPECT_EQ((*moved)["revision"], 2);
  EXPECT_EQ(staged_checked.size(), 2u);

  // A settle asks the outbox instead, with the turn id and the companion conversation.
  TurnTransitionRequest settle;
  // The record is in fact interrupted at this point, not outbox_enqueued. The outbox refusal comes
  // first, so the mismatch is never reached.
  settle.expected_revision = 2;
  settle.expected_phase = TurnJournalPhase::outbox_enqueued;
  settle.next_phase = TurnJournalPhase::settled;
  settle.receipt_id = "settled-run-1";
  outbox_failure = "ostrel_append_item_missing";
  auto gone = transition_turn_journal(access, services, run("run-1"), settle);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "ostrel_append_item_missing");
  EXPECT_EQ(outbox_checked, std::vector<std::string>{"turn-run-1/companion-1"});
  // Still the two calls from the interrupts; the settle did not ask about the staged turn.
  EXPECT_EQ(staged_checked.size(), 2u);
}

TEST_F(TurnJournalCommands, InterruptReadsTheThreadsActiveGeneration) {
  // The mixed case shows further down that the receipt id keeps the run id's spelling.
  const TurnJournalAuthority a = admit("Run-ABC");
  struct Case {
    std::string thread;
    std::string expected;
  };
  // In the fifth case the number at the top level is good, but the empty "thread" hides it.
  const Case cases[] = {
      {"not json", "turn_journal_inactive_thread_invalid"},
      {R"({"thread":{"activeGeneration":3.5}})", "turn_journal_inactive_thread_invalid"},
      {R"({"thread":{"activeGeneration":-1}})", "turn_journal_inactive_thread_invalid"},
      {R"({"thread":{"activeGeneration":"2"}})", "turn_journal_inactive_thread_invalid"},
      {R"({"thread":{},"activeGeneration":2})", "turn_journal_inactive_thread_invalid"},
      {R"([2])", "turn_journal_inactive_thread_invalid"},
      {R"({"thread":{"activeGeneration":3}})", "turn_journal_inactive_generation_stale"},
  };
  // Has to come before the loop, while there is no thread record yet.
  EXPECT_EQ(interrupt_code(a, 1, 2), "turn_journal_inactive_thread_unavailable");
  // Each case overwrites the record of the one before. The last leaves generation 3 in place,
  // which the stale check after the loop relies on.
  for (const Case& c : cases) {
    write_thread(c.thread);
    EXPECT_EQ(interrupt_code(a, 1, 2), c.expected) << c.thread;
  }

  // A stale generation is answered before the journal is looked at.
  const std::string journal = platform::for_testing::read_text(journal_file());
  write_text(journal_file(), "not a journal");
  EXPECT_EQ(interrupt_code(a, 1, 2), "turn_journal_inactive_generation_stale");
  // The real journal is put back, since the interrupt below has to find its record.
  write_text(journal_file(), journal);

  // Without a "thread" member the number is taken from the top level.
  write_thread(R"({"activeGeneration":2})");
  auto answer = interrupt_inactive_turn_journal(access, services, a, 1, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["phase"], "interrupted");
  EXPECT_EQ((*answer)["recoveryDisposition"], "interrupted");
  EXPECT_EQ((*answer)["lastReceipt"]["receiptId"], "inactive-interrupted-Run-ABC");

  // The interrupt moved the record to revision 2, so 1 is now stale. With 2 the revision check
  // passes, and the refusal comes from the rules for the interruption itself.
  EXPECT_EQ(interrupt_code(a, 1, 2), "turn_journal_inactive_revision_stale");
  EXPECT_EQ(interrupt_code(a, 2, 2), "turn_journal_inactive_interruption_unsafe");
}

TEST_F(TurnJournalCommands, InterruptRefusesWhileTheJourneyHasAnInvocation) {
  const TurnJournalAuthority a = admit("run-1");
  write_thread(R"({"thread":{"activeGeneration":2}})");

  invocations = std::nullopt;
  EXPECT_EQ(interrupt_code(a, 1, 2), "turn_journal_inactive_occupancy_unavailable");

  // Another thread in the same Journey is enough to block the interrupt.
  invocations = std::vector<ActiveInvocationSnapshot>{{"travel", "thread-other"}};
  EXPECT_EQ(interrupt_code(a, 1, 2), "turn_journal_inactive_interruption_unsafe");

  invocations = std::vector<ActiveInvocationSnapshot>{{"elsewhere", "thread-1"}};
  TurnJournalAuthority unknown = a;
  // One differing field is enough for the record not to be found, although the run id still
  // matches.
  unknown.turn_id = "turn-other";
  EXPECT_EQ(interrupt_code(unknown, 1, 2), "turn_journal_record_missing");
  // Revision 1 is still accepted, so none of the refusals above touched the record.
  EXPECT_EQ(interrupt_code(a, 1, 2), "ok");
}

}  // namespace
}  // namespace tesselin::turn_journal

// The turn journal against a power cut at every point of a run's writes: only what was synced
// survives (platform/testing/crash_states.h), and every state reads as a journal whose run has
// reached at least the step last answered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/testing/crash_states.h"
#include "turn_journal/run_journal.h"
#include "turn_journal/store.h"
#include "turn_journal/testing/bound_home.h"

namespace tesselin::turn_journal {
namespace {

using platform::for_testing::CrashState;
using ::testing::IsEmpty;

class TurnJournalCrashTest : public for_testing::BoundHome {
 protected:
  // The journal as its reader opens it: each run's phase, or the reader's failure.
  std::string opened() {
    auto document = load_turn_journal(journal_file(), clock);
    if (!document) return "error " + document.error().code;
    std::string text;
    for (const auto& record : document->records) {
      text += record.authority.run_id + ":" + std::string(to_json_name(record.phase)) + " ";
    }
    return text.empty() ? "empty" : text;
  }
};

// A home's first turn makes the journal's folder as well as its file.
TEST_F(TurnJournalCrashTest, ARunsAnsweredStepsSurviveFromTheFirstAdmissionOn) {
  const TurnJournalAuthority authority = turn_journal_authority_from_run(run("run-1"));
  TurnTerminalEvidence evidence;
  evidence.captured_at = "2025-01-01T00:00:05.000Z";
  auto result = platform::for_testing::check_crash_states(
      tmp.path(),
      [&] {
        ASSERT_TRUE(admit_turn_journal_record(access, run("run-1")));
        platform::for_testing::mark("admitted");
        ASSERT_TRUE(mark_turn_journal_running(access, authority));
        platform::for_testing::mark("running");
        // The run's Pi died: an outcome that needs no execution evidence.
        ASSERT_TRUE(record_turn_terminal_outcome(access, authority, 4, evidence));
        platform::for_testing::mark("terminal");
      },
      [&](const CrashState& state) {
        return platform::for_testing::at_least_acknowledged(
            state, opened(), "empty",
            {{"admitted", "run-1:admitted "},
             {"running", "run-1:running "},
             {"terminal", "run-1:terminal_durable "}});
      });
  std::cout << result.summary("turn journal, a run from admission to its outcome") << std::endl;
  EXPECT_THAT(result.failures, IsEmpty());
}

}  // namespace
}  // namespace tesselin::turn_journal

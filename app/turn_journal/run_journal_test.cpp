/*
 * Exercises the journal operations of a live run against a real journal file, and the pure text
 * and list helpers without one. The fixture tests share one pattern: admit a turn, drive it
 * through the run-level operations, then reload the file to see what became durable. Idempotence
 * is checked by comparing the file's bytes before and after a repeated call. Expected failures are
 * compared by their error code, since callers get a plain string. The later tests need no bound
 * home and build their input in memory.
 */
#include "turn_journal/run_journal.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "turn_journal/store.h"
#include "turn_journal/testing/bound_home.h"
#include "turn_journal/transitions.h"

namespace tesselin::turn_journal {
namespace {

using platform::for_testing::read_text;
using platform::for_testing::write_text;

// Evidence that sets nothing but its capture time, so it claims no Pi execution. Tests that need
// such a claim add pi_execution themselves.
TurnTerminalEvidence evidence(const std::string& captured_at = "2025-01-01T00:00:05.000Z") {
  TurnTerminalEvidence e;
  e.captured_at = captured_at;
  return e;
}

// Shared steps for tests that need a bound home. The helpers report a broken precondition through
// gtest and still return a value, so a failure inside them does not end the calling test.
class TurnJournalHooks : public for_testing::BoundHome {
 protected:
  // Goes through the public admission call, so the record has the phase, revision and timestamps a
  // real run would start with.
  TurnJournalRecord admit(const std::string& run_id) {
    auto admitted = admit_turn_journal_record(access, run(run_id));
    EXPECT_TRUE(admitted.has_value()) << admitted.error();
    return admitted.value_or(TurnJournalRecord{});
  }
  // Reads the journal from disk again instead of trusting a returned record. Loading also runs the
  // store's document checks, so a write that left an inconsistent record would show up here as a
  // failed load.
  TurnJournalRecord stored(const std::string& run_id) {
    auto document = load_turn_journal(journal_file(), clock);
    EXPECT_TRUE(document.has_value());
    for (const auto& record : document->records) {
      if (record.authority.run_id == run_id) return record;
    }
    ADD_FAILURE() << "no record " << run_id;
    return {};
  }
  // Folds the result into one string, "ok" or the error code, so success and failure can be
  // compared in the same way. The end kind is an int here so that tests can pass numbers outside
  // the accepted range.
  std::string terminal_code(const TurnJournalAuthority& authority, int end_kind,
                            const TurnTerminalEvidence& e = evidence()) {
    auto recorded = record_turn_terminal_outcome(access, authority,
                                                 static_cast<PiInvocationEndKind>(end_kind), e);
    return recorded ? "ok" : recorded.error();
  }
};

// Both correlation ids are set to values that differ from the run's own, so a copy taken from the
// wrong place would change the result. Comparing the whole authority also catches two fields being
// swapped.
TEST_F(TurnJournalHooks, AuthorityFromRunTakesTheRunsOwnFieldsNotItsCorrelation) {
  RunAuthority r = run("run-1");
  r.correlation.journey_id = "elsewhere";
  r.correlation.run_id = "other-run";
  const TurnJournalAuthority a = turn_journal_authority_from_run(r);
  EXPECT_EQ(a, (TurnJournalAuthority{"0.1.0", "travel", "run-1", "turn-run-1", "thread-1", 1,
                                     "session-1", "companion-1", "user-run-1", "assistant-run-1"}));
}

// A run id of 137 characters must be turned down before anything is written, which is why the
// journal file must not exist afterwards. Receipt ids are built from the run id later in the turn,
// when a refusal would come too late.
TEST_F(TurnJournalHooks, AdmissionRefusesRunIdsLaterReceiptsCouldNotCarry) {
  auto refused = admit_turn_journal_record(access, run(std::string(137, 'r')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "turn_journal_run_id_unusable");
  EXPECT_FALSE(std::filesystem::exists(journal_file()));

  const TurnJournalRecord first = admit("run-1");
  EXPECT_EQ(first.phase, TurnJournalPhase::admitted);
  // The whole record is compared, so a second admission that raised the revision or stamped new
  // times would fail here.
  EXPECT_EQ(admit("run-1"), first) << "admitting again answers the same record";
}

// The access points at a folder with no home bound to it, so no data folder can be resolved and
// there is no place for a journal. The code is the one turn_journal_path answers in that case.
TEST_F(TurnJournalHooks, AdmissionWithoutABoundHomeIsUnavailable) {
  TurnJournalAccess unbound{stripes, tmp / "unbound", clock};
  auto refused = admit_turn_journal_record(unbound, run("run-1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "turn_journal_unavailable");
}

TEST(TurnJournalFullText, OnlyTheFullCodeBecomesTheSentence) {
  EXPECT_EQ(describe_turn_journal_full("turn_journal_full"),
            "This Journey's turn journal is full and no finished turn can be retired yet; it "
            "makes room when a running turn in this Journey finishes (turn_journal_full).");
  // The match is on the whole text: one trailing space is enough for the input to pass through
  // untouched.
  EXPECT_EQ(describe_turn_journal_full("turn_journal_full "), "turn_journal_full ");
  EXPECT_EQ(describe_turn_journal_full("turn_journal_unavailable"), "turn_journal_unavailable");
}

// The order of the checks is what matters. Kinds 0 and 6 lie just outside 1..5 and are answered
// from the number alone, while kind 2 is in range, so it reaches the damaged file and reports that
// instead.
TEST_F(TurnJournalHooks, EndKindsOutsideTheOutcomesAreRefusedBeforeTheJournalIsRead) {
  const TurnJournalAuthority a = admit("run-1").authority;
  // A journal that cannot be read would answer turn_journal_invalid if it were looked at.
  write_text(journal_file(), "not a journal");
  EXPECT_EQ(terminal_code(a, 0), "turn_journal_terminal_invalid");
  EXPECT_EQ(terminal_code(a, 6), "turn_journal_terminal_invalid");
  EXPECT_EQ(terminal_code(a, 2), "turn_journal_invalid");
}

TEST_F(TurnJournalHooks, TheSameOutcomeTwiceWritesOnceAndAnythingElseConflicts) {
  const TurnJournalAuthority a = admit("run-1").authority;
  // The turn goes straight from admitted to its outcome: a cancelled end does not need the running
  // phase first.
  ASSERT_EQ(terminal_code(a, 2), "ok");
  const TurnJournalRecord after_first = stored("run-1");
  EXPECT_EQ(after_first.phase, TurnJournalPhase::terminal_durable);
  EXPECT_EQ(after_first.terminal_outcome, TurnTerminalOutcome::cancelled);
  EXPECT_EQ(after_first.recovery_disposition, TurnRecoveryDisposition::resume_projection);
  EXPECT_EQ(after_first.last_receipt->receipt_id, "terminal-run-1-cancelled");
  // The file as the first write left it. The refused and repeated calls below are all measured
  // against these bytes.
  const std::string bytes = read_text(journal_file());

  // The clock moves on at every reading, so a second write would stamp a new savedAt.
  EXPECT_EQ(terminal_code(a, 2), "ok");
  EXPECT_EQ(read_text(journal_file()), bytes);

  EXPECT_EQ(terminal_code(a, 4), "turn_journal_terminal_conflict");
  // A later capture of the same end is a repeat: nothing is written.
  EXPECT_EQ(terminal_code(a, 2, evidence("2025-01-01T00:09:00.000Z")), "ok");
  // Same outcome, but now with an execution the stored record lacks. Matching outcomes are not
  // enough when the evidence disagrees about what the turn did.
  TurnTerminalEvidence claims_a_run = evidence();
  claims_a_run.pi_execution = TurnPiExecutionEvidence{
      "u1", "a1", "l1", 3, "answer", false, "2025-01-01T00:00:01.000Z", "2025-01-01T00:00:02.000Z"};
  EXPECT_EQ(terminal_code(a, 2, claims_a_run), "turn_journal_terminal_conflict")
      << "evidence of a run the record does not hold contradicts it";
  EXPECT_EQ(read_text(journal_file()), bytes);
}

// Covers the three answers of the run loop's first write: admitted moves to running, running stays
// untouched, and a finished or unknown turn is refused.
TEST_F(TurnJournalHooks, TheRunLoopMarksAnAdmittedTurnRunningOnce) {
  const TurnJournalAuthority a = admit("run-1").authority;
  ASSERT_TRUE(mark_turn_journal_running(access, a).has_value());
  const TurnJournalRecord running = stored("run-1");
  EXPECT_EQ(running.phase, TurnJournalPhase::running);
  EXPECT_EQ(running.recovery_disposition, TurnRecoveryDisposition::resume_execution);
  EXPECT_EQ(running.last_receipt->receipt_id, "running-run-1");
  const std::string bytes = read_text(journal_file());
  // A repeated start of the same run leaves the record alone.
  ASSERT_TRUE(mark_turn_journal_running(access, a).has_value());
  EXPECT_EQ(read_text(journal_file()), bytes);

  ASSERT_EQ(terminal_code(a, 2), "ok");
  auto after_end = mark_turn_journal_running(access, a);
  ASSERT_FALSE(after_end.has_value());
  EXPECT_TRUE(after_end.error().starts_with("turn_journal_")) << after_end.error();
  // Only the run id differs from the admitted turn, so the lookup finds no record in a journal
  // that does exist.
  TurnJournalAuthority unknown = a;
  unknown.run_id = "run-2";
  EXPECT_EQ(mark_turn_journal_running(access, unknown).error(), "turn_journal_record_missing");
}

TEST_F(TurnJournalHooks, CancellationIntentIsRecordedOnceAndOnlyBeforeTheEnd) {
  const TurnJournalAuthority a = admit("run-1").authority;
  ASSERT_TRUE(record_turn_cancellation_intent(access, a).has_value());
  const TurnJournalRecord cancelled = stored("run-1");
  EXPECT_EQ(cancelled.phase, TurnJournalPhase::admitted);
  EXPECT_EQ(cancelled.cancellation_intent, TurnCancellationIntent::requested);
  // Admission writes revision 1 and the intent raises it to 2, although the phase stays admitted.
  // A transition request prepared with expected revision 1 would therefore be out of date now.
  EXPECT_EQ(cancelled.revision, 2u);
  EXPECT_EQ(cancelled.last_receipt->receipt_id, "cancellation-run-1");
  const std::string bytes = read_text(journal_file());
  ASSERT_TRUE(record_turn_cancellation_intent(access, a).has_value());
  EXPECT_EQ(read_text(journal_file()), bytes);

  // A second turn in the same journal, ended as spawn failed. It is past running, so there is
  // nothing left to cancel.
  const TurnJournalAuthority b = admit("run-2").authority;
  ASSERT_EQ(terminal_code(b, 3), "ok");
  EXPECT_EQ(record_turn_cancellation_intent(access, b).error(), "turn_journal_cancellation_stale");
}

// An interrupted record has no outcome, and the store accepts that combination when it loads the
// file. Repeating the call must not write again, because the record is already where the exit
// would put it.
TEST_F(TurnJournalHooks, AnExitInterruptsAnUnfinishedTurnOnceAndNoFinishedOne) {
  const TurnJournalAuthority a = admit("run-1").authority;
  ASSERT_TRUE(mark_turn_journal_running(access, a).has_value());
  ASSERT_TRUE(record_turn_interrupted_by_exit(access, a).has_value());
  const TurnJournalRecord interrupted = stored("run-1");
  EXPECT_EQ(interrupted.phase, TurnJournalPhase::interrupted);
  EXPECT_FALSE(interrupted.terminal_outcome.has_value());
  EXPECT_EQ(interrupted.recovery_disposition, TurnRecoveryDisposition::interrupted);
  EXPECT_EQ(interrupted.last_receipt->receipt_id, "interrupted-run-1");
  const std::string bytes = read_text(journal_file());
  ASSERT_TRUE(record_turn_interrupted_by_exit(access, a).has_value());
  EXPECT_EQ(read_text(journal_file()), bytes);

  // A turn that already has its outcome keeps it.
  const TurnJournalAuthority b = admit("run-2").authority;
  ASSERT_EQ(terminal_code(b, 2), "ok");
  EXPECT_EQ(record_turn_interrupted_by_exit(access, b).error(), "turn_journal_transition_invalid");
}

// A repeat is accepted only while the record is still terminal_durable. Once projected, the same
// outcome with the same evidence is a conflict.
TEST_F(TurnJournalHooks, AnOutcomeInALaterPhaseConflictsEvenWhenItIsTheSame) {
  const TurnJournalAuthority a = admit("run-1").authority;
  ASSERT_EQ(terminal_code(a, 2), "ok");
  const TurnJournalRecord terminal = stored("run-1");
  // The expected revision comes from the stored record, so the request names exactly the state it
  // was prepared for. No outcome is set in it: the record already has one, which the projected
  // phase must keep.
  TurnTransitionRequest project;
  project.expected_revision = terminal.revision;
  project.expected_phase = TurnJournalPhase::terminal_durable;
  project.next_phase = TurnJournalPhase::projected;
  project.receipt_id = "projected-run-1";
  auto moved = transition_turn_journal_record(stripes, app_data, a, project, clock);
  ASSERT_TRUE(moved.has_value()) << moved.error().code << " " << moved.error().context;
  EXPECT_EQ(terminal_code(a, 2), "turn_journal_terminal_conflict");
}

// The stored run id keeps its capitals, as the lookup by "Run-ABC" shows, while the receipt id is
// lowered: "Run-ABC" with end kind 3 gives "terminal-run-abc-spawnfailed".
TEST_F(TurnJournalHooks, TerminalReceiptIdsAreLowerCaseAndNeedTheRecord) {
  const TurnJournalAuthority a = admit("Run-ABC").authority;
  ASSERT_EQ(terminal_code(a, 3), "ok");
  EXPECT_EQ(stored("Run-ABC").last_receipt->receipt_id, "terminal-run-abc-spawnfailed");

  TurnJournalAuthority missing = a;
  missing.run_id = "run-elsewhere";
  EXPECT_EQ(terminal_code(missing, 3), "turn_journal_record_missing");
}

TEST_F(TurnJournalHooks, RunningCheckAcceptsRunningAndCompletedWithExecutionOnly) {
  const TurnJournalAuthority a = admit("run-1").authority;
  // Always asks for the "travel" Journey, so the answers below vary only with the record's state
  // and the authority passed in.
  auto check = [&](const TurnJournalAuthority& authority) {
    auto s = require_running_turn_record(access, "travel", authority);
    return s ? std::string("ok") : s.error();
  };
  EXPECT_EQ(check(a), "turn_journal_agent_start_not_running") << "admitted";

  // Moves the record with the store's general transition, giving the same receipt id and
  // disposition that mark_turn_journal_running leaves behind.
  TurnTransitionRequest start;
  start.expected_revision = stored("run-1").revision;
  start.expected_phase = TurnJournalPhase::admitted;
  start.next_phase = TurnJournalPhase::running;
  start.receipt_id = "running-run-1";
  start.recovery_disposition = TurnRecoveryDisposition::resume_execution;
  auto moved = transition_turn_journal_record(stripes, app_data, a, start, clock);
  ASSERT_TRUE(moved.has_value()) << moved.error().code << " " << moved.error().context;
  EXPECT_EQ(check(a), "ok") << "running";

  ASSERT_EQ(terminal_code(a, 2), "ok");
  EXPECT_EQ(check(a), "turn_journal_agent_start_not_running") << "cancelled";

  // The run id still matches, but the generation does not. The whole authority has to agree, so
  // this counts as no record rather than as a turn that is not running.
  TurnJournalAuthority other = a;
  other.generation = 2;
  EXPECT_EQ(check(other), "turn_journal_record_missing");
}

// The table pins three rules: surrounding blanks are dropped, matching ignores case while the
// stored text keeps it, and a leading "warning" wins over any failure word later in the line. "
// WARNING rate limit close" therefore leaves the slot empty, although "rate limit" matches
// elsewhere.
TEST(TurnJournalProviderFailure, LinesFillTheSlotWithTheLastFailureSeen) {
  struct Case {
    std::string line;
    std::optional<TurnProviderFailureEvidence> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {" WARNING rate limit close", std::nullopt},
      {"warning: error later", std::nullopt},
      {"all good here", std::nullopt},
      {"  error x  ", TurnProviderFailureEvidence{"error x", false}},
      {"Request FAILED", TurnProviderFailureEvidence{"Request FAILED", false}},
      {"quota Exceeded", TurnProviderFailureEvidence{"quota Exceeded", false}},
      {"Usage Limit reached", TurnProviderFailureEvidence{"Usage Limit reached", false}},
      {"hit the rate limit", TurnProviderFailureEvidence{"hit the rate limit", false}},
  };
  for (const Case& c : cases) {
    // A fresh slot for each case, because a line that does not match leaves the earlier content in
    // place and would hide a wrong answer.
    std::optional<TurnProviderFailureEvidence> slot;
    capture_provider_failure_line(slot, c.line);
    EXPECT_EQ(slot, c.expected) << '"' << c.line << '"';
  }

  // From here one slot sees several lines in turn, as it would while reading a stream.
  std::optional<TurnProviderFailureEvidence> slot;
  capture_provider_failure_line(slot, "first error");
  capture_provider_failure_line(slot, "nothing to see");
  capture_provider_failure_line(slot, "Warning: error ignored");
  EXPECT_EQ(slot->message, "first error") << "lines that do not match keep the slot";
  capture_provider_failure_line(slot, "second error");
  EXPECT_EQ(slot->message, "second error");
}

// After the 6 bytes of "error ", 2,042 bytes remain, which hold 680 whole characters (2,040 bytes)
// and 2 bytes of the next. The cut must fall back to 2,046 bytes, inside the range the size checks
// allow.
TEST(TurnJournalProviderFailure, LongLinesAreCutOnACharacterBoundary) {
  // "error " then three-byte characters: byte 2,048 falls inside one of them.
  std::string line = "error ";
  while (line.size() < 3000) line += "\xE2\x82\xAC";
  std::optional<TurnProviderFailureEvidence> slot;
  capture_provider_failure_line(slot, line);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->truncated);
  EXPECT_LE(slot->message.size(), kProviderFailureMaxBytes);
  EXPECT_GT(slot->message.size(), kProviderFailureMaxBytes - 3);
  EXPECT_EQ(line.compare(0, slot->message.size(), slot->message), 0);
  EXPECT_EQ((slot->message.size() - 6) % 3, 0u) << "no character is split";

  // Exactly 2,048 bytes, the largest line kept whole. The slot still holds the cut message from
  // above, so this also shows that the truncated flag is replaced along with the text.
  std::string exact = "error " + std::string(kProviderFailureMaxBytes - 6, 'x');
  capture_provider_failure_line(slot, exact);
  EXPECT_EQ(slot->message, exact);
  EXPECT_FALSE(slot->truncated);
}

TEST(TurnJournalOpenRecords, OnlyUnfinishedTurnsWithoutOutcomeOrCancellationAreOpen) {
  // Sets just the run id and phase. Outcome and cancellation stay at their defaults unless a test
  // changes them.
  auto with = [](const std::string& run_id, TurnJournalPhase phase) {
    TurnJournalRecord r;
    r.authority.run_id = run_id;
    r.phase = phase;
    return r;
  };
  TurnJournalRecord cancelling = with("cancelling", TurnJournalPhase::running);
  cancelling.cancellation_intent = TurnCancellationIntent::requested;
  // A running record with an outcome would be refused when a journal is loaded. It is built by
  // hand here to show that the filter looks at the outcome itself and not only at the phase.
  TurnJournalRecord ended = with("ended", TurnJournalPhase::running);
  ended.terminal_outcome = TurnTerminalOutcome::process_died;
  const std::vector<TurnJournalRecord> records = {
      with("b-running", TurnJournalPhase::running),
      with("done", TurnJournalPhase::settled),
      cancelling,
      ended,
      with("a-admitted", TurnJournalPhase::admitted),
      with("stopped", TurnJournalPhase::interrupted),
  };
  const auto open = list_open_turn_records(records);
  ASSERT_EQ(open.size(), 2u);
  // "b-running" comes before "a-admitted" because the input had that order: the result is
  // filtered, not sorted.
  EXPECT_EQ(open[0].authority.run_id, "b-running");
  EXPECT_EQ(open[1].authority.run_id, "a-admitted");
}

}  // namespace
}  // namespace tesselin::turn_journal

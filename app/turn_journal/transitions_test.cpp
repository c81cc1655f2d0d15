/*
 * Checks the transition rules without touching a file: requests are run against short in-memory
 * record lists and the error code, the changed flag and the record itself are compared. The
 * helpers build one valid admitted record and valid evidence, and a test then alters a single
 * thing, so a refusal can be traced to that alteration. at_phase() and step() walk a record
 * through real transitions, which means later tests rely on the ordinary moves working. Refusals
 * are mostly followed by a comparison with a copy taken before, since a failed call must leave the
 * list as it was.
 */
#include "turn_journal/transitions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::turn_journal {
namespace {

using Phase = TurnJournalPhase;
using Outcome = TurnTerminalOutcome;

// Admission at 03:04:05 and transitions at 03:05:00. The two differ so that a test can tell a new
// updated_at from the untouched created_at, and the execution in evidence() lies between them.
constexpr std::string_view kCreatedAt = "2026-01-02T03:04:05.000Z";
constexpr std::string_view kNow = "2026-01-02T03:05:00.000Z";

// Only the run id and the generation vary. Two authorities built with the same arguments are
// equal, which the lookups and the identity checks depend on.
TurnJournalAuthority authority(std::string run_id = "run-1", std::uint64_t generation = 2) {
  return {"0.1.0",    "journey-1", std::move(run_id), "turn-1", "thread-1",
          generation, "sess-1",    "conv-1",          "user-1", "assistant-1"};
}

// Phase, disposition and cancellation intent keep their defaults, so the record stands in admitted
// at revision 1, and a first request has to name exactly that.
TurnJournalRecord admitted(TurnJournalAuthority a = authority()) {
  TurnJournalRecord r;
  r.schema_version = "0.1.0";
  r.authority = std::move(a);
  r.revision = 1;
  r.created_at = std::string(kCreatedAt);
  r.updated_at = std::string(kCreatedAt);
  return r;
}

// With an execution the evidence is complete for admitted(): it starts one second after admission,
// commits at 03:04:20 and has an answer. Without one it still passes validation but cannot support
// a completed outcome.
TurnTerminalEvidence evidence(bool with_pi = true) {
  TurnTerminalEvidence e;
  e.captured_at = "2026-01-02T03:04:30.000Z";
  if (with_pi) {
    e.pi_execution = TurnPiExecutionEvidence{"u1",
                                             "a1",
                                             "l1",
                                             3,
                                             "answer",
                                             false,
                                             "2026-01-02T03:04:06.000Z",
                                             "2026-01-02T03:04:20.000Z"};
  }
  return e;
}

// Leaves out outcome, evidence, cancellation intent and disposition. Tests that need one of them
// set it on the returned request.
TurnTransitionRequest plain(Phase from, Phase to, std::uint64_t revision, std::string receipt) {
  TurnTransitionRequest q;
  q.expected_revision = revision;
  q.expected_phase = from;
  q.next_phase = to;
  q.receipt_id = std::move(receipt);
  return q;
}

// The phase to enter is fixed, since terminal_durable is the one place an outcome and evidence may
// go.
TurnTransitionRequest terminal(Phase from, std::uint64_t revision, Outcome outcome,
                               TurnTerminalEvidence e, std::string receipt = "terminal-1") {
  TurnTransitionRequest q = plain(from, Phase::terminal_durable, revision, std::move(receipt));
  q.terminal_outcome = outcome;
  q.terminal_evidence = std::move(e);
  return q;
}

// Turns success into "ok" so that a table can hold expected results and error codes in one column.
std::string code_of(const support::Result<TurnTransitionResult>& result) {
  return result ? std::string("ok") : result.error().code;
}

// Applies a request that must succeed and change the one record.
void step(std::vector<TurnJournalRecord>& records, const TurnTransitionRequest& q) {
  // Uses the default authority and no interruption flag, so it suits only records made for "run-1"
  // at generation 2. A failed ASSERT leaves this function but not the test that called it.
  auto result = apply_turn_transition_to_records(records, authority(), q, false, kNow);
  ASSERT_TRUE(result) << result.error().code << " " << result.error().context;
  ASSERT_TRUE(result->changed);
}

constexpr Phase kPhases[] = {Phase::admitted,   Phase::running,         Phase::terminal_durable,
                             Phase::projected,  Phase::outbox_enqueued, Phase::settled,
                             Phase::interrupted};

// Covers both keys of the order and the byte comparison behind them.
TEST(TurnJournalRecordOrderTest, AdmissionTimeThenRunIdByteByByte) {
  auto at = [](std::string created, std::string run) {
    TurnJournalRecord r = admitted(authority(std::move(run)));
    r.created_at = std::move(created);
    return r;
  };
  struct Case {
    TurnJournalRecord a, b;
    std::strong_ordering expected;
  };
  // In the first pair the time decides although run-b sorts after run-a, and in the second the
  // times tie and the run id decides. "2025" comes before "2025-01" as its prefix. Byte 0xC3 has
  // to sort after 'z' (0x7A), which a comparison of signed chars would reverse.
  const Case cases[] = {
      {at("2025-01-01T00:00:01.000Z", "run-b"), at("2025-01-01T00:00:02.000Z", "run-a"),
       std::strong_ordering::less},
      {at("2025-01-01T00:00:01.000Z", "run-b"), at("2025-01-01T00:00:01.000Z", "run-a"),
       std::strong_ordering::greater},
      {at("2025", "run-a"), at("2025-01", "run-a"), std::strong_ordering::less},
      {at("x", "run-\xc3\xa9"), at("x", "run-z"), std::strong_ordering::greater},
      {at("x", "run-a"), at("x", "run-a"), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turn_journal_record_order(c.a, c.b), c.expected)
        << c.a.created_at << " " << c.a.authority.run_id;
  }
}

// Two records share an authority here and are told apart by their revision.
TEST(TurnJournalRecordOrderTest, FindGivesTheFirstEqualAuthorityOrNone) {
  TurnJournalRecord first = admitted(authority("run-1"));
  TurnJournalRecord second = first;
  second.revision = 7;
  TurnJournalRecord other = admitted(authority("run-2"));
  // The match is neither first in the list nor alone: `other` has to be passed over, and `first`
  // has to win over `second`.
  auto found = find_turn_journal_record({other, first, second}, authority("run-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->revision, first.revision);
  EXPECT_FALSE(find_turn_journal_record({}, authority("run-1")));
  // Same kind of record but another run and generation; the authority is compared as a whole, so
  // nothing is found.
  EXPECT_FALSE(find_turn_journal_record({other}, authority("run-1", 3)));
}

// Tries all 7 x 7 phase pairs with 5 kinds of request and both flag values, 490 requests in all.
// The 22 names without a flag count for both values and the flagged one for true only, so 45 have
// to pass.
TEST(TurnJournalTransitionsTest, EdgeTable) {
  // The numeric values become part of the names in the table, so the order of the kinds must not
  // change: 0 is plain, 1 carries a cancellation, 2 and 3 carry an outcome with an execution, 4 is
  // completed without one.
  enum Kind { kPlain, kCancel, kCompleted, kCancelled, kCompletedWithoutPi };
  // from>to:kind[:flag] for every request that passes the checks on the request alone.
  const std::set<std::string> allowed = {
      "admitted>admitted:1",
      "running>running:1",
      "admitted>running:0",
      "admitted>running:1",
      "admitted>interrupted:0",
      "admitted>interrupted:1",
      "running>interrupted:0",
      "running>interrupted:1",
      "terminal_durable>interrupted:0",
      "terminal_durable>interrupted:1",
      "terminal_durable>projected:0",
      "terminal_durable>projected:1",
      "terminal_durable>outbox_enqueued:0",
      "terminal_durable>outbox_enqueued:1",
      "projected>outbox_enqueued:0",
      "projected>outbox_enqueued:1",
      "outbox_enqueued>settled:0",
      "outbox_enqueued>settled:1",
      "admitted>terminal_durable:2",
      "admitted>terminal_durable:3",
      "running>terminal_durable:2",
      "running>terminal_durable:3",
      "projected>interrupted:0:flag",
  };
  for (Phase from : kPhases) {
    for (Phase to : kPhases) {
      for (Kind kind : {kPlain, kCancel, kCompleted, kCancelled, kCompletedWithoutPi}) {
        for (bool flag : {false, true}) {
          TurnTransitionRequest q = plain(from, to, 1, "receipt-1");
          if (kind == kCancel) q.cancellation_intent = TurnCancellationIntent::requested;
          // Completed without an execution differs from completed only in the evidence, and its
          // number 4 is missing from the table for every pair of phases.
          if (kind == kCompleted || kind == kCancelled || kind == kCompletedWithoutPi) {
            q.terminal_outcome = kind == kCancelled ? Outcome::cancelled : Outcome::completed;
            q.terminal_evidence = evidence(kind != kCompletedWithoutPi);
          }
          std::string name = std::string(to_json_name(from)) + ">" + std::string(to_json_name(to)) +
                             ":" + std::to_string(kind);
          // The flag widens the rules and never narrows them: a name allowed without it has to
          // pass with it as well.
          const bool expected =
              allowed.contains(name) || (flag && allowed.contains(name + ":flag"));
          auto receipt = check_turn_transition_request(authority(), q, flag);
          EXPECT_EQ(receipt.has_value(), expected) << name << (flag ? " flag" : "");
          if (!receipt) {
            EXPECT_EQ(receipt.error().code, "turn_journal_transition_invalid");
          }
        }
      }
    }
  }
  // Half a terminal request is no edge at all.
  TurnTransitionRequest outcome_only = plain(Phase::running, Phase::terminal_durable, 1, "r");
  // The evidence is still missing, so the check has to refuse before it would look into it.
  outcome_only.terminal_outcome = Outcome::cancelled;
  EXPECT_FALSE(check_turn_transition_request(authority(), outcome_only, false));
}

// Walks one record from admitted to settled and looks at it after each move.
TEST(TurnJournalTransitionsTest, NormalRoadRaisesRevisionsAndSetsDefaultDispositions) {
  std::vector<TurnJournalRecord> records = {admitted()};
  struct Move {
    TurnTransitionRequest request;
    TurnRecoveryDisposition disposition;
  };
  // Each request names the revision left by the one before, so leaving out or reordering a move
  // makes the rest stale.
  const std::vector<Move> road = {
      {plain(Phase::admitted, Phase::running, 1, "running-run-1"),
       TurnRecoveryDisposition::resume_execution},
      {terminal(Phase::running, 2, Outcome::completed, evidence()),
       TurnRecoveryDisposition::resume_projection},
      {plain(Phase::terminal_durable, Phase::projected, 3, "projected-run-1"),
       TurnRecoveryDisposition::resume_outbox},
      {plain(Phase::projected, Phase::outbox_enqueued, 4, "outbox-run-1"),
       TurnRecoveryDisposition::complete},
      {plain(Phase::outbox_enqueued, Phase::settled, 5, "settled-run-1"),
       TurnRecoveryDisposition::complete},
  };
  for (std::size_t i = 0; i < road.size(); ++i) {
    step(records, road[i].request);
    const TurnJournalRecord& r = records[0];
    EXPECT_EQ(r.phase, road[i].request.next_phase);
    // The record starts at revision 1 and the first move, i = 0, takes it to 2; after the fifth it
    // stands at 6.
    EXPECT_EQ(r.revision, i + 2);
    EXPECT_EQ(r.recovery_disposition, road[i].disposition);
    EXPECT_EQ(r.updated_at, kNow);
    ASSERT_TRUE(r.last_receipt);
    EXPECT_EQ(r.last_receipt->receipt_id, road[i].request.receipt_id);
  }
  // Outcome and evidence were set by the second move and have to survive the three plain moves
  // after it, as does the admission time.
  EXPECT_EQ(records[0].terminal_outcome, Outcome::completed);
  EXPECT_EQ(records[0].terminal_evidence, evidence());
  EXPECT_EQ(records[0].created_at, kCreatedAt);
  // Nothing leaves settled.
  EXPECT_EQ(
      code_of(apply_turn_transition_to_records(
          records, authority(), plain(Phase::settled, Phase::interrupted, 6, "x"), true, kNow)),
      "turn_journal_transition_invalid");
}

// The receipt carries a digest in place of the evidence, and only for transitions that bring
// evidence.
TEST(TurnJournalTransitionsTest, ReceiptOfTerminalTransitionPinsTheEvidenceDigest) {
  std::vector<TurnJournalRecord> records = {admitted()};
  TurnTerminalEvidence with_output = evidence(false);
  with_output.stdout_text = "some output";
  step(records, terminal(Phase::admitted, 1, Outcome::spawn_failed, with_output));
  const TurnTransitionReceipt& receipt = *records[0].last_receipt;
  EXPECT_EQ(receipt.terminal_outcome, Outcome::spawn_failed);
  // The request had output text and the evidence compared here has none, yet the digests agree:
  // output is not part of the digest. The record itself still keeps the text, as checked below.
  EXPECT_EQ(receipt.terminal_evidence_digest, turn_terminal_evidence_digest(evidence(false)));
  EXPECT_FALSE(receipt.cancellation_intent);
  EXPECT_EQ(records[0].terminal_evidence->stdout_text, "some output");

  std::vector<TurnJournalRecord> plain_records = {admitted()};
  step(plain_records, plain(Phase::admitted, Phase::running, 1, "r"));
  EXPECT_FALSE(plain_records[0].last_receipt->terminal_evidence_digest);
}

// A caller that lost the first answer can send its request again without harm.
TEST(TurnJournalTransitionsTest, SameRequestTwiceIsOneChange) {
  std::vector<TurnJournalRecord> records = {admitted()};
  const TurnTransitionRequest q = terminal(Phase::admitted, 1, Outcome::cancelled, evidence(false));
  step(records, q);
  const TurnJournalRecord after = records[0];
  // The request still names admitted and revision 1 while the record is past both, so this works
  // only because the receipt is looked at before the revision. The different time text would show
  // up in updated_at if anything were written.
  auto again = apply_turn_transition_to_records(records, authority(), q, false, "later");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(records[0], after);
  EXPECT_EQ(records[0].revision, 2u);
}

// The revision may reach the largest 64-bit value but not go beyond it.
TEST(TurnJournalTransitionsTest, ARevisionAtItsLimitIsNotRaisedPastIt) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::vector<TurnJournalRecord> records = {admitted()};
  // One below the top, so the next step is the last one that can succeed.
  records[0].revision = kTop - 1;
  step(records, plain(Phase::admitted, Phase::running, kTop - 1, "running-1"));
  EXPECT_EQ(records[0].revision, kTop);

  const TurnJournalRecord at_top = records[0];
  // These would be accepted at a lower revision: a plain interruption, a terminal transition and
  // one with the interruption flag. No kind of transition may get round the limit.
  const struct {
    TurnTransitionRequest request;
    bool interruption;
  } cases[] = {
      {plain(Phase::running, Phase::interrupted, kTop, "interrupted-1"), false},
      {terminal(Phase::running, kTop, Outcome::cancelled, evidence(false)), false},
      {plain(Phase::running, Phase::interrupted, kTop, inactive_interruption_receipt_id("run-1")),
       true},
  };
  for (const auto& c : cases) {
    auto result =
        apply_turn_transition_to_records(records, authority(), c.request, c.interruption, kNow);
    EXPECT_EQ(code_of(result), "turn_journal_transition_invalid") << c.request.receipt_id;
    // Compared inside the loop, so a change made by one case cannot be blamed on the next.
    EXPECT_TRUE(records[0] == at_top);
  }
  // The last receipt still replays: nothing is raised.
  auto replay = apply_turn_transition_to_records(
      records, authority(), plain(Phase::admitted, Phase::running, kTop - 1, "running-1"), false,
      kNow);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->changed);
}

// Reusing a receipt id for something else must be reported, not taken for a replay and not
// applied.
TEST(TurnJournalTransitionsTest, SameReceiptIdWithOtherContentIsAConflict) {
  std::vector<TurnJournalRecord> records = {admitted()};
  const TurnTransitionRequest q = terminal(Phase::admitted, 1, Outcome::cancelled, evidence(false));
  step(records, q);

  // Each variant passes the checks on the request alone and differs from the applied one in a part
  // that the receipt holds: outcome, evidence digest, cancellation intent, or the phase to enter
  // with outcome and evidence gone.
  std::vector<TurnTransitionRequest> variants;
  variants.push_back(q);
  variants.back().terminal_outcome = Outcome::process_died;
  variants.push_back(q);
  // The capture time has to be non-blank and at most 64 bytes, so this text is valid evidence; it
  // changes the digest and nothing else.
  variants.back().terminal_evidence->captured_at = "another time";
  variants.push_back(q);
  variants.back().cancellation_intent = TurnCancellationIntent::requested;
  variants.push_back(plain(Phase::admitted, Phase::interrupted, 1, q.receipt_id));
  for (const TurnTransitionRequest& v : variants) {
    // Revision and phase as the record now stands, so only the receipt can refuse it.
    TurnTransitionRequest current = v;
    current.expected_revision = 2;
    // The old revision 1 is tried as well as the current 2. Both give the receipt conflict,
    // because that check runs before the stale one.
    EXPECT_EQ(code_of(apply_turn_transition_to_records(records, authority(), v, false, kNow)),
              "turn_journal_receipt_conflict");
    EXPECT_EQ(code_of(apply_turn_transition_to_records(records, authority(), current, false, kNow)),
              "turn_journal_receipt_conflict");
  }
  // Only the output texts differ: same digest, a replay.
  TurnTransitionRequest output_only = q;
  output_only.terminal_evidence->stderr_text = "noise";
  EXPECT_EQ(
      code_of(apply_turn_transition_to_records(records, authority(), output_only, false, kNow)),
      "ok");
}

// Each row breaks one rule and runs against a fresh admitted record at revision 1; the "ok" rows
// mark the nearest accepted neighbour.
TEST(TurnJournalTransitionsTest, JournalChecksInOrder) {
  struct Case {
    const char* name;
    TurnJournalAuthority authority;
    TurnTransitionRequest request;
    const char* code;
  };
  TurnJournalAuthority other_turn = authority();
  // Same run id, so the record is found, but the authority as a whole differs: a conflict rather
  // than a missing record.
  other_turn.turn_id = "turn-2";
  TurnJournalAuthority bad = authority();
  bad.generation = 0;
  TurnTerminalEvidence early = evidence();
  // One millisecond before the admission at 03:04:05.000. The evidence is valid in itself, so only
  // the comparison with the record can refuse it.
  early.pi_execution->started_at = "2026-01-02T03:04:04.999Z";
  TurnTerminalEvidence truncated = evidence();
  // A shortened answer is still an answer, so the flag must not stand in the way of a completed
  // outcome.
  truncated.pi_execution->assistant_text_truncated = true;
  // The "stale phase" row names a legal edge and the right revision, so the phase is all that is
  // wrong. The "stale revision" row is the reverse: right phase, but revision 2 where the record
  // has 1.
  const std::vector<Case> cases = {
      {"bad authority", bad, plain(Phase::admitted, Phase::running, 1, "r"),
       "turn_journal_authority_invalid"},
      {"receipt 161 bytes", authority(),
       plain(Phase::admitted, Phase::running, 1, std::string(161, 'r')),
       "turn_journal_transition_invalid"},
      {"receipt 160 bytes", authority(),
       plain(Phase::admitted, Phase::running, 1, std::string(160, 'r')), "ok"},
      {"receipt leading dash", authority(), plain(Phase::admitted, Phase::running, 1, "-r"),
       "turn_journal_transition_invalid"},
      {"missing", authority("run-9"), plain(Phase::admitted, Phase::running, 1, "r"),
       "turn_journal_record_missing"},
      {"other authority", other_turn, plain(Phase::admitted, Phase::running, 1, "r"),
       "turn_journal_authority_conflict"},
      {"stale revision", authority(), plain(Phase::admitted, Phase::running, 2, "r"),
       "turn_journal_transition_stale"},
      {"stale phase", authority(), plain(Phase::running, Phase::interrupted, 1, "r"),
       "turn_journal_transition_stale"},
      {"completed without pi", authority(),
       terminal(Phase::admitted, 1, Outcome::completed, evidence(false)),
       "turn_journal_transition_invalid"},
      {"cancelled without pi", authority(),
       terminal(Phase::admitted, 1, Outcome::cancelled, evidence(false)), "ok"},
      {"started before admission", authority(),
       terminal(Phase::admitted, 1, Outcome::completed, early), "turn_journal_transition_invalid"},
      {"answer cut to the bound", authority(),
       terminal(Phase::admitted, 1, Outcome::completed, truncated), "ok"},
      {"plain with outcome", authority(),
       [] {
         auto q = plain(Phase::admitted, Phase::running, 1, "r");
         q.terminal_outcome = Outcome::cancelled;
         return q;
       }(),
       "turn_journal_transition_invalid"},
  };
  for (const Case& c : cases) {
    std::vector<TurnJournalRecord> records = {admitted()};
    const auto before = records;
    auto result = apply_turn_transition_to_records(records, c.authority, c.request, false, kNow);
    EXPECT_EQ(code_of(result), c.code) << c.name;
    if (!result) {
      // Compares the whole record, which would also reveal a raised revision or a replaced
      // receipt.
      EXPECT_EQ(records, before) << c.name;
    }
  }
}

// Tries values at a bound and just past it, one field at a time.
TEST(TurnJournalTransitionsTest, EvidenceBounds) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(TurnTerminalEvidence&);
    bool valid;
  };
  // 100,000 + 31,072 bytes of output meet the joint bound of 131,072 exactly; with 40,000 the sum
  // is 140,000 and fails although neither text is too long alone.
  const std::vector<Case> cases = {
      {"as built", [](TurnTerminalEvidence&) {}, true},
      {"outputs at the joint bound",
       [](TurnTerminalEvidence& e) {
         e.stdout_text.assign(100'000, 'o');
         e.stderr_text.assign(31'072, 'e');
       },
       true},
      {"outputs over the joint bound",
       [](TurnTerminalEvidence& e) {
         e.stdout_text.assign(100'000, 'o');
         e.stderr_text.assign(40'000, 'e');
       },
       false},
      {"capturedAt 64", [](TurnTerminalEvidence& e) { e.captured_at.assign(64, 'c'); }, true},
      {"capturedAt 65", [](TurnTerminalEvidence& e) { e.captured_at.assign(65, 'c'); }, false},
      {"capturedAt blank", [](TurnTerminalEvidence& e) { e.captured_at = " \t"; }, false},
      {"message 2048",
       [](TurnTerminalEvidence& e) {
         e.provider_failure = {std::string(2048, 'm'), true};
       },
       true},
      {"message 2049",
       [](TurnTerminalEvidence& e) {
         e.provider_failure = {std::string(2049, 'm'), true};
       },
       false},
      {"message blank",
       [](TurnTerminalEvidence& e) {
         e.provider_failure = {"  ", false};
       },
       false},
      {"entry id with space",
       [](TurnTerminalEvidence& e) { e.pi_execution->leaf_entry_id = "l 1"; }, false},
      {"entry count 0", [](TurnTerminalEvidence& e) { e.pi_execution->entry_count = 0; }, false},
      {"entry count 1000001",
       [](TurnTerminalEvidence& e) { e.pi_execution->entry_count = 1'000'001; }, false},
      {"answer 65537",
       [](TurnTerminalEvidence& e) { e.pi_execution->assistant_text.assign(65'537, 'a'); }, false},
      {"empty committedAt", [](TurnTerminalEvidence& e) { e.pi_execution->committed_at = ""; },
       false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's change does not carry over to the next.
    TurnTerminalEvidence e = evidence();
    c.change(e);
    EXPECT_EQ(validate_turn_terminal_evidence(e), c.valid) << c.name;
    // The same answer has to come out of the request check. process_died is used because it asks
    // for no execution, which leaves the evidence's validity to decide.
    EXPECT_EQ(check_turn_transition_request(
                  authority(), terminal(Phase::running, 1, Outcome::process_died, e), false)
                  .has_value(),
              c.valid)
        << c.name;
  }
}

// One record goes from admitted to projected, and its revision rises from 1 to 5 on the way.
TEST(TurnJournalTransitionsTest, CancellationAndDispositions) {
  std::vector<TurnJournalRecord> records = {admitted()};
  step(records, plain(Phase::admitted, Phase::running, 1, "running-run-1"));
  // Running to running without a cancellation has nothing to record and is no edge.
  EXPECT_EQ(code_of(apply_turn_transition_to_records(
                records, authority(), plain(Phase::running, Phase::running, 2, "c"), false, kNow)),
            "turn_journal_transition_invalid");
  TurnTransitionRequest cancel = plain(Phase::running, Phase::running, 2, "cancellation-run-1");
  cancel.cancellation_intent = TurnCancellationIntent::requested;
  // The phase stays the same, yet this is a real change with its own revision and receipt.
  step(records, cancel);
  EXPECT_EQ(records[0].phase, Phase::running);
  EXPECT_EQ(records[0].revision, 3u);
  EXPECT_EQ(records[0].cancellation_intent, TurnCancellationIntent::requested);

  // An explicit `none` after a request would take the cancellation back. The refusal leaves the
  // revision at 3, which is why the next request can name 3 again.
  TurnTransitionRequest withdraw = terminal(Phase::running, 3, Outcome::cancelled, evidence(false));
  withdraw.cancellation_intent = TurnCancellationIntent::none;
  EXPECT_EQ(code_of(apply_turn_transition_to_records(records, authority(), withdraw, false, kNow)),
            "turn_journal_cancellation_conflict");
  // Leaving the intent out keeps it.
  step(records, terminal(Phase::running, 3, Outcome::cancelled, evidence(false)));
  EXPECT_EQ(records[0].cancellation_intent, TurnCancellationIntent::requested);

  TurnTransitionRequest to_projected = plain(Phase::terminal_durable, Phase::projected, 4, "p");
  // The default on entering projected would be resume_outbox, so finding `none` shows that the
  // request's own choice won.
  to_projected.recovery_disposition = TurnRecoveryDisposition::none;
  step(records, to_projected);
  EXPECT_EQ(records[0].recovery_disposition, TurnRecoveryDisposition::none);

  // Interrupting a projected turn is the inactive-generation path's alone.
  EXPECT_EQ(
      code_of(apply_turn_transition_to_records(
          records, authority(), plain(Phase::projected, Phase::interrupted, 5, "i"), false, kNow)),
      "turn_journal_transition_invalid");
}

// Brings a fresh record to the given phase, up to outbox_enqueued. The outcome and evidence count
// only from terminal_durable on, which is entered straight from admitted, so the revisions are 1
// for admitted, 2 for running and terminal_durable, 3 for projected and 4 for the outbox.
std::vector<TurnJournalRecord> at_phase(Phase phase, Outcome outcome, bool complete) {
  std::vector<TurnJournalRecord> records = {admitted()};
  if (phase == Phase::admitted) return records;
  if (phase == Phase::running) {
    step(records, plain(Phase::admitted, Phase::running, 1, "r1"));
    return records;
  }
  TurnTransitionRequest q = terminal(Phase::admitted, 1, outcome, evidence(complete));
  step(records, q);
  if (phase == Phase::terminal_durable) return records;
  step(records, plain(Phase::terminal_durable, Phase::projected, 2, "p"));
  if (phase == Phase::projected) return records;
  step(records, plain(Phase::projected, Phase::outbox_enqueued, 3, "o"));
  return records;
}

// The turn has generation 2 throughout. The table varies the phase it was left in, the active
// generation and whether the Journey is busy.
TEST(TurnJournalTransitionsTest, InactiveInterruptionSafety) {
  struct Case {
    const char* name;
    Phase phase;
    Outcome outcome;
    bool pi_evidence;
    std::uint64_t active_generation;
    bool occupied;
    const char* code;
  };
  // Equal generations pass, as in the first row with 2 and 2, while an active generation of 1
  // makes the turn the newer one and refuses. Of the two projected rows only the cancelled one may
  // be interrupted, because the other already has its complete answer.
  const std::vector<Case> cases = {
      {"admitted", Phase::admitted, Outcome::completed, true, 2, false, "ok"},
      {"running", Phase::running, Outcome::completed, true, 5, false, "ok"},
      {"terminal completed", Phase::terminal_durable, Outcome::completed, true, 3, false, "ok"},
      {"projected cancelled", Phase::projected, Outcome::cancelled, false, 3, false, "ok"},
      {"projected completed", Phase::projected, Outcome::completed, true, 3, false,
       "turn_journal_inactive_interruption_unsafe"},
      {"outbox", Phase::outbox_enqueued, Outcome::cancelled, false, 3, false,
       "turn_journal_inactive_interruption_unsafe"},
      {"newer generation", Phase::running, Outcome::completed, true, 1, false,
       "turn_journal_inactive_interruption_unsafe"},
      {"occupied", Phase::running, Outcome::completed, true, 3, true,
       "turn_journal_inactive_interruption_unsafe"},
  };
  for (const Case& c : cases) {
    std::vector<TurnJournalRecord> records = at_phase(c.phase, c.outcome, c.pi_evidence);
    const auto before = records;
    // The revision is read from the record, because at_phase() takes a different number of steps
    // for different phases.
    TurnTransitionRequest q = plain(c.phase, Phase::interrupted, records[0].revision,
                                    inactive_interruption_receipt_id("run-1"));
    q.recovery_disposition = TurnRecoveryDisposition::interrupted;
    auto result = interrupt_inactive_turn_in_records(records, authority(), q, c.active_generation,
                                                     c.occupied, kNow);
    EXPECT_EQ(code_of(result), c.code) << c.name;
    if (result) {
      EXPECT_EQ(records[0].phase, Phase::interrupted) << c.name;
      EXPECT_EQ(records[0].recovery_disposition, TurnRecoveryDisposition::interrupted);
    } else {
      EXPECT_EQ(records, before) << c.name;
    }
  }

  // This record is at revision 2, so the request below naming 1 is stale. Phase, generation and
  // occupancy would all allow it.
  std::vector<TurnJournalRecord> records = at_phase(Phase::running, Outcome::completed, true);
  EXPECT_EQ(
      code_of(interrupt_inactive_turn_in_records(
          records, authority(), plain(Phase::running, Phase::interrupted, 1, "i"), 5, false, kNow)),
      "turn_journal_inactive_revision_stale");
  TurnJournalAuthority other = authority();
  other.harness_user_message_id = "user-2";
  // Revision 2 is right this time and only one id differs. This path matches whole authorities, so
  // the answer is missing and not conflict.
  EXPECT_EQ(code_of(interrupt_inactive_turn_in_records(
                records, other, plain(Phase::running, Phase::interrupted, 2, "i"), 5, false, kNow)),
            "turn_journal_record_missing");
}

// Equal times are accepted on both comparisons, while a reversed order, an unreadable time, an
// empty answer or no execution at all makes it incomplete.
TEST(TurnJournalTransitionsTest, PiExecutionCompleteness) {
  // Writes the evidence into the record directly, without a transition, so that cases a transition
  // would refuse can be examined too.
  auto record_with = [](void (*change)(TurnPiExecutionEvidence&)) {
    TurnJournalRecord r = admitted();
    r.terminal_evidence = evidence();
    change(*r.terminal_evidence->pi_execution);
    return r;
  };
  EXPECT_TRUE(is_pi_execution_complete(record_with([](TurnPiExecutionEvidence&) {})));
  EXPECT_TRUE(is_pi_execution_complete(record_with([](TurnPiExecutionEvidence& p) {
    p.started_at = "2026-01-02T04:04:05+01:00";  // the admission instant itself
    p.committed_at = p.started_at;
  })));
  EXPECT_FALSE(is_pi_execution_complete(
      record_with([](TurnPiExecutionEvidence& p) { p.assistant_text.clear(); })));
  EXPECT_TRUE(is_pi_execution_complete(
      record_with([](TurnPiExecutionEvidence& p) { p.assistant_text_truncated = true; })));
  // One millisecond before the start at 03:04:06.000, though still after admission; only the
  // second comparison can fail.
  EXPECT_FALSE(is_pi_execution_complete(record_with(
      [](TurnPiExecutionEvidence& p) { p.committed_at = "2026-01-02T03:04:05.999Z"; })));
  EXPECT_FALSE(is_pi_execution_complete(
      record_with([](TurnPiExecutionEvidence& p) { p.started_at = "yesterday"; })));
  // Evidence exists but holds no execution, so the check must not go on to read its times.
  TurnJournalRecord without = admitted();
  without.terminal_evidence = evidence(false);
  EXPECT_FALSE(is_pi_execution_complete(without));
}

// The cases spread over different fields, so leaving an id out of the checked list would not go
// unnoticed for those used here.
TEST(TurnJournalTransitionsTest, AuthorityIdentityRule) {
  EXPECT_TRUE(validate_turn_journal_authority(authority()));
  struct Case {
    const char* name;
    void (*change)(TurnJournalAuthority&);
    bool valid;
  };
  // "T0+-./:@_z" uses each punctuation mark an id may hold. An underscore is fine inside an id but
  // not in front, and both the 512-byte and the generation limit are tried at the bound and one
  // past it.
  const std::vector<Case> cases = {
      {"schema", [](TurnJournalAuthority& a) { a.schema_version = "0.1.1"; }, false},
      {"generation 0", [](TurnJournalAuthority& a) { a.generation = 0; }, false},
      {"generation max", [](TurnJournalAuthority& a) { a.generation = 1'000'000'000; }, true},
      {"generation over", [](TurnJournalAuthority& a) { a.generation = 1'000'000'001; }, false},
      {"all id chars", [](TurnJournalAuthority& a) { a.turn_id = "T0+-./:@_z"; }, true},
      {"512 bytes", [](TurnJournalAuthority& a) { a.journey_id.assign(512, 'j'); }, true},
      {"513 bytes", [](TurnJournalAuthority& a) { a.journey_id.assign(513, 'j'); }, false},
      {"empty", [](TurnJournalAuthority& a) { a.harness_assistant_message_id.clear(); }, false},
      {"leading underscore", [](TurnJournalAuthority& a) { a.thread_id = "_t"; }, false},
      {"space", [](TurnJournalAuthority& a) { a.pi_session_id = "s 1"; }, false},
      {"non-ASCII", [](TurnJournalAuthority& a) { a.ostrel_conversation_id = "c\xc3\xa9"; }, false},
  };
  for (const Case& c : cases) {
    TurnJournalAuthority a = authority();
    c.change(a);
    auto status = validate_turn_journal_authority(a);
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    if (!status) {
      EXPECT_EQ(status.error().code, "turn_journal_authority_invalid");
    }
  }
}

// Such a run has to be refused at admission, before anything is stored under its id.
TEST(TurnJournalTransitionsTest, RunIdsThatCannotFormTheirReceiptIdsAreUnusable) {
  struct Case {
    std::string run_id;
    bool usable;
  };
  // The id with '+' is a valid journal id; it fails on the narrower Pi command ids. The empty id
  // and the one with a leading dash show that the run id is also checked by itself and not only
  // behind a prefix.
  const std::vector<Case> cases = {
      {"run-1", true},
      {"Run.A:b_c-9", true},
      {std::string(136, 'r'), true},
      {std::string(137, 'r'), false},  // "pi-recovery-interrupted-" would pass 160 bytes
      {"run+1", false},                // no Pi command id "prompt-run+1"
      {"run/1", false},
      {"run@1", false},
      {"-run", false},
      {"", false},
      {"run 1", false},
  };
  for (const Case& c : cases) {
    auto status = check_run_id_usable(c.run_id);
    EXPECT_EQ(status.has_value(), c.usable) << c.run_id;
    if (!status) {
      EXPECT_EQ(status.error().code, "turn_journal_run_id_unusable");
    }
  }
  // The terminal id is lower-cased throughout, run id included, while the interruption id keeps
  // the run id's capitals. Stored receipts are compared by this text, so either form has to stay
  // as it is.
  EXPECT_EQ(terminal_receipt_id("Run-A", Outcome::spawn_failed), "terminal-run-a-spawnfailed");
  EXPECT_EQ(inactive_interruption_receipt_id("Run-A"), "inactive-interrupted-Run-A");
}

// A second report of how a turn ended is either a harmless repeat or a contradiction, and the
// execution entries tell which.
TEST(TurnJournalTransitionsTest, TerminalOutcomeRecordedTwiceComparesWhatTheTurnDid) {
  std::vector<TurnJournalRecord> records = {admitted()};
  // Compared with false rather than tested with EXPECT_FALSE, because an error is falsy too and
  // would pass unnoticed.
  EXPECT_EQ(terminal_outcome_already_recorded(records[0], Outcome::completed, evidence()), false);
  step(records, terminal(Phase::admitted, 1, Outcome::completed, evidence()));

  // The settlement's final record is captured later than the one made when the answer
  // reached the session, and Pi may have written another entry since: it confirms it.
  struct Case {
    const char* what;
    std::function<void(TurnTerminalEvidence&)> change;
    bool repeat;
  };
  // What may differ is whatever can change after the answer was recorded: output, capture time,
  // leaf and entry count. The user and assistant entries identify the execution and have to match.
  const std::vector<Case> cases = {
      {"output texts", [](TurnTerminalEvidence& e) { e.stdout_text = "out"; }, true},
      {"captured later",
       [](TurnTerminalEvidence& e) { e.captured_at = "2026-01-02T03:09:00.000Z"; }, true},
      {"a later leaf",
       [](TurnTerminalEvidence& e) {
         e.pi_execution->leaf_entry_id = "l2";
         e.pi_execution->entry_count = 4;
       },
       true},
      {"no execution claimed", [](TurnTerminalEvidence& e) { e.pi_execution.reset(); }, true},
      {"another assistant entry",
       [](TurnTerminalEvidence& e) { e.pi_execution->assistant_entry_id = "a2"; }, false},
      {"another user entry", [](TurnTerminalEvidence& e) { e.pi_execution->user_entry_id = "u2"; },
       false},
  };
  for (const Case& c : cases) {
    TurnTerminalEvidence again = evidence();
    c.change(again);
    auto repeated = terminal_outcome_already_recorded(records[0], Outcome::completed, again);
    if (c.repeat) {
      EXPECT_EQ(repeated, true) << c.what;
    } else {
      // Tests for an error, not for a contained false; false would tell the caller to apply the
      // transition.
      ASSERT_FALSE(repeated) << c.what;
      EXPECT_EQ(repeated.error().code, "turn_journal_terminal_conflict") << c.what;
    }
  }
  // A record made without execution evidence is contradicted by one that claims some.
  std::vector<TurnJournalRecord> bare = {admitted()};
  step(bare, terminal(Phase::admitted, 1, Outcome::cancelled, evidence(false)));
  // The outcome agrees, but the new evidence names an execution the record knows nothing of. As
  // above, a falsy result here means an error.
  EXPECT_FALSE(terminal_outcome_already_recorded(bare[0], Outcome::cancelled, evidence()));
  EXPECT_EQ(terminal_outcome_already_recorded(bare[0], Outcome::cancelled, evidence(false)), true);
  // From here on the cancelled record is used, so that process_died differs in the outcome while
  // the evidence is the same.
  records = bare;
  auto different_outcome =
      terminal_outcome_already_recorded(records[0], Outcome::process_died, evidence(false));
  ASSERT_FALSE(different_outcome);
  EXPECT_EQ(different_outcome.error().code, "turn_journal_terminal_conflict");

  // Moves the record out of terminal_durable. The same outcome with the same evidence was a repeat
  // a moment ago and is now a conflict.
  step(records, plain(Phase::terminal_durable, Phase::projected, 2, "p"));
  EXPECT_EQ(terminal_outcome_already_recorded(records[0], Outcome::cancelled, evidence(false))
                .error()
                .code,
            "turn_journal_terminal_conflict");
}

// Gives the same instant at each reading, so the formatted text can be compared exactly.
class FixedClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    // 1,767,323,045 whole seconds after the Unix epoch and 678 milliseconds, which have to appear
    // as ".678" in the text.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'323'045'678));
  }
};

// Checks the exact form, three decimals and a "Z". Record order compares such stamps as text, so a
// change of format would mix badly with records already stored.
TEST(TurnJournalTransitionsTest, NowIsUtcWithMilliseconds) {
  EXPECT_EQ(turn_journal_now(FixedClock()), "2026-01-02T03:04:05.678Z");
}

}  // namespace
}  // namespace tesselin::turn_journal

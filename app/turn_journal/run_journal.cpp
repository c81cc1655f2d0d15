/*
 * Moves the record of a turn through its journal, from admission to running and on to an end, an
 * interruption or a cancellation request. Admission adds the record; the later writers share one
 * helper, which finds the record by authority, lets the writer's callback decide, then checks and
 * applies the transition. A callback that finds its work already done asks for nothing, so
 * repeating such a call succeeds without a change. Errors leave as short text, mostly the bare
 * code. The rest reads records or picks provider failures out of output lines.
 */
#include "turn_journal/run_journal.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "support/unicode.h"
#include "turn_journal/store.h"
#include "turn_journal/transitions.h"

namespace tesselin::turn_journal {
namespace {

using StrStatus = support::Result<void, std::string>;

std::unexpected<std::string> fail_text(const support::Error& error) {
  return std::unexpected(turn_journal_error_text(error));
}

// Numbers outside 1 to 5 give no outcome, which the caller turns into
// turn_journal_terminal_invalid before it touches the journal.
std::optional<TurnTerminalOutcome> outcome_of_end_kind(PiInvocationEndKind end_kind) {
  switch (end_kind) {
    case 1:
      return TurnTerminalOutcome::completed;
    case 2:
      return TurnTerminalOutcome::cancelled;
    case 3:
      return TurnTerminalOutcome::spawn_failed;
    case 4:
      return TurnTerminalOutcome::process_died;
    case 5:
      return TurnTerminalOutcome::provider_failed;
    default:
      return std::nullopt;
  }
}

// What a writer asks of the record it found: the transition to apply, none when the record
// already stands as asked, or a refusal.
using RecordDecision = support::Result<std::optional<TurnTransitionRequest>>;

// The writers' one shape: the record of `authority` ("turn_journal_record_missing" when the
// journal has none), the transition `decide` builds from it, checked and applied, and the
// journal written only when the record changed.
StrStatus transition_found_record(
    const TurnJournalAccess& access, const TurnJournalAuthority& authority,
    const std::function<RecordDecision(const TurnJournalRecord&)>& decide) {
  auto changed = change_turn_journal_record(
      access.stripes, access.app_data_root, authority,
      [&](std::vector<TurnJournalRecord>& records) -> support::Result<TurnTransitionResult> {
        const auto found = std::ranges::find_if(records, [&](const TurnJournalRecord& record) {
          return turn_journal_authority_eq(record.authority, authority);
        });
        if (found == records.end()) return support::fail("turn_journal_record_missing");
        const auto index = static_cast<std::size_t>(found - records.begin());
        // The decision is made on the record as found inside this change, so the revision and
        // phase a writer copies into its request are those of the records the transition is then
        // applied to.
        auto request = decide(*found);
        if (!request) return std::unexpected(std::move(request.error()));
        // No request means the record already stands as asked; it is returned as unchanged, and
        // the call counts as a success.
        if (!*request) return TurnTransitionResult{index, false};
        if (auto checked = check_turn_transition_request(authority, **request, false); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        return apply_turn_transition_to_records(records, authority, **request, false,
                                                turn_journal_now(access.clock));
      },
      access.clock);
  if (!changed) return fail_text(changed.error());
  return {};
}

}  // namespace

std::string turn_journal_error_text(const support::Error& error) {
  // The one code whose context is a sentence worth showing. For the others the bare code is
  // returned, and describe_turn_journal_full relies on that when it compares the text.
  if (error.code == "journey_id_invalid" && !error.context.empty()) return error.context;
  return error.code;
}

// The schema version is the journal's own, not the run's. Session file, harness conversation id
// and activation time are not carried over, so runs that differ only in those map to the same
// authority.
TurnJournalAuthority turn_journal_authority_from_run(const RunAuthority& run) {
  return TurnJournalAuthority{
      .schema_version = std::string(kTurnJournalSchemaVersion),
      .journey_id = run.journey_id,
      .run_id = run.run_id,
      .turn_id = run.turn_id,
      .thread_id = run.thread_id,
      .generation = run.generation,
      .pi_session_id = run.pi_session_id,
      .ostrel_conversation_id = run.ostrel_conversation_id,
      .harness_user_message_id = run.harness_user_message_id,
      .harness_assistant_message_id = run.harness_assistant_message_id,
  };
}

support::Result<TurnJournalRecord, std::string> admit_turn_journal_record(
    const TurnJournalAccess& access, const RunAuthority& run) {
  const TurnJournalAuthority authority = turn_journal_authority_from_run(run);
  // A run admitted with an id its later receipts cannot carry would sit in the journal
  // unfinished for ever and block retirement, so it is refused before it starts.
  if (auto usable = check_run_id_usable(authority.run_id); !usable)
    return fail_text(usable.error());
  // Taken before the journal is opened; the guard must stay a named local so that it lives until
  // the return and covers admit_turn.
  auto guard = lock_turn_journal_stripe(access.stripes, authority.journey_id);
  if (!guard) return fail_text(guard.error());
  auto path = turn_journal_path(access.app_data_root, authority.journey_id);
  if (!path) return fail_text(path.error());
  auto admitted = admit_turn(*path, authority, access.clock);
  if (!admitted) return fail_text(admitted.error());
  return std::move(*admitted);
}

std::string describe_turn_journal_full(std::string_view error_text) {
  // Matches the whole text, so it has to be given the code unaltered. Other texts pass through
  // unchanged.
  if (error_text == "turn_journal_full") {
    return "This Journey's turn journal is full and no finished turn can be retired yet; it "
           "makes room when a running turn in this Journey finishes (turn_journal_full).";
  }
  return std::string(error_text);
}

StrStatus record_turn_terminal_outcome(const TurnJournalAccess& access,
                                       const TurnJournalAuthority& authority,
                                       PiInvocationEndKind end_kind,
                                       const TurnTerminalEvidence& evidence) {
  const auto outcome = outcome_of_end_kind(end_kind);
  if (!outcome) return std::unexpected(std::string("turn_journal_terminal_invalid"));
  return transition_found_record(
      access, authority, [&](const TurnJournalRecord& record) -> RecordDecision {
        // Three answers: an error refuses the call, true leaves the record alone, and false goes
        // on to build the transition.
        auto recorded = terminal_outcome_already_recorded(record, *outcome, evidence);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        if (*recorded) return std::nullopt;
        TurnTransitionRequest request;
        request.receipt_id = terminal_receipt_id(authority.run_id, *outcome);
        request.expected_revision = record.revision;
        request.expected_phase = record.phase;
        request.next_phase = TurnJournalPhase::terminal_durable;
        request.terminal_outcome = *outcome;
        request.terminal_evidence = evidence;
        request.recovery_disposition = TurnRecoveryDisposition::resume_projection;
        return request;
      });
}

StrStatus mark_turn_journal_running(const TurnJournalAccess& access,
                                    const TurnJournalAuthority& authority) {
  return transition_found_record(
      access, authority, [&](const TurnJournalRecord& record) -> RecordDecision {
        if (record.phase == TurnJournalPhase::running) return std::nullopt;
        TurnTransitionRequest request;
        // Built from the run id alone, so a repeated call carries the same receipt: run-1 gives
        // running-run-1.
        request.receipt_id = "running-" + authority.run_id;
        request.expected_revision = record.revision;
        // Fixed, not copied from the record as in the other writers: the move to running starts
        // from admitted, and for a record in another phase the request names a phase the record is
        // not in.
        request.expected_phase = TurnJournalPhase::admitted;
        request.next_phase = TurnJournalPhase::running;
        request.recovery_disposition = TurnRecoveryDisposition::resume_execution;
        return request;
      });
}

StrStatus record_turn_interrupted_by_exit(const TurnJournalAccess& access,
                                          const TurnJournalAuthority& authority) {
  return transition_found_record(
      access, authority, [&](const TurnJournalRecord& record) -> RecordDecision {
        if (record.phase == TurnJournalPhase::interrupted) return std::nullopt;
        // Only an unfinished turn can be interrupted. One that already has a durable end is
        // refused, so its outcome is not overwritten by the exit.
        if (record.phase != TurnJournalPhase::admitted &&
            record.phase != TurnJournalPhase::running) {
          return support::fail("turn_journal_transition_invalid");
        }
        TurnTransitionRequest request;
        request.receipt_id = "interrupted-" + authority.run_id;
        request.expected_revision = record.revision;
        request.expected_phase = record.phase;
        request.next_phase = TurnJournalPhase::interrupted;
        request.recovery_disposition = TurnRecoveryDisposition::interrupted;
        return request;
      });
}

StrStatus record_turn_cancellation_intent(const TurnJournalAccess& access,
                                          const TurnJournalAuthority& authority) {
  return transition_found_record(
      access, authority, [&](const TurnJournalRecord& record) -> RecordDecision {
        // Tested before the phase, so asking again succeeds even when the turn has meanwhile left
        // running, as long as the request stands in the record. A first request that comes that
        // late is stale.
        if (record.cancellation_intent == TurnCancellationIntent::requested) return std::nullopt;
        if (record.phase != TurnJournalPhase::admitted &&
            record.phase != TurnJournalPhase::running) {
          return support::fail("turn_journal_cancellation_stale");
        }
        TurnTransitionRequest request;
        request.receipt_id = "cancellation-" + authority.run_id;
        request.expected_revision = record.revision;
        request.expected_phase = record.phase;
        // The phase stays as it is: the intent is only noted, and the turn ends later through
        // another transition.
        request.next_phase = record.phase;
        request.cancellation_intent = TurnCancellationIntent::requested;
        request.recovery_disposition = TurnRecoveryDisposition::resume_execution;
        return request;
      });
}

StrStatus require_running_turn_record(const TurnJournalAccess& access, std::string_view journey_id,
                                      const TurnJournalAuthority& authority) {
  // journey_id chooses the stripe and the journal, while authority chooses the record in it. If
  // the two name different journeys, the search runs in the journal of journey_id.
  auto guard = lock_turn_journal_stripe(access.stripes, journey_id);
  if (!guard) return fail_text(guard.error());
  auto path = turn_journal_path(access.app_data_root, journey_id);
  if (!path) return fail_text(path.error());
  auto document = load_turn_journal(*path, access.clock);
  if (!document) return fail_text(document.error());
  const auto record = find_turn_journal_record(std::move(document->records), authority);
  if (!record) return std::unexpected(std::string("turn_journal_record_missing"));
  if (record->phase == TurnJournalPhase::running) return {};
  // A run may have finished before this question is asked. It still passes if it completed and its
  // evidence includes pi_execution; cancelled or failed ends are refused.
  if (record->phase == TurnJournalPhase::terminal_durable &&
      record->terminal_outcome == TurnTerminalOutcome::completed && record->terminal_evidence &&
      record->terminal_evidence->pi_execution) {
    return {};
  }
  return std::unexpected(std::string("turn_journal_agent_start_not_running"));
}

// Called line by line with the same slot. A matching line replaces what was there, so the last
// match wins, and other lines leave the slot as it is.
void capture_provider_failure_line(std::optional<TurnProviderFailureEvidence>& slot,
                                   std::string_view line) {
  const std::string_view trimmed = support::trim_white_space(line);
  if (trimmed.empty()) return;
  const std::string lower = support::to_ascii_lower(trimmed);
  // Comes before the marker search, because a warning may contain a marker too: "Warning: rate
  // limit near" is skipped, "Rate limit exceeded" is kept.
  if (lower.starts_with("warning")) return;
  static constexpr std::string_view kMarkers[] = {"error", "failed", "exceeded", "usage limit",
                                                  "rate limit"};
  bool matches = false;
  for (std::string_view marker : kMarkers) matches = matches || lower.contains(marker);
  if (!matches) return;
  const std::string_view kept = support::cut_at_bytes(trimmed, kProviderFailureMaxBytes);
  // The original spelling is stored, not the lower-case copy. The flag tells whether the cut
  // shortened the line; white space trimmed earlier does not count.
  slot = TurnProviderFailureEvidence{std::string(kept), kept.size() < trimmed.size()};
}

std::vector<TurnJournalRecord> list_open_turn_records(
    const std::vector<TurnJournalRecord>& records) {
  std::vector<TurnJournalRecord> open;
  for (const auto& record : records) {
    // Phase alone does not decide: a turn that is still running but has a cancellation request or
    // a recorded outcome is not listed. The result holds copies in journal order.
    const bool unfinished =
        record.phase == TurnJournalPhase::admitted || record.phase == TurnJournalPhase::running;
    if (unfinished && !record.terminal_outcome &&
        record.cancellation_intent != TurnCancellationIntent::requested) {
      open.push_back(record);
    }
  }
  return open;
}

}  // namespace tesselin::turn_journal

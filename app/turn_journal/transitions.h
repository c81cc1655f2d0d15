// The rules that move a turn journal record from phase to phase, and the checks of its values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/time.h"
#include "turn_journal/records.h"

namespace tesselin::turn_journal {

// 1 to `max_bytes` bytes, an ASCII letter or digit first, then letters, digits and
// "+ - . / : @ _" only.
bool is_turn_journal_id(std::string_view text, std::size_t max_bytes = 512);
// The same characters, 1 to 160 bytes.
bool is_turn_journal_receipt_id(std::string_view text);

// "turn_journal_authority_invalid" unless the schema version is "0.1.0", the generation
// lies in 1..1,000,000,000 and the eight ids follow the id rule.
support::Status validate_turn_journal_authority(const TurnJournalAuthority& authority);
bool validate_turn_terminal_evidence(const TurnTerminalEvidence& evidence);
// The record's evidence shows a Pi execution that started no earlier than the record was
// created, committed no earlier than it started, with a non-empty answer (whole, or cut
// to the record's bound).
bool is_pi_execution_complete(const TurnJournalRecord& record);
bool turn_journal_authority_eq(const TurnJournalAuthority& a, const TurnJournalAuthority& b);

// The order of a journal's records: admission time, then run id, each compared byte by
// byte. Sorting with it must be stable, so equal records keep their places.
std::strong_ordering turn_journal_record_order(const TurnJournalRecord& a,
                                               const TurnJournalRecord& b);

// The first record, in list order, whose authority equals the given one.
std::optional<TurnJournalRecord> find_turn_journal_record(std::vector<TurnJournalRecord> records,
                                                          const TurnJournalAuthority& authority);

// UTC, RFC 3339 with milliseconds and "Z".
std::string turn_journal_now(const support::Clock& clock = support::SystemClock::instance());
TurnRecoveryDisposition default_recovery_disposition(TurnJournalPhase phase);

// Receipt ids the application itself builds from a run id.
std::string terminal_receipt_id(std::string_view run_id, TurnTerminalOutcome outcome);
std::string inactive_interruption_receipt_id(std::string_view run_id);

// For admission: a run id from which some receipt id or Pi command id could not be
// formed is "turn_journal_run_id_unusable", so such a run is refused up front instead of
// failing midway. Letters, digits, "-", ".", ":" and "_" only, at most 136 bytes.
support::Status check_run_id_usable(std::string_view run_id);

// The checks on the request alone; answers the receipt an applied transition stores.
support::Result<TurnTransitionReceipt> check_turn_transition_request(
    const TurnJournalAuthority& authority, const TurnTransitionRequest& request, bool interruption);

struct TurnTransitionResult {
  std::size_t index = 0;  // of the record in the list
  bool changed = false;   // false: a replay of the last receipt, nothing to persist
};

// Applies one transition to the journal's records in memory; the caller persists them
// when `changed`. On failure the records are untouched. `now` stamps "updatedAt".
support::Result<TurnTransitionResult> apply_turn_transition_to_records(
    std::vector<TurnJournalRecord>& records, const TurnJournalAuthority& authority,
    const TurnTransitionRequest& request, bool interruption, std::string_view now);

// Interrupts a turn left behind by an inactive generation, when that is safe.
support::Result<TurnTransitionResult> interrupt_inactive_turn_in_records(
    std::vector<TurnJournalRecord>& records, const TurnJournalAuthority& authority,
    const TurnTransitionRequest& request, std::uint64_t active_generation, bool occupied,
    std::string_view now);

// For a terminal outcome recorded a second time: true when the record already holds this
// outcome with evidence that agrees (the same execution entries, or the new evidence claims
// none: nothing to do), false when the terminal transition should be applied,
// "turn_journal_terminal_conflict" when another outcome, or evidence naming other execution
// entries, is recorded.
support::Result<bool> terminal_outcome_already_recorded(const TurnJournalRecord& record,
                                                        TurnTerminalOutcome outcome,
                                                        const TurnTerminalEvidence& evidence);

}  // namespace tesselin::turn_journal

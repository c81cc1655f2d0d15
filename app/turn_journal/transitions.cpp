/*
 * Decides whether a turn's journal record may move to another phase, and makes the move in a list
 * held in memory. A request is first judged alone (authority, receipt id, edge, evidence), which
 * also yields the receipt to store; apply_turn_transition_to_records then holds it against the
 * stored record and writes only after the last check. Interrupting an inactive turn adds its own
 * guards in front and passes the interruption flag, which opens one extra edge. Nothing is kept
 * between calls: records and time text come from the caller, who also has to persist a change.
 */
#include "turn_journal/transitions.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "support/unicode.h"

namespace tesselin::turn_journal {

namespace {

using support::fail;
using support::Result;
using support::Status;
using Phase = TurnJournalPhase;

constexpr std::size_t kMaxIdBytes = 512;
// Tighter than the 512 bytes of other ids. Receipt ids are built as a prefix plus the run id, so
// this bound is what limits the length of a run id in check_run_id_usable().
constexpr std::size_t kMaxReceiptIdBytes = 160;
constexpr std::uint64_t kMaxGeneration = 1'000'000'000;
// Bounds stdout and stderr together, not each on its own.
constexpr std::size_t kMaxOutputBytes = 131'072;
constexpr std::size_t kMaxCapturedAtBytes = 64;
constexpr std::size_t kMaxProviderMessageBytes = 2'048;
constexpr std::uint64_t kMaxEntryCount = 1'000'000;
constexpr std::size_t kMaxAssistantTextBytes = 65'536;
constexpr std::size_t kMaxPiCommandIdBytes = 256;

// Plain range tests do not depend on the locale and are defined for negative char values, which
// std::isalnum is not.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes of non-ASCII UTF-8 text reach the default branch and fail there, so "é" cannot be part of
// an id.
bool is_id_char(char c) {
  switch (c) {
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '_':
      return true;
    default:
      return is_ascii_alnum(c);
  }
}

// Pi's RPC ids are narrower than the journal's ids.
bool is_pi_command_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxPiCommandIdBytes) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Text made of white space alone, such as " \t", counts as blank just like an empty one.
bool not_blank(std::string_view text) { return !support::trim_white_space(text).empty(); }

// A cancellation intent does not make a request less plain, so it can ride along on an ordinary
// move such as admitted to running.
bool is_plain(const TurnTransitionRequest& request) {
  return !request.terminal_outcome && !request.terminal_evidence;
}

bool cancellation_requested(const TurnTransitionRequest& request) {
  return request.cancellation_intent == TurnCancellationIntent::requested;
}

// Looks at the request only; whether the record really is in expected_phase is checked later
// against the list. `interruption` matters for a single edge, projected to interrupted.
bool is_allowed_edge(const TurnTransitionRequest& request, bool interruption) {
  const Phase from = request.expected_phase;
  const Phase to = request.next_phase;
  const bool plain = is_plain(request);
  // Staying in a phase is allowed for one purpose, recording a cancellation request before the
  // turn has ended. Without the intent the move would raise the revision and change nothing else
  // of substance.
  if (from == to) {
    return (from == Phase::admitted || from == Phase::running) && plain &&
           cancellation_requested(request);
  }
  switch (to) {
    case Phase::running:
      return from == Phase::admitted && plain;
    case Phase::terminal_durable: {
      if (from != Phase::admitted && from != Phase::running) return false;
      // Outcome and evidence come as a pair: the evidence is dereferenced right below, and a
      // record with one but not the other could not be projected on a sound basis.
      if (!request.terminal_outcome || !request.terminal_evidence) return false;
      if (!validate_turn_terminal_evidence(*request.terminal_evidence)) return false;
      // Only a completed turn has to show a Pi execution; a cancelled one or a failed spawn may
      // have none.
      return *request.terminal_outcome != TurnTerminalOutcome::completed ||
             request.terminal_evidence->pi_execution.has_value();
    }
    case Phase::projected:
      return from == Phase::terminal_durable && plain;
    case Phase::outbox_enqueued:
      return (from == Phase::terminal_durable || from == Phase::projected) && plain;
    case Phase::settled:
      return from == Phase::outbox_enqueued && plain;
    case Phase::interrupted:
      // A projected turn normally goes on to the outbox. Turning it to interrupted needs the flag
      // set by interrupt_inactive_turn_in_records(), and the request may not touch the
      // cancellation intent, not even with `none`.
      if (from == Phase::projected) {
        return interruption && plain && !request.cancellation_intent;
      }
      return (from == Phase::admitted || from == Phase::running ||
              from == Phase::terminal_durable) &&
             plain;
    // Admission creates a record, so no other phase leads back here; admitted to admitted was
    // answered above.
    case Phase::admitted:
      return false;
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new phase is left out of the switch.
  return false;
}

// Answers records.size() when nothing matches, so the caller must compare before indexing.
std::size_t find_by_run_id(const std::vector<TurnJournalRecord>& records, std::string_view run_id) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].authority.run_id == run_id) return i;
  }
  return records.size();
}

}  // namespace

bool is_turn_journal_id(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  // The emptiness test above has to come first, because front() on an empty view is undefined.
  if (!is_ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

bool is_turn_journal_receipt_id(std::string_view text) {
  return is_turn_journal_id(text, kMaxReceiptIdBytes);
}

// Stops at the first fault and names its key as the error context. The order is schema version,
// generation, then the ids as listed, so two faults in one authority report the earlier one.
Status validate_turn_journal_authority(const TurnJournalAuthority& a) {
  if (a.schema_version != kTurnJournalSchemaVersion) {
    return fail("turn_journal_authority_invalid", "schemaVersion");
  }
  if (a.generation < 1 || a.generation > kMaxGeneration) {
    return fail("turn_journal_authority_invalid", "generation");
  }
  // Holds pointers into `a` rather than copies; they are good for this call and must not outlive
  // it.
  const std::array<std::pair<std::string_view, const std::string*>, 8> ids = {{
      {"journeyId", &a.journey_id},
      {"runId", &a.run_id},
      {"turnId", &a.turn_id},
      {"threadId", &a.thread_id},
      {"piSessionId", &a.pi_session_id},
      {"ostrelConversationId", &a.ostrel_conversation_id},
      {"harnessUserMessageId", &a.harness_user_message_id},
      {"harnessAssistantMessageId", &a.harness_assistant_message_id},
  }};
  for (const auto& [key, id] : ids) {
    if (!is_turn_journal_id(*id, kMaxIdBytes)) {
      return fail("turn_journal_authority_invalid", std::string(key));
    }
  }
  return {};
}

bool validate_turn_terminal_evidence(const TurnTerminalEvidence& e) {
  // Since each size has to be within the bound, the sum cannot wrap in an accepted case. 100,000 +
  // 31,072 is exactly 131,072 and passes, while 100,000 + 40,000 fails although each part fits.
  if (e.stdout_text.size() > kMaxOutputBytes || e.stderr_text.size() > kMaxOutputBytes ||
      e.stdout_text.size() + e.stderr_text.size() > kMaxOutputBytes) {
    return false;
  }
  if (!not_blank(e.captured_at) || e.captured_at.size() > kMaxCapturedAtBytes) return false;
  // A provider failure may be absent, but one that is present has to say something: its message is
  // 1 to 2,048 bytes and not blank.
  if (e.provider_failure && (!not_blank(e.provider_failure->message) ||
                             e.provider_failure->message.size() > kMaxProviderMessageBytes)) {
    return false;
  }
  if (e.pi_execution) {
    const TurnPiExecutionEvidence& p = *e.pi_execution;
    if (!is_turn_journal_id(p.user_entry_id) || !is_turn_journal_id(p.assistant_entry_id) ||
        !is_turn_journal_id(p.leaf_entry_id)) {
      return false;
    }
    if (p.entry_count < 1 || p.entry_count > kMaxEntryCount) return false;
    // An empty answer passes here, as does a time that does not parse. Those are questions of
    // completeness, which matter for a completed outcome and are asked by
    // is_pi_execution_complete().
    if (p.assistant_text.size() > kMaxAssistantTextBytes) return false;
    if (p.started_at.empty() || p.committed_at.empty()) return false;
  }
  return true;
}

bool is_pi_execution_complete(const TurnJournalRecord& record) {
  if (!record.terminal_evidence || !record.terminal_evidence->pi_execution) return false;
  const TurnPiExecutionEvidence& p = *record.terminal_evidence->pi_execution;
  // Times are compared as instants, not as text, so an execution stamped 04:04:05+01:00 counts as
  // starting at 03:04:05Z. A time that does not parse makes the execution incomplete rather than
  // raising an error.
  const auto created = support::parse_rfc3339(record.created_at);
  const auto started = support::parse_rfc3339(p.started_at);
  const auto committed = support::parse_rfc3339(p.committed_at);
  if (!created || !started || !committed) return false;
  // An answer longer than the record keeps is cut on its way here (the flag says so); the
  // turn is no less finished for it, and the session still holds the whole answer.
  return *created <= *started && *started <= *committed && !p.assistant_text.empty();
}

bool turn_journal_authority_eq(const TurnJournalAuthority& a, const TurnJournalAuthority& b) {
  return a == b;
}

std::strong_ordering turn_journal_record_order(const TurnJournalRecord& a,
                                               const TurnJournalRecord& b) {
  // std::string compares as unsigned bytes, the shorter of two texts first when one is
  // the other's prefix.
  if (auto by_time = a.created_at.compare(b.created_at); by_time != 0) return by_time <=> 0;
  // Reached only when both times are the same text. The times are compared as text too, so the
  // order follows real time as long as the stamps share one format and zone.
  return a.authority.run_id.compare(b.authority.run_id) <=> 0;
}

// The list is taken by value so that the match can be moved out of it; a caller passing an lvalue
// pays for a copy and keeps its own list unchanged.
std::optional<TurnJournalRecord> find_turn_journal_record(std::vector<TurnJournalRecord> records,
                                                          const TurnJournalAuthority& authority) {
  for (auto& record : records) {
    if (turn_journal_authority_eq(record.authority, authority)) return std::move(record);
  }
  return std::nullopt;
}

std::string turn_journal_now(const support::Clock& clock) {
  return support::format_rfc3339_millis(clock.now());
}

// Names the work still ahead after reaching a phase: a turn in terminal_durable still has to be
// projected, a projected one still has to reach the outbox. A request may override the answer.
TurnRecoveryDisposition default_recovery_disposition(TurnJournalPhase phase) {
  switch (phase) {
    case Phase::admitted:
    case Phase::running:
      return TurnRecoveryDisposition::resume_execution;
    case Phase::terminal_durable:
      return TurnRecoveryDisposition::resume_projection;
    case Phase::projected:
      return TurnRecoveryDisposition::resume_outbox;
    case Phase::outbox_enqueued:
    case Phase::settled:
      return TurnRecoveryDisposition::complete;
    case Phase::interrupted:
      return TurnRecoveryDisposition::interrupted;
  }
  return TurnRecoveryDisposition::interrupted;
}

// Lower-cases the finished id, run id included: "Run-A" with spawn_failed gives
// "terminal-run-a-spawnfailed". inactive_interruption_receipt_id() keeps the case as given.
std::string terminal_receipt_id(std::string_view run_id, TurnTerminalOutcome outcome) {
  return support::to_ascii_lower("terminal-" + std::string(run_id) + "-" +
                                 std::string(display_name(outcome)));
}

std::string inactive_interruption_receipt_id(std::string_view run_id) {
  return "inactive-interrupted-" + std::string(run_id);
}

// Builds the derived ids and runs the real id checks on them instead of repeating a length limit.
// A new kind of receipt built from the run id has to be added to the list below, or admission
// could accept a run that later cannot store it.
Status check_run_id_usable(std::string_view run_id) {
  static constexpr std::string_view kUnusable = "turn_journal_run_id_unusable";
  static constexpr std::string_view kRule =
      "a run id is 1 to 136 bytes of ASCII letters, digits, '-', '.', ':' and '_', beginning "
      "with a letter or digit";
  const std::string run(run_id);
  // Both tests are needed. "prompt-" in front would hide an empty run id or a leading '-', which
  // the first test catches; the second refuses '+', '/' and '@', which the journal's own ids
  // allow.
  if (!is_turn_journal_id(run_id) || !is_pi_command_id("prompt-" + run)) {
    return fail(std::string(kUnusable), std::string(kRule));
  }
  // Every receipt id some writer of the journal builds from the run id.
  std::vector<std::string> receipts = {
      "running-" + run,
      "cancellation-" + run,
      inactive_interruption_receipt_id(run_id),
      "delivery-materialized-" + run,
      "pi-recovery-interrupted-" + run,
      "pi-delivery-recovery-" + run,
  };
  for (TurnTerminalOutcome outcome :
       {TurnTerminalOutcome::completed, TurnTerminalOutcome::cancelled,
        TurnTerminalOutcome::spawn_failed, TurnTerminalOutcome::process_died,
        TurnTerminalOutcome::provider_failed}) {
    receipts.push_back(terminal_receipt_id(run_id, outcome));
  }
  for (Phase phase : {Phase::outbox_enqueued, Phase::settled, Phase::interrupted}) {
    receipts.push_back(std::string(to_json_name(phase)) + "-" + run);
  }
  // What the prefixes add is length: "pi-recovery-interrupted-" has 24 bytes, so a run id of 136
  // just reaches 160 and one of 137 is refused.
  for (const std::string& receipt : receipts) {
    if (!is_turn_journal_receipt_id(receipt)) {
      return fail(std::string(kUnusable), std::string(kRule));
    }
  }
  return {};
}

Result<TurnTransitionReceipt> check_turn_transition_request(const TurnJournalAuthority& authority,
                                                            const TurnTransitionRequest& request,
                                                            bool interruption) {
  if (Status s = validate_turn_journal_authority(authority); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (!is_turn_journal_receipt_id(request.receipt_id)) {
    return fail("turn_journal_transition_invalid", "receiptId");
  }
  if (!is_allowed_edge(request, interruption)) {
    return fail("turn_journal_transition_invalid",
                std::string(to_json_name(request.expected_phase)) + " -> " +
                    std::string(to_json_name(request.next_phase)));
  }
  // The expected revision and the requested recovery disposition are not copied in, so a repeated
  // request that differs only in those still counts as a replay.
  TurnTransitionReceipt receipt;
  receipt.receipt_id = request.receipt_id;
  receipt.expected_phase = request.expected_phase;
  receipt.next_phase = request.next_phase;
  receipt.terminal_outcome = request.terminal_outcome;
  receipt.cancellation_intent = request.cancellation_intent;
  // The digest leaves out the stdout and stderr texts, so a replay with other output still matches
  // the stored receipt.
  if (request.terminal_evidence) {
    receipt.terminal_evidence_digest = turn_terminal_evidence_digest(*request.terminal_evidence);
  }
  return receipt;
}

// The order of the checks is part of the behaviour. A replay has to be recognised before the
// revision is compared, because the first application already raised it, and the steps that change
// the record come after the last refusal.
Result<TurnTransitionResult> apply_turn_transition_to_records(
    std::vector<TurnJournalRecord>& records, const TurnJournalAuthority& authority,
    const TurnTransitionRequest& request, bool interruption, std::string_view now) {
  auto receipt = check_turn_transition_request(authority, request, interruption);
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  // Found by run id first and then compared as a whole, so a known run with, say, another turn id
  // is reported as a conflict and not as missing.
  const std::size_t index = find_by_run_id(records, authority.run_id);
  if (index == records.size()) return fail("turn_journal_record_missing", authority.run_id);
  const TurnJournalRecord& current = records[index];
  if (!turn_journal_authority_eq(current.authority, authority)) {
    return fail("turn_journal_authority_conflict", authority.run_id);
  }
  // Only the latest receipt is remembered. Repeating an older one falls through to the stale
  // check, and the same id with different content is a conflict, never a second change.
  if (current.last_receipt && current.last_receipt->receipt_id == request.receipt_id) {
    if (*current.last_receipt == *receipt) return TurnTransitionResult{index, false};
    return fail("turn_journal_receipt_conflict", request.receipt_id);
  }
  // The caller must have seen the record as it is now. If two callers both read revision 3 and one
  // moves it to 4, the other is refused here instead of overwriting that move.
  if (current.revision != request.expected_revision || current.phase != request.expected_phase) {
    return fail("turn_journal_transition_stale", "record at revision " +
                                                     std::to_string(current.revision) + ", phase " +
                                                     std::string(to_json_name(current.phase)));
  }
  // Keeps a finished answer from being marked interrupted. The inactive path asks the same
  // question, but this also holds for a caller that passes `interruption` to this function
  // directly.
  if (request.expected_phase == Phase::projected && request.next_phase == Phase::interrupted &&
      current.terminal_outcome == TurnTerminalOutcome::completed &&
      is_pi_execution_complete(current)) {
    return fail("turn_journal_transition_invalid", "the turn's Pi execution is complete");
  }
  if (request.next_phase == Phase::terminal_durable &&
      request.terminal_outcome == TurnTerminalOutcome::completed) {
    // The request alone could not be judged for this, because the start has to be no earlier than
    // the record's created_at. A copy joins that time to the new evidence and leaves the stored
    // record alone.
    TurnJournalRecord candidate = current;
    candidate.terminal_evidence = request.terminal_evidence;
    if (!is_pi_execution_complete(candidate)) {
      return fail("turn_journal_transition_invalid", "the Pi execution is not complete");
    }
  }
  // An outcome already stored may be repeated but not replaced, and the same goes for the evidence
  // below, compared in full with its output texts.
  if (request.terminal_outcome && current.terminal_outcome &&
      *current.terminal_outcome != *request.terminal_outcome) {
    return fail("turn_journal_terminal_conflict", "terminalOutcome");
  }
  if (request.terminal_evidence && current.terminal_evidence &&
      *current.terminal_evidence != *request.terminal_evidence) {
    return fail("turn_journal_terminal_conflict", "terminalEvidence");
  }
  // An explicit `none` would withdraw a cancellation, which is refused. A request that leaves the
  // intent out passes, and the stored one stays.
  if (request.cancellation_intent == TurnCancellationIntent::none &&
      current.cancellation_intent == TurnCancellationIntent::requested) {
    return fail("turn_journal_cancellation_conflict", request.receipt_id);
  }

  // The next revision must be one a later load accepts: past the top it would wrap to 0,
  // which the load refuses, and the whole Journey's journal would be lost to it.
  if (current.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail("turn_journal_transition_invalid", "the revision is at its limit");
  }

  // All edits go to a copy that replaces the stored record in one move at the end, so there is no
  // half-changed record in the list. `current` refers into the list and would show the new values
  // after that move.
  TurnJournalRecord next = current;
  if (request.terminal_outcome) next.terminal_outcome = request.terminal_outcome;
  if (request.terminal_evidence) next.terminal_evidence = request.terminal_evidence;
  if (request.cancellation_intent) next.cancellation_intent = *request.cancellation_intent;
  next.phase = request.next_phase;
  // A disposition given in the request wins; otherwise it follows from the phase being entered.
  next.recovery_disposition =
      request.recovery_disposition.value_or(default_recovery_disposition(request.next_phase));
  next.revision += 1;
  next.updated_at = std::string(now);
  next.last_receipt = std::move(*receipt);
  records[index] = std::move(next);
  return TurnTransitionResult{index, true};
}

// Guards for a turn whose owner is gone, followed by the ordinary transition. Refusals come in a
// fixed order: missing record, stale revision, busy Journey, newer generation, phase.
Result<TurnTransitionResult> interrupt_inactive_turn_in_records(
    std::vector<TurnJournalRecord>& records, const TurnJournalAuthority& authority,
    const TurnTransitionRequest& request, std::uint64_t active_generation, bool occupied,
    std::string_view now) {
  std::size_t index = 0;
  // Matches the whole authority, so a known run with one differing id is reported as missing here,
  // where the ordinary transition would call it a conflict.
  while (index < records.size() &&
         !turn_journal_authority_eq(records[index].authority, authority)) {
    ++index;
  }
  if (index == records.size()) return fail("turn_journal_record_missing", authority.run_id);
  const TurnJournalRecord& record = records[index];
  // Comes before any replay check, so sending a successful interruption again is answered as
  // stale: the first one already raised the revision.
  if (record.revision != request.expected_revision) {
    return fail("turn_journal_inactive_revision_stale", authority.run_id);
  }
  bool interruptible = false;
  switch (record.phase) {
    case Phase::admitted:
    case Phase::running:
    case Phase::terminal_durable:
      interruptible = true;
      break;
    case Phase::projected:
      // A projected turn can still be interrupted unless it completed with a full Pi execution;
      // then the answer exists and only its delivery remains.
      interruptible = record.terminal_outcome != TurnTerminalOutcome::completed ||
                      !is_pi_execution_complete(record);
      break;
    case Phase::outbox_enqueued:
    case Phase::settled:
    case Phase::interrupted:
      interruptible = false;
      break;
  }
  if (occupied) return fail("turn_journal_inactive_interruption_unsafe", "the Journey is busy");
  // The same generation passes: a turn of generation 2 can be interrupted while 2 or 3 is active,
  // but not while 1 is.
  if (record.authority.generation > active_generation) {
    return fail("turn_journal_inactive_interruption_unsafe", "the turn's generation is active");
  }
  if (!interruptible) {
    return fail("turn_journal_inactive_interruption_unsafe",
                std::string("phase ") + std::string(to_json_name(record.phase)));
  }
  // `true` opens the edge from projected to interrupted. The revision and phase are compared again
  // inside, along with the receipt and edge rules not covered above.
  return apply_turn_transition_to_records(records, authority, request, true, now);
}

Result<bool> terminal_outcome_already_recorded(const TurnJournalRecord& record,
                                               TurnTerminalOutcome outcome,
                                               const TurnTerminalEvidence& evidence) {
  // No outcome yet, so the caller should go on and apply the terminal transition.
  if (!record.terminal_outcome) return false;
  // A repeat is accepted only while the record waits in terminal_durable. Once it has been
  // projected, even the same outcome is a conflict.
  if (record.phase != Phase::terminal_durable || *record.terminal_outcome != outcome) {
    return fail("turn_journal_terminal_conflict", "terminalOutcome");
  }
  // The same outcome again is a repeat when its evidence tells the same story of the turn:
  // a settled turn is recorded as soon as its answer is in the session, and its final
  // record (captured later, perhaps with a later leaf) confirms it. Only evidence naming
  // other execution entries contradicts it.
  const auto& stored =
      record.terminal_evidence ? record.terminal_evidence->pi_execution : std::nullopt;
  const auto& given = evidence.pi_execution;
  // Evidence without an execution cannot contradict anything and passes. Evidence with one needs a
  // stored execution with the same user and assistant entries; the leaf and the entry count are
  // left out because they may grow.
  if (given && (!stored || stored->user_entry_id != given->user_entry_id ||
                stored->assistant_entry_id != given->assistant_entry_id)) {
    return fail("turn_journal_terminal_conflict", "terminalEvidence");
  }
  return true;
}

}  // namespace tesselin::turn_journal

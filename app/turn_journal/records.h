// The turn journal's records, their JSON text (file and compact forms) and their readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::turn_journal {

inline constexpr std::string_view kTurnJournalSchemaVersion = "0.1.0";

enum class TurnJournalPhase {
  admitted,
  running,
  terminal_durable,
  projected,
  outbox_enqueued,
  settled,
  interrupted,
};

// provider_failed: Pi ended the turn on the model provider's error (a refused connection or
// key, a rate limit, a server error, a context too long) without an answer.
enum class TurnTerminalOutcome {
  completed,
  cancelled,
  spawn_failed,
  process_died,
  provider_failed
};

enum class TurnCancellationIntent { none, requested };

enum class TurnRecoveryDisposition {
  none,
  resume_execution,
  resume_projection,
  resume_outbox,
  complete,
  interrupted,
};

// The JSON spellings ("terminal_durable", "spawn_failed", ...).
std::string_view to_json_name(TurnJournalPhase phase);
std::string_view to_json_name(TurnTerminalOutcome outcome);
std::string_view to_json_name(TurnCancellationIntent intent);
std::string_view to_json_name(TurnRecoveryDisposition disposition);
// "Completed", "Cancelled", "SpawnFailed", "ProcessDied": what terminal receipt ids
// are built from.
std::string_view display_name(TurnTerminalOutcome outcome);

struct TurnJournalAuthority {
  std::string schema_version;
  std::string journey_id;
  std::string run_id;
  std::string turn_id;
  std::string thread_id;
  std::uint64_t generation = 0;
  std::string pi_session_id;
  std::string ostrel_conversation_id;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;
  bool operator==(const TurnJournalAuthority&) const = default;
};

struct TurnPiExecutionEvidence {
  std::string user_entry_id;
  std::string assistant_entry_id;
  std::string leaf_entry_id;
  std::uint64_t entry_count = 0;
  std::string assistant_text;
  bool assistant_text_truncated = false;
  std::string started_at;
  std::string committed_at;
  bool operator==(const TurnPiExecutionEvidence&) const = default;
};

struct TurnProviderFailureEvidence {
  std::string message;
  bool truncated = false;
  bool operator==(const TurnProviderFailureEvidence&) const = default;
};

// The four output fields are held and bounded in memory but never written, so
// evidence read back from the journal has them empty and false.
struct TurnTerminalEvidence {
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::string captured_at;
  std::optional<TurnPiExecutionEvidence> pi_execution;
  std::optional<TurnProviderFailureEvidence> provider_failure;
  bool operator==(const TurnTerminalEvidence&) const = default;
};

struct TurnTransitionReceipt {
  std::string receipt_id;
  TurnJournalPhase expected_phase = TurnJournalPhase::admitted;
  TurnJournalPhase next_phase = TurnJournalPhase::admitted;
  std::optional<TurnTerminalOutcome> terminal_outcome;
  std::optional<std::string> terminal_evidence_digest;
  std::optional<TurnCancellationIntent> cancellation_intent;
  bool operator==(const TurnTransitionReceipt&) const = default;
};

struct TurnJournalRecord {
  std::string schema_version;
  TurnJournalAuthority authority;
  TurnJournalPhase phase = TurnJournalPhase::admitted;
  std::optional<TurnTerminalOutcome> terminal_outcome;
  std::optional<TurnTerminalEvidence> terminal_evidence;
  TurnCancellationIntent cancellation_intent = TurnCancellationIntent::none;
  TurnRecoveryDisposition recovery_disposition = TurnRecoveryDisposition::resume_execution;
  std::uint64_t revision = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<TurnTransitionReceipt> last_receipt;
  bool operator==(const TurnJournalRecord&) const = default;
};

struct TurnJournalDocument {
  std::string schema_version;
  std::vector<TurnJournalRecord> records;
  std::string saved_at;
  bool operator==(const TurnJournalDocument&) const = default;
};

// Read only: callers send it, the journal never writes it.
struct TurnTransitionRequest {
  std::uint64_t expected_revision = 0;
  TurnJournalPhase expected_phase = TurnJournalPhase::admitted;
  TurnJournalPhase next_phase = TurnJournalPhase::admitted;
  std::string receipt_id;
  std::optional<TurnTerminalOutcome> terminal_outcome;
  std::optional<TurnTerminalEvidence> terminal_evidence;
  std::optional<TurnCancellationIntent> cancellation_intent;
  std::optional<TurnRecoveryDisposition> recovery_disposition;
  bool operator==(const TurnTransitionRequest&) const = default;
};

// The journal file's bytes: two-space indented, one member per line, no final newline.
std::string serialize_turn_journal_document(const TurnJournalDocument& document);

// Compact forms (no white space), appended to `out`. A whole document in a command
// result is the compact object of its three keys.
void write_turn_journal_record_compact(const TurnJournalRecord& record, std::string& out);
void write_turn_terminal_evidence_compact(const TurnTerminalEvidence& evidence, std::string& out);
void write_turn_journal_authority(const TurnJournalAuthority& authority, std::string& out);
std::string write_turn_journal_document_compact(const TurnJournalDocument& document);

// The same forms as JSON values, members in the file's order, for a command's answer.
nlohmann::ordered_json turn_journal_record_json(const TurnJournalRecord& record);
nlohmann::ordered_json turn_journal_authority_json(const TurnJournalAuthority& authority);
nlohmann::ordered_json turn_journal_document_json(const TurnJournalDocument& document);

// SHA-256 of the compact evidence as 64 lowercase hex digits; the output texts and their
// flags take no part.
std::string turn_terminal_evidence_digest(const TurnTerminalEvidence& evidence);

// Readers. Each refuses keys its type does not define, a required key that is missing,
// null or of another type, enumerated values spelled otherwise, and integers that are not
// whole, non-negative 64-bit numbers. Each record is also taken as an array of its values
// in declared order, and an enumerated value as {"name": null}. Errors are those of
// support/json_fields.h (context: the path of the value); a value that is neither object
// nor array names the record it should have been, such as "struct TurnTransitionRequest".
//
// The file reader also refuses a key given twice (it parses the text itself) and anything
// but white space around the document. Contents (bounds, schema versions) are the store's.
support::Result<TurnJournalDocument> parse_turn_journal_document(std::string_view bytes);
support::Result<TurnTransitionRequest> read_turn_transition_request(const nlohmann::json& value);
support::Result<TurnJournalAuthority> read_turn_journal_authority(const nlohmann::json& value);
support::Result<TurnTerminalEvidence> read_turn_terminal_evidence(const nlohmann::json& value);
support::Result<TurnJournalRecord> read_turn_journal_record(const nlohmann::json& value);

}  // namespace tesselin::turn_journal

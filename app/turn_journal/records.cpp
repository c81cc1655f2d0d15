/*
 * Converts turn journal values to JSON and back. The writers build ordered trees that the public
 * functions return as they are or print pretty or compact; the evidence digest is taken over the
 * compact print. The readers first bring a value into object form, then read its fields by name,
 * refuse unknown keys and pass the first error up instead of a half-filled value. Both directions
 * share the enum name tables, and the key tables give array values their names, so the order
 * within these tables is part of the format.
 */
#include "turn_journal/records.h"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/digest.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::turn_journal {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using support::fail;
using support::optional;
using support::required;
using support::Result;
using support::Status;
using support::UnknownKeys;

// Position is meaning in these tables: name_of indexes them with the enum's numeric value, and the
// readers cast the found index back to the enum. Their order must therefore follow the enum's
// declaration, and a new enumerator needs its name at the same place.
constexpr std::array<std::string_view, 7> kPhaseNames = {
    "admitted",        "running", "terminal_durable", "projected",
    "outbox_enqueued", "settled", "interrupted"};
constexpr std::array<std::string_view, 5> kOutcomeNames = {"completed", "cancelled", "spawn_failed",
                                                           "process_died", "provider_failed"};
// Indexed by the same enum as kOutcomeNames, so the two must stay in step: index 2 is
// "spawn_failed" there and "SpawnFailed" here.
constexpr std::array<std::string_view, 5> kOutcomeDisplayNames = {
    "Completed", "Cancelled", "SpawnFailed", "ProcessDied", "ProviderFailed"};
constexpr std::array<std::string_view, 2> kIntentNames = {"none", "requested"};
constexpr std::array<std::string_view, 6> kDispositionNames = {
    "none", "resume_execution", "resume_projection", "resume_outbox", "complete", "interrupted"};

template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  // at() throws for a value that has no name instead of reading past the table.
  return names.at(static_cast<std::size_t>(value));
}

// ---- writing ----

ordered_json authority_json(const TurnJournalAuthority& a) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order in
  // the output.
  ordered_json j = ordered_json::object();
  j["schemaVersion"] = a.schema_version;
  j["journeyId"] = a.journey_id;
  j["runId"] = a.run_id;
  j["turnId"] = a.turn_id;
  j["threadId"] = a.thread_id;
  j["generation"] = a.generation;
  j["piSessionId"] = a.pi_session_id;
  j["ostrelConversationId"] = a.ostrel_conversation_id;
  j["harnessUserMessageId"] = a.harness_user_message_id;
  j["harnessAssistantMessageId"] = a.harness_assistant_message_id;
  return j;
}

// The four stdout and stderr fields that read_turn_terminal_evidence accepts are not written. They
// are gone after a read and a rewrite, and they have no part in the digest.
ordered_json evidence_json(const TurnTerminalEvidence& e) {
  ordered_json j = ordered_json::object();
  j["capturedAt"] = e.captured_at;
  if (e.pi_execution) {
    const TurnPiExecutionEvidence& p = *e.pi_execution;
    ordered_json pj = ordered_json::object();
    pj["userEntryId"] = p.user_entry_id;
    pj["assistantEntryId"] = p.assistant_entry_id;
    pj["leafEntryId"] = p.leaf_entry_id;
    pj["entryCount"] = p.entry_count;
    pj["assistantText"] = p.assistant_text;
    pj["assistantTextTruncated"] = p.assistant_text_truncated;
    pj["startedAt"] = p.started_at;
    pj["committedAt"] = p.committed_at;
    j["piExecution"] = std::move(pj);
  } else {
    // Missing execution evidence is written as an explicit null, while a missing provider failure
    // below leaves its key out altogether. The digest covers this text, so making the two alike
    // would change the digests of existing evidence.
    j["piExecution"] = nullptr;
  }
  if (e.provider_failure) {
    ordered_json fj = ordered_json::object();
    fj["message"] = e.provider_failure->message;
    fj["truncated"] = e.provider_failure->truncated;
    j["providerFailure"] = std::move(fj);
  }
  return j;
}

// Keeps the key in the output with null for an unset value; nullptr converts to JSON null.
template <class T, class F>
ordered_json optional_json(const std::optional<T>& value, F&& to_json) {
  if (!value) return nullptr;
  return to_json(*value);
}

ordered_json receipt_json(const TurnTransitionReceipt& r) {
  ordered_json j = ordered_json::object();
  j["receiptId"] = r.receipt_id;
  j["expectedPhase"] = to_json_name(r.expected_phase);
  j["nextPhase"] = to_json_name(r.next_phase);
  j["terminalOutcome"] = optional_json(
      r.terminal_outcome, [](TurnTerminalOutcome o) { return ordered_json(to_json_name(o)); });
  // The receipt carries the digest of the evidence; the evidence itself is in the record.
  j["terminalEvidenceDigest"] = optional_json(r.terminal_evidence_digest,
                                              [](const std::string& d) { return ordered_json(d); });
  // An unset intent becomes null, which is not the same as the intent named "none". The record's
  // own intent is not optional and always has a name.
  j["cancellationIntent"] = optional_json(r.cancellation_intent, [](TurnCancellationIntent i) {
    return ordered_json(to_json_name(i));
  });
  return j;
}

ordered_json record_json(const TurnJournalRecord& r) {
  ordered_json j = ordered_json::object();
  j["schemaVersion"] = r.schema_version;
  j["authority"] = authority_json(r.authority);
  j["phase"] = to_json_name(r.phase);
  j["terminalOutcome"] = optional_json(
      r.terminal_outcome, [](TurnTerminalOutcome o) { return ordered_json(to_json_name(o)); });
  // Goes through the same evidence_json as the digest, so the stored evidence and the hashed text
  // have the same keys in the same order.
  j["terminalEvidence"] = optional_json(r.terminal_evidence, evidence_json);
  j["cancellationIntent"] = to_json_name(r.cancellation_intent);
  j["recoveryDisposition"] = to_json_name(r.recovery_disposition);
  j["revision"] = r.revision;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["lastReceipt"] = optional_json(r.last_receipt, receipt_json);
  return j;
}

ordered_json document_json(const TurnJournalDocument& d) {
  ordered_json j = ordered_json::object();
  j["schemaVersion"] = d.schema_version;
  // Starting from an array makes a journal without records come out as [] and not as null.
  ordered_json records = ordered_json::array();
  for (const TurnJournalRecord& r : d.records) records.push_back(record_json(r));
  j["records"] = std::move(records);
  j["savedAt"] = d.saved_at;
  return j;
}

// ---- reading ----

// Takes a record's object form as it is, and its array form (values in declared order,
// at least `min_elements` of them) as the object it stands for.
Result<const json*> object_form(const json& value, std::span<const std::string_view> keys,
                                std::size_t min_elements, std::string_view record_name,
                                json& storage) {
  // The object form is not copied: the answer points into the caller's value. For the array form
  // it points into `storage`, so both have to outlive the returned pointer.
  if (value.is_object()) return &value;
  if (value.is_array()) {
    // The upper limit also keeps keys[i] in range. With eight keys that are all needed, seven or
    // nine values are refused; the evidence, with seven keys and a minimum of six, takes six or
    // seven.
    if (value.size() < min_elements || value.size() > keys.size()) {
      return fail("json_bad_value", "array of " + std::to_string(value.size()) + " values for " +
                                        std::string(record_name));
    }
    storage = json::object();
    // A value gets its name from its position alone. Keys beyond the end of a shorter array are
    // simply absent, and the field readers decide what that means.
    for (std::size_t i = 0; i < value.size(); ++i) storage[std::string(keys[i])] = value[i];
    return &storage;
  }
  return fail("json_wrong_type", std::string(record_name));
}

// Makes a reader that answers with the position of a name in the table. The closure keeps a
// reference to the table, so it may only be given tables that live as long as the reader, as the
// constants above do.
template <std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
  return [&names](const json& value) -> Result<std::size_t> {
    const json* name = &value;
    // The size is tested first because begin() of an empty object must not be dereferenced. The
    // member's value has to be null, so {"running": 1} is refused, as are two names at once.
    if (value.is_object()) {
      // {"running": null} stands for "running".
      if (value.size() != 1 || !value.begin().value().is_null()) return fail("json_bad_value");
      const std::string& key = value.begin().key();
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return i;
      }
      return fail("json_bad_value");
    }
    // A value of another kind, such as 3, is a wrong type; a string that is not in the table is a
    // bad value.
    if (!name->is_string()) return fail("json_wrong_type");
    const std::string& text = name->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return i;
    }
    return fail("json_bad_value");
  };
}

// The way back from name_of: "running" is found at index 1 and becomes the enumerator with the
// value 1. The cast needs no range check, as the index comes from the table.
template <class E, std::size_t N>
auto typed_enum_reader(const std::array<std::string_view, N>& names) {
  return [read = enum_reader(names)](const json& value) -> Result<E> {
    auto index = read(value);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  };
}

const auto read_phase = typed_enum_reader<TurnJournalPhase>(kPhaseNames);
const auto read_outcome = typed_enum_reader<TurnTerminalOutcome>(kOutcomeNames);
const auto read_intent = typed_enum_reader<TurnCancellationIntent>(kIntentNames);
const auto read_disposition = typed_enum_reader<TurnRecoveryDisposition>(kDispositionNames);

// A key that may be left out (taking the fallback) but, when given, must hold a value.
template <class T>
struct Defaulted {
  std::string_view key;
  // Refers to the field being filled, so a Defaulted must not outlive the record it belongs to.
  T& target;
  T fallback;
  Status apply(const json* value) const {
    // A null pointer means that the key was not there. A JSON null arrives as a real pointer and
    // is read like any other value, so it does not bring in the fallback.
    if (value == nullptr) {
      target = fallback;
      return {};
    }
    if (Status s = support::json_fields_detail::read_leaf(*value, target); !s) {
      return std::unexpected(support::json_fields_detail::under(key, std::move(s.error())));
    }
    return {};
  }
};
// T is deduced from both the target and the fallback, so their types must be the same. A text
// field therefore needs std::string() as its fallback; a plain "" would not compile.
template <class T>
Defaulted<T> defaulted(std::string_view key, T& target, T fallback) {
  return Defaulted<T>{key, target, std::move(fallback)};
}

// Arrays are matched to these tables by position, so a key put in the middle would shift all
// values after it in arrays already written. The names also have to equal those the readers ask
// for, since unknown keys are refused.
constexpr std::array<std::string_view, 10> kAuthorityKeys = {"schemaVersion",
                                                             "journeyId",
                                                             "runId",
                                                             "turnId",
                                                             "threadId",
                                                             "generation",
                                                             "piSessionId",
                                                             "ostrelConversationId",
                                                             "harnessUserMessageId",
                                                             "harnessAssistantMessageId"};
constexpr std::array<std::string_view, 8> kPiExecutionKeys = {
    "userEntryId",   "assistantEntryId",       "leafEntryId", "entryCount",
    "assistantText", "assistantTextTruncated", "startedAt",   "committedAt"};
constexpr std::array<std::string_view, 2> kProviderFailureKeys = {"message", "truncated"};
// "providerFailure" has to stay last: only values at the end of an array can be left out.
constexpr std::array<std::string_view, 7> kEvidenceKeys = {
    "stdout",     "stderr",      "stdoutTruncated", "stderrTruncated",
    "capturedAt", "piExecution", "providerFailure"};
constexpr std::array<std::string_view, 6> kReceiptKeys = {
    "receiptId",       "expectedPhase",          "nextPhase",
    "terminalOutcome", "terminalEvidenceDigest", "cancellationIntent"};
constexpr std::array<std::string_view, 11> kRecordKeys = {
    "schemaVersion",      "authority",           "phase",    "terminalOutcome", "terminalEvidence",
    "cancellationIntent", "recoveryDisposition", "revision", "createdAt",       "updatedAt",
    "lastReceipt"};
constexpr std::array<std::string_view, 3> kDocumentKeys = {"schemaVersion", "records", "savedAt"};
constexpr std::array<std::string_view, 8> kRequestKeys = {
    "expectedRevision", "expectedPhase",    "nextPhase",          "receiptId",
    "terminalOutcome",  "terminalEvidence", "cancellationIntent", "recoveryDisposition"};

Result<TurnPiExecutionEvidence> read_pi_execution(const json& value) {
  json storage;
  // An array must hold all eight values, including "assistantTextTruncated", which the object form
  // may leave out. There is no way to skip a position in the middle.
  auto object = object_form(value, kPiExecutionKeys, kPiExecutionKeys.size(),
                            "struct TurnPiExecutionEvidence", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnPiExecutionEvidence p;
  // The fields are filled in place as they are read, so after a failure `p` may be partly filled.
  // It is dropped then, and only the error is returned.
  if (Status s = support::read_record(
          **object, UnknownKeys::refuse, required("userEntryId", p.user_entry_id),
          required("assistantEntryId", p.assistant_entry_id),
          required("leafEntryId", p.leaf_entry_id), required("entryCount", p.entry_count),
          required("assistantText", p.assistant_text),
          defaulted("assistantTextTruncated", p.assistant_text_truncated, false),
          required("startedAt", p.started_at), required("committedAt", p.committed_at));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return p;
}

Result<TurnProviderFailureEvidence> read_provider_failure(const json& value) {
  json storage;
  auto object = object_form(value, kProviderFailureKeys, kProviderFailureKeys.size(),
                            "struct TurnProviderFailureEvidence", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnProviderFailureEvidence f;
  // Both fields are required here; unlike "assistantTextTruncated", a missing "truncated" does not
  // fall back to false.
  if (Status s = support::read_record(**object, UnknownKeys::refuse, required("message", f.message),
                                      required("truncated", f.truncated));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return f;
}

Result<TurnTransitionReceipt> read_receipt(const json& value) {
  json storage;
  auto object = object_form(value, kReceiptKeys, kReceiptKeys.size(),
                            "struct TurnTransitionReceipt", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnTransitionReceipt r;
  // Both phases go through the same reader, but whether one may follow the other is not looked at
  // here. The last three fields may be unset, as receipt_json writes them as null when they are.
  if (Status s =
          support::read_record(**object, UnknownKeys::refuse, required("receiptId", r.receipt_id),
                               required("expectedPhase", r.expected_phase, read_phase),
                               required("nextPhase", r.next_phase, read_phase),
                               optional("terminalOutcome", r.terminal_outcome, read_outcome),
                               optional("terminalEvidenceDigest", r.terminal_evidence_digest),
                               optional("cancellationIntent", r.cancellation_intent, read_intent));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return r;
}

Result<TurnJournalDocument> read_document(const json& value) {
  json storage;
  auto object = object_form(value, kDocumentKeys, kDocumentKeys.size(),
                            "struct TurnJournalDocument", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnJournalDocument d;
  // Only the shape is checked: the schema version is read as a number and not compared with a
  // known one. The records use the public record reader, so a record within a document follows the
  // same rules as one read alone.
  if (Status s = support::read_record(
          **object, UnknownKeys::refuse, required("schemaVersion", d.schema_version),
          required("records", d.records, support::array_of(read_turn_journal_record)),
          required("savedAt", d.saved_at));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return d;
}

}  // namespace

std::string_view to_json_name(TurnJournalPhase phase) { return name_of(phase, kPhaseNames); }
std::string_view to_json_name(TurnTerminalOutcome outcome) {
  return name_of(outcome, kOutcomeNames);
}
std::string_view to_json_name(TurnCancellationIntent intent) {
  return name_of(intent, kIntentNames);
}
std::string_view to_json_name(TurnRecoveryDisposition disposition) {
  return name_of(disposition, kDispositionNames);
}
// The name for showing; the JSON forms use to_json_name.
std::string_view display_name(TurnTerminalOutcome outcome) {
  return name_of(outcome, kOutcomeDisplayNames);
}

std::string serialize_turn_journal_document(const TurnJournalDocument& document) {
  return support::write_json_pretty(document_json(document));
}

// Appends to `out` and leaves what is already there, so the caller can build a larger text around
// it. The evidence and authority writers below do the same.
void write_turn_journal_record_compact(const TurnJournalRecord& record, std::string& out) {
  out += support::write_json_compact(record_json(record));
}

void write_turn_terminal_evidence_compact(const TurnTerminalEvidence& evidence, std::string& out) {
  out += support::write_json_compact(evidence_json(evidence));
}

void write_turn_journal_authority(const TurnJournalAuthority& authority, std::string& out) {
  out += support::write_json_compact(authority_json(authority));
}

std::string write_turn_journal_document_compact(const TurnJournalDocument& document) {
  return support::write_json_compact(document_json(document));
}

nlohmann::ordered_json turn_journal_record_json(const TurnJournalRecord& record) {
  return record_json(record);
}

nlohmann::ordered_json turn_journal_authority_json(const TurnJournalAuthority& authority) {
  return authority_json(authority);
}

nlohmann::ordered_json turn_journal_document_json(const TurnJournalDocument& document) {
  return document_json(document);
}

// The hash is taken over the exact compact text, so key order, the null for a missing execution
// and the left-out provider failure all count. Two pieces of evidence that differ only in their
// stdout or stderr fields get the same digest. Any change to evidence_json changes the results and
// parts them from digests already kept in receipts.
std::string turn_terminal_evidence_digest(const TurnTerminalEvidence& evidence) {
  std::string compact;
  write_turn_terminal_evidence_compact(evidence, compact);
  return support::sha256_hex(compact);
}

Result<TurnJournalAuthority> read_turn_journal_authority(const json& value) {
  json storage;
  auto object = object_form(value, kAuthorityKeys, kAuthorityKeys.size(),
                            "struct TurnJournalAuthority", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnJournalAuthority a;
  // None of the ten fields has a fallback, so an object with a missing one is refused just like an
  // array that is too short.
  if (Status s = support::read_record(
          **object, UnknownKeys::refuse, required("schemaVersion", a.schema_version),
          required("journeyId", a.journey_id), required("runId", a.run_id),
          required("turnId", a.turn_id), required("threadId", a.thread_id),
          required("generation", a.generation), required("piSessionId", a.pi_session_id),
          required("ostrelConversationId", a.ostrel_conversation_id),
          required("harnessUserMessageId", a.harness_user_message_id),
          required("harnessAssistantMessageId", a.harness_assistant_message_id));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return a;
}

Result<TurnTerminalEvidence> read_turn_terminal_evidence(const json& value) {
  json storage;
  // The array form may stop before "providerFailure".
  auto object = object_form(value, kEvidenceKeys, kEvidenceKeys.size() - 1,
                            "struct TurnTerminalEvidence", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnTerminalEvidence e;
  // The four output fields take empty text and false when missing, which is the usual case for
  // evidence written by evidence_json. An array of six values leaves "providerFailure" absent, and
  // as an optional field it then stays unset.
  if (Status s = support::read_record(
          **object, UnknownKeys::refuse, defaulted("stdout", e.stdout_text, std::string()),
          defaulted("stderr", e.stderr_text, std::string()),
          defaulted("stdoutTruncated", e.stdout_truncated, false),
          defaulted("stderrTruncated", e.stderr_truncated, false),
          required("capturedAt", e.captured_at),
          optional("piExecution", e.pi_execution, read_pi_execution),
          optional("providerFailure", e.provider_failure, read_provider_failure));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return e;
}

Result<TurnJournalRecord> read_turn_journal_record(const json& value) {
  json storage;
  auto object =
      object_form(value, kRecordKeys, kRecordKeys.size(), "struct TurnJournalRecord", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnJournalRecord r;
  // Each nested value picks its own form, so a record given as an array may hold its authority as
  // an object, and the other way round. The intent and the disposition are required here, while a
  // transition request may leave them out.
  if (Status s = support::read_record(
          **object, UnknownKeys::refuse, required("schemaVersion", r.schema_version),
          required("authority", r.authority, read_turn_journal_authority),
          required("phase", r.phase, read_phase),
          optional("terminalOutcome", r.terminal_outcome, read_outcome),
          optional("terminalEvidence", r.terminal_evidence, read_turn_terminal_evidence),
          required("cancellationIntent", r.cancellation_intent, read_intent),
          required("recoveryDisposition", r.recovery_disposition, read_disposition),
          required("revision", r.revision), required("createdAt", r.created_at),
          required("updatedAt", r.updated_at),
          optional("lastReceipt", r.last_receipt, read_receipt));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return r;
}

Result<TurnJournalDocument> parse_turn_journal_document(std::string_view bytes) {
  // Text that is not valid JSON fails here with the parser's own error, before any field is looked
  // at.
  auto value = support::parse_json_strict(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_document(*value);
}

Result<TurnTransitionRequest> read_turn_transition_request(const json& value) {
  json storage;
  auto object = object_form(value, kRequestKeys, kRequestKeys.size(),
                            "struct TurnTransitionRequest", storage);
  if (!object) return std::unexpected(std::move(object.error()));
  TurnTransitionRequest q;
  // The four optional fields stay unset when missing and get no default, so code that applies the
  // request can tell "no intent given" from the intent "none". Whether the phases and the evidence
  // fit together is not checked here.
  if (Status s = support::read_record(
          **object, UnknownKeys::refuse, required("expectedRevision", q.expected_revision),
          required("expectedPhase", q.expected_phase, read_phase),
          required("nextPhase", q.next_phase, read_phase), required("receiptId", q.receipt_id),
          optional("terminalOutcome", q.terminal_outcome, read_outcome),
          optional("terminalEvidence", q.terminal_evidence, read_turn_terminal_evidence),
          optional("cancellationIntent", q.cancellation_intent, read_intent),
          optional("recoveryDisposition", q.recovery_disposition, read_disposition));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return q;
}

}  // namespace tesselin::turn_journal

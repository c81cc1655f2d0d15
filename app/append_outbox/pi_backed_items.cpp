/*
 * Builds the outbox item of a finished Pi turn from its journal record and session file, and
 * answers it in place of the legacy item that was submitted. prepare_pi_backed_enqueue_item drives
 * the path: it finds the record under the Journey's stripe, opens the session file named by the
 * record's thread generation, builds the item from the paired entries, compares it with the
 * submitted one, and then checks the result against the same entries and its authority. The first
 * step that fails ends the run with its own code, so the order of the steps decides which error
 * the caller sees.
 */
#include "append_outbox/pi_backed_items.h"

#include <optional>
#include <utility>

#include "append_outbox/item_authority.h"
#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/pi_turn_evidence.h"
#include "conversations/conversation_thread_authority.h"
#include "ostrel_home/home_binding.h"
#include "transcripts/pi_session_file.h"
#include "turn_journal/run_journal.h"
#include "turn_journal/store.h"
#include "turn_journal/transitions.h"

namespace tesselin::append_outbox {

namespace fs = std::filesystem;
using nlohmann::json;
using turn_journal::TurnJournalPhase;
using turn_journal::TurnJournalRecord;

namespace {

// The codes are string views and the error type is an owning string, so the code is copied here.
std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

// Answers an index rather than the entry because pair_pi_turn_entries needs the order of the two
// positions. With a repeated id the first entry wins.
std::optional<std::size_t> position_of(const std::vector<transcripts::PiSessionEntry>& entries,
                                       std::string_view id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string journal_error_text(const support::Error& error) {
  return turn_journal::turn_journal_error_text(error);
}

// Both the outcome and the phase must fit. A record already at outbox_enqueued still passes, so a
// repeated enqueue of the same turn can build its item again.
bool is_deliverable_record(const TurnJournalRecord& record) {
  return record.terminal_outcome == turn_journal::TurnTerminalOutcome::completed &&
         (record.phase == TurnJournalPhase::terminal_durable ||
          record.phase == TurnJournalPhase::projected ||
          record.phase == TurnJournalPhase::outbox_enqueued);
}

support::Result<std::string, std::string> check_pi_delivery_authority(
    const OutboxContext& context, const TurnJournalRecord& record) {
  const turn_journal::TurnJournalAuthority& authority = record.authority;
  // Only whether the home resolves matters here; the resolved directory is not used. It shares its
  // code with a thread that does not resolve.
  if (!ostrel_home::resolve_home_data_dir(context.app_data_root)) {
    return refuse(kDeliveryAuthorityMissing);
  }
  auto thread = conversations::resolve_conversation_thread_authority(
      context.app_data_root, authority.journey_id, authority.thread_id);
  if (!thread) return refuse(kDeliveryAuthorityMissing);
  // Comes before the generation checks, so a thread on the wrong channel is refused for its
  // channel even when its generations are missing too.
  if (!context.check_channel(*thread)) return refuse(kDeliveryChannelMismatch);
  const json* generations = member(*thread, "generations");
  // A missing member, a value that is not an array and an empty array get the same answer as a
  // generation that is not listed.
  if (generations == nullptr || !generations->is_array() || generations->empty()) {
    return refuse(kDeliveryGenerationMissing);
  }
  const json* entry = conversations::find_generation_entry(authority.generation, *generations);
  if (entry == nullptr) return refuse(kDeliveryGenerationMissing);
  // The generation number alone is not enough: the entry must also name the record's session and
  // conversation. With both ids equal, a status other than "inactive" or "ready" is still a
  // mismatch.
  if (!string_is(*entry, "piSessionId", authority.pi_session_id) ||
      !string_is(*entry, "ostrelConversationId", authority.ostrel_conversation_id) ||
      !(string_is(*entry, "status", "inactive") || string_is(*entry, "status", "ready"))) {
    return refuse(kDeliveryAuthorityMismatch);
  }
  const std::string* file = string_member(*entry, "piSessionFile");
  if (file == nullptr) return refuse(kDeliverySessionMissing);
  // Whatever the reason this check gives, the answer is the one session code.
  if (!transcripts::check_reconciliation_pi_session(context.app_data_root, fs::path(*file),
                                                    authority.pi_session_id)) {
    return refuse(kDeliverySessionInvalid);
  }
  // The path is answered as the thread entry spells it, and the same spelling ends up in the
  // item's "piSessionFile".
  return *file;
}

support::Result<PiDeliverySession, std::string> open_pi_delivery_session(
    const OutboxContext& context, const TurnJournalRecord& record) {
  auto path = check_pi_delivery_authority(context, record);
  if (!path) return std::unexpected(std::move(path).error());
  // Read through the handle the place check opened, so what is read is what was checked.
  auto opened = transcripts::open_reconciliation_pi_session(context.app_data_root, fs::path(*path),
                                                            record.authority.pi_session_id);
  if (!opened) return refuse(kDeliverySessionInvalid);
  auto read = transcripts::read_pi_session_with_identity(opened->file, fs::path(*path));
  // Covers only a read that failed. Entries that could not be parsed travel on inside
  // `read.entries`, a Result of its own, and are refused by build_pi_backed_append_item.
  if (!read) return refuse(kDeliverySessionUnavailable);
  return PiDeliverySession{*std::move(path), *std::move(read)};
}

// The id, role, content and metadata made here are what legacy_item_matches_pi_item compares, so a
// change to their shape turns matching legacy items into conflicts.
json build_append_message(const turn_journal::TurnJournalAuthority& authority, std::string_view id,
                          std::string_view role, std::string_view content,
                          std::string_view created_at) {
  return json{
      {"id", std::string(id)},
      {"role", std::string(role)},
      {"content", std::string(content)},
      {"createdAt", std::string(created_at)},
      {"metadata", {{"sourceTurnId", authority.turn_id}, {"generation", authority.generation}}}};
}

support::Result<json, std::string> build_pi_backed_append_item(
    const TurnJournalRecord& record, std::string_view session_path,
    const support::Result<std::vector<transcripts::PiSessionEntry>, std::string>& entries) {
  // Repeats the deliverable test for callers that did not make it, and guards the dereference of
  // the evidence below.
  if (!is_deliverable_record(record) || !record.terminal_evidence ||
      !record.terminal_evidence->pi_execution) {
    return refuse(kPiEvidenceIncomplete);
  }
  const turn_journal::TurnPiExecutionEvidence& evidence = *record.terminal_evidence->pi_execution;
  if (!entries) return refuse(kPiTranscriptInvalid);
  const auto user = position_of(*entries, evidence.user_entry_id);
  // Looked up only once the user entry is found; either one missing gives the same answer.
  const auto assistant = user ? position_of(*entries, evidence.assistant_entry_id) : std::nullopt;
  if (!user || !assistant) return refuse(kPiTurnMissing);
  auto pair = pair_pi_turn_entries(*entries, *user, *assistant);
  if (!pair) return refuse(kPiTurnMissing);
  // Cut evidence holds just the start of the answer, so the session's text must begin with it and
  // be longer: kept text "Hel" agrees with "Hello" but not with "Hel", where nothing would have
  // been cut. Uncut evidence must be equal.
  const bool text_agrees = evidence.assistant_text_truncated
                               ? pair->assistant_text.size() > evidence.assistant_text.size() &&
                                     pair->assistant_text.starts_with(evidence.assistant_text)
                               : pair->assistant_text == evidence.assistant_text;
  // The entry count pins the pair's place in the branch: with the assistant entry at index 3 the
  // count is 4, and one more entry before it gives 5 and a refusal. The request is tested for
  // emptiness separately, because pairing only proves that the whole prompt text is not blank.
  if (!text_agrees || pair->entry_count != evidence.entry_count ||
      pair->committed_at != evidence.committed_at || pair->user_text.empty()) {
    return refuse(kPiEvidenceMismatch);
  }
  const turn_journal::TurnJournalAuthority& authority = record.authority;
  // No clock is read: "createdAt" is the commit time and "itemId" the turn id, so the same record
  // and session give the same item again. The answer's text comes from the evidence, which may be
  // cut, not from the full session text.
  json item = {
      {"schemaVersion", kPiBackedItemSchemaVersion},
      {"itemId", authority.turn_id},
      {"journeyId", authority.journey_id},
      {"threadId", authority.thread_id},
      {"generation", authority.generation},
      {"conversationId", authority.ostrel_conversation_id},
      {"sourceInterface", kSourceInterface},
      {"createdAt", pair->committed_at},
      {"runId", authority.run_id},
      {"piSessionId", authority.pi_session_id},
      {"piSessionFile", std::string(session_path)},
      {"piUserEntryId", pair->user_entry_id},
      {"piAssistantEntryId", pair->assistant_entry_id},
      {"messages",
       {build_append_message(authority, authority.harness_user_message_id, "user", pair->user_text,
                             pair->started_at),
        build_append_message(authority, authority.harness_assistant_message_id, "assistant",
                             evidence.assistant_text, pair->committed_at)}},
  };
  if (auto valid = validate_append_item(item); !valid) return std::unexpected(valid.error());
  return item;
}

bool legacy_item_matches_pi_item(const json& legacy, const json& pi) {
  if (!string_is(legacy, "schemaVersion", kLegacyItemSchemaVersion)) return false;
  // The run id and the Pi fields are left out of the comparison, and the schema version is tested
  // on the legacy item alone.
  for (const std::string_view key : {"itemId", "journeyId", "threadId", "generation",
                                     "conversationId", "sourceInterface", "createdAt"}) {
    if (!same_member(legacy, pi, key)) return false;
  }
  const json* a = member(legacy, "messages");
  const json* b = member(pi, "messages");
  // Exactly two messages on both sides, which the fixed indexes below rely on.
  if (a == nullptr || b == nullptr || !a->is_array() || !b->is_array() || a->size() != 2 ||
      b->size() != 2) {
    return false;
  }
  // Messages are compared by position, so the same two in the other order do not match.
  for (std::size_t i = 0; i < 2; ++i) {
    for (const std::string_view key : {"id", "role", "content", "metadata"}) {
      if (!same_member((*a)[i], (*b)[i], key)) return false;
    }
  }
  return true;
}

support::Result<json, std::string> normalize_legacy_append_item(const fs::path& outbox_path,
                                                                const json& submitted,
                                                                const json& pi,
                                                                const support::Clock& clock) {
  // An item of any other schema version also lands here, since the match starts with that test.
  if (!legacy_item_matches_pi_item(submitted, pi)) {
    record_append_conflict(outbox_path, kConflictSiteNormalizeLegacy, pi, submitted, clock);
    return refuse(kItemConflict);
  }
  if (auto valid = validate_append_item(pi); !valid) return std::unexpected(valid.error());
  return pi;
}

support::Result<json, std::string> prepare_pi_backed_enqueue_item(
    const OutboxContext& context, const json& submitted, const turn_journal::RunAuthority& run) {
  // Filled by position: the values must follow the order of the struct's fields, and two swapped
  // ids of one type would still compile.
  turn_journal::TurnJournalAuthority authority{std::string(turn_journal::kTurnJournalSchemaVersion),
                                               run.journey_id,
                                               run.run_id,
                                               run.turn_id,
                                               run.thread_id,
                                               run.generation,
                                               run.pi_session_id,
                                               run.ostrel_conversation_id,
                                               run.harness_user_message_id,
                                               run.harness_assistant_message_id};
  // Declared outside the block so that the record outlives the stripe's guard. The session file is
  // opened and parsed after the stripe is released, so that work does not hold up others waiting
  // for it.
  std::optional<TurnJournalRecord> record;
  {
    auto stripe = turn_journal::lock_turn_journal_stripe(context.stripes, run.journey_id);
    if (!stripe) return refuse("turn_journal_unavailable");
    auto path = turn_journal::turn_journal_path(context.app_data_root, run.journey_id);
    if (!path) return std::unexpected(journal_error_text(path.error()));
    auto journal = turn_journal::load_turn_journal(*path, context.clock);
    if (!journal) return std::unexpected(journal_error_text(journal.error()));
    record = turn_journal::find_turn_journal_record(std::move(journal->records), authority);
    if (!record) return refuse(kPiRecoveryRecordMissing);
  }
  // Tested before any session file is opened, and answered with a code that tells a record in the
  // wrong state from one whose evidence is incomplete.
  if (!is_deliverable_record(*record)) return refuse(kPiRecoveryRecordIneligible);
  auto session = open_pi_delivery_session(context, *record);
  if (!session) return std::unexpected(std::move(session).error());
  auto built = build_pi_backed_append_item(*record, session->path, session->read.entries);
  if (!built) return built;
  // Needed only as the place beside which a conflict is logged; the outbox is not loaded here.
  auto outbox_path = append_outbox_path(context.app_data_root);
  if (!outbox_path) return std::unexpected(std::move(outbox_path).error());
  auto item = normalize_legacy_append_item(*outbox_path, submitted, *built, context.clock);
  if (!item) return item;
  // An identity is passed on only when the file did not change during the read. Without it the
  // check below still runs, but its result is not remembered.
  const auto identity = session->read.stable ? std::optional(session->read.identity) : std::nullopt;
  // Stricter than the builder on cut text: there any shorter prefix agrees, here the answer must
  // equal the session's text cut at 65,536 bytes. Cut evidence of 10 bytes would build an item and
  // be refused here.
  if (auto verified = verify_item_pi_turn_evidence(fs::path(session->path), identity,
                                                   session->read.entries, *item);
      !verified) {
    return std::unexpected(std::move(verified).error());
  }
  // Made last, on the very item that is answered for storing.
  if (auto owned = check_append_item_authority(context, *item); !owned) {
    return std::unexpected(std::move(owned).error());
  }
  return item;
}

}  // namespace tesselin::append_outbox

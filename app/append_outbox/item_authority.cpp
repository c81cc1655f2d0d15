/*
 * Decides whether an outbox item really stands for a finished turn, by comparing it with records
 * kept outside the outbox. check_append_item_authority goes from the thread's record to the entry
 * of the item's generation and then splits by schema version, ending at the Pi session file or at
 * the dedicated document. check_item_run_authority compares the item with a run instead, and
 * verify_outbox_item_authority finds the item in the outbox and applies both. The first step that
 * fails supplies the code, so the order of the steps is part of what callers see.
 */
#include "append_outbox/item_authority.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_transaction.h"
#include "append_outbox/pi_turn_evidence.h"
#include "conversations/conversation_thread_authority.h"
#include "conversations/dedicated_conversation_file.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "support/json_reader.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::append_outbox {

namespace fs = std::filesystem;
using nlohmann::json;
using turn_journal::RunAuthority;

namespace {

// Yields a bare std::unexpected, which converts both to OutboxStatus and to the JSON result of
// read_dedicated_document.
std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

// One member of `a` against another-named member of `b`: both absent, or equal.
bool same_members(const json& a, std::string_view a_key, const json& b, std::string_view b_key) {
  const json* left = member(a, a_key);
  const json* right = member(b, b_key);
  // With at least one pointer null, the two are equal only if both are, so a member missing on one
  // side alone is a mismatch.
  if (left == nullptr || right == nullptr) return left == right;
  return json_equal(*left, *right);
}

// Proves an item that is not Pi-backed from the dedicated document of its own generation: first
// the turn, then the identity and committed states, then the messages one by one.
OutboxStatus check_legacy_item(const OutboxContext& context, const json& item,
                               const std::string& journey_id, const std::string& thread_id) {
  const auto generation = unsigned_member(item, "generation");
  if (!generation) return refuse(kAuthorityInvalid);
  auto document = read_dedicated_document(context, journey_id, thread_id, *generation);
  if (!document) return std::unexpected(std::move(document).error());
  const json* conversation = member(*document, "conversation");
  // Tested separately so that a conversation without a live identity is reported as invalid and
  // not as a mismatch further down.
  if (conversation == nullptr || member(*conversation, "liveIdentity") == nullptr) {
    return refuse(kAuthorityInvalid);
  }
  const json& live = member_or_null(*conversation, "liveIdentity");
  const json& turns = member_or_null(member_or_null(*conversation, "reconciliation"), "turns");
  if (!turns.is_array()) return refuse(kAuthorityMissing);
  // Points into document, which therefore has to live until the checks below are done.
  const json* turn = nullptr;
  for (const json& candidate : turns) {
    if (same_members(candidate, "turnId", item, "itemId")) {
      turn = &candidate;
      break;
    }
  }
  if (turn == nullptr) return refuse(kAuthorityMissing);
  // The conversation and its live identity have to agree with the item, and both halves of the
  // turn have to be committed: with harness committed and pi still pending, the item is refused.
  const bool projection = same_members(*conversation, "id", item, "threadId") &&
                          same_members(*conversation, "journeyId", item, "journeyId") &&
                          same_members(live, "generation", item, "generation") &&
                          same_members(live, "ostrelConversationId", item, "conversationId") &&
                          string_is(member_or_null(*turn, "harness"), "state", "committed") &&
                          string_is(member_or_null(*turn, "pi"), "state", "committed");
  if (!projection) return refuse(kProjectionAuthorityMismatch);
  const json& messages = member_or_null(*conversation, "messages");
  if (!messages.is_array()) return refuse(kAuthorityInvalid);
  const json& item_messages = member_or_null(item, "messages");
  // Without an array there is nothing to compare here; check_item_run_authority is the step that
  // refuses such an item.
  if (!item_messages.is_array()) return {};
  for (const json& message : item_messages) {
    const json* committed = nullptr;
    // Messages are paired by id and not by position, because the conversation also holds those of
    // other turns.
    for (const json& candidate : messages) {
      if (same_member(candidate, message, "id")) {
        committed = &candidate;
        break;
      }
    }
    if (committed == nullptr) return refuse(kAuthorityMissing);
    // A message that is absent and one that differs get different codes: the same id with another
    // createdAt is a mismatch, not a missing authority.
    for (const std::string_view key : {"id", "role", "content", "createdAt"}) {
      if (!same_member(*committed, message, key)) return refuse(kMessageAuthorityMismatch);
    }
  }
  return {};
}

}  // namespace

support::Result<json, std::string> read_dedicated_document(const OutboxContext& context,
                                                           std::string_view journey_id,
                                                           std::string_view thread_id,
                                                           std::uint64_t generation) {
  auto path = conversations::dedicated_conversation_generation_path(
      context.app_data_root, journey_id, thread_id, generation);
  if (!path) return std::unexpected(std::move(path).error());
  // A failed read, for whatever cause, is reported as a missing authority; invalid is kept for
  // text that was read but did not parse.
  auto text = platform::read_file_bounded(*path, conversations::kDedicatedConversationMaxBytes);
  if (!text) return refuse(kAuthorityMissing);
  auto document = support::parse_page_json(*text);
  if (!document) return refuse(kAuthorityInvalid);
  return std::move(*document);
}

bool is_dedicated_turn_of_run(const json& document, const RunAuthority& run) {
  // Missing levels come back as null, on which the comparisons below fail, so an incomplete
  // document gives false and not an error.
  const json& conversation = member_or_null(document, "conversation");
  const json& live = member_or_null(conversation, "liveIdentity");
  const turn_journal::TurnCorrelation& correlation = run.correlation;
  // unsigned_member returns an optional, and an empty one never equals the run's generation, so a
  // missing generation fails too.
  const bool identity =
      string_is(conversation, "id", run.thread_id) &&
      string_is(conversation, "journeyId", run.journey_id) &&
      string_is(live, "journeyId", run.journey_id) &&
      string_is(live, "harnessConversationId", run.harness_conversation_id) &&
      string_is(live, "piSessionId", run.pi_session_id) &&
      string_is(live, "piSessionFile", run.pi_session_file) &&
      unsigned_member(live, "generation") == run.generation &&
      same_optional(live, "ostrelConversationId", correlation.ostrel_conversation_id) &&
      same_optional(live, "activationReceiptActivatedAt",
                    correlation.activation_receipt_activated_at);
  if (!identity) return false;
  const json& turns = member_or_null(member_or_null(conversation, "reconciliation"), "turns");
  if (!turns.is_array()) return false;
  // All four ids have to match within one turn; a turn with the right turnId but another runId is
  // passed over. The states are not looked at, so a turn that is still pending belongs to its run
  // as well.
  for (const json& turn : turns) {
    const json& harness = member_or_null(turn, "harness");
    if (string_is(turn, "turnId", run.turn_id) && string_is(turn, "runId", run.run_id) &&
        string_is(harness, "userMessageId", run.harness_user_message_id) &&
        string_is(harness, "assistantMessageId", run.harness_assistant_message_id)) {
      return true;
    }
  }
  return false;
}

OutboxStatus check_append_item_authority(const OutboxContext& context, const json& item) {
  const std::string* journey_id = string_member(item, "journeyId");
  const std::string* thread_id = string_member(item, "threadId");
  if (journey_id == nullptr || thread_id == nullptr) return refuse(kItemInvalid);
  // The directory itself is not used; what counts is that the home can be resolved at all.
  if (!ostrel_home::resolve_home_data_dir(context.app_data_root)) return refuse(kAuthorityMissing);
  auto record = conversations::resolve_conversation_thread_authority(context.app_data_root,
                                                                     *journey_id, *thread_id);
  if (!record) return refuse(kAuthorityMissing);
  // The channel check's own error is passed on unchanged, unlike the codes given around it.
  if (auto same = context.check_channel(*record); !same) return same;
  const json* generations = member(*record, "generations");
  if (generations == nullptr || !generations->is_array()) return refuse(kAuthorityMissing);
  // The entry points into record, which has to stay alive for the comparisons that follow.
  const json* entry =
      conversations::find_record_by_generation(unsigned_member(item, "generation"), *generations);
  if (entry == nullptr) return refuse(kAuthorityMissing);
  // The entry calls the companion conversation ostrelConversationId where the item says
  // conversationId. An entry in a state other than inactive or ready does not vouch for the item,
  // even when all the ids agree.
  const bool thread =
      same_member(*record, item, "journeyId") && same_member(*record, item, "threadId") &&
      same_members(*entry, "ostrelConversationId", item, "conversationId") &&
      (string_is(*entry, "status", "inactive") || string_is(*entry, "status", "ready"));
  if (!thread) return refuse(kThreadAuthorityMismatch);

  // Anything but the Pi-backed version takes this path, a missing version included.
  if (!string_is(item, "schemaVersion", kPiBackedItemSchemaVersion)) {
    return check_legacy_item(context, item, *journey_id, *thread_id);
  }
  const std::string* session_id = string_member(item, "piSessionId");
  const std::string* session_file = string_member(item, "piSessionFile");
  if (session_id == nullptr || session_file == nullptr) return refuse(kItemInvalid);
  // The session has to be the one recorded for this generation, so an item cannot bring its own
  // session as proof.
  if (!string_is(*entry, "piSessionId", *session_id) ||
      !string_is(*entry, "piSessionFile", *session_file)) {
    return refuse(kPiAuthorityMismatch);
  }
  // The path and session id are checked against the app data root before the path is handed on to
  // have the turn verified.
  if (!transcripts::check_reconciliation_pi_session(context.app_data_root, fs::path(*session_file),
                                                    *session_id)) {
    return refuse(kPiAuthorityMismatch);
  }
  return verify_pi_turn_cached(fs::path(*session_file), item);
}

bool is_unproven_pi_turn(std::string_view code) {
  // kPiAuthorityMismatch is not among these codes: it says that the item names the wrong session,
  // not that the right session fails to show the turn.
  return code == kPiTurnMissing || code == kPiMessageMismatch || code == kPiSessionInvalid ||
         code == kPiSessionUnavailable;
}

OutboxStatus check_item_run_authority(const OutboxContext& context, const json& item,
                                      const RunAuthority& run) {
  // Comes first, so a run whose correlation does not hold is refused before the item is looked at.
  if (auto correlation = turn_journal::check_turn_correlation_authority(run.correlation);
      !correlation) {
    return correlation;
  }
  const json* messages = member(item, "messages");
  if (messages == nullptr || !messages->is_array()) return refuse(kItemInvalid);
  // A named object, so that first and second can refer to it without a copy. It has no id, so an
  // item with fewer than two messages fails the comparison below and needs no check of its own.
  const json empty = json::object();
  const json& first = messages->size() > 0 ? (*messages)[0] : empty;
  const json& second = messages->size() > 1 ? (*messages)[1] : empty;
  // The order of the messages counts: the user's message comes first and the assistant's second,
  // so the right ids in reverse are refused.
  const bool belongs = string_is(item, "itemId", run.turn_id) &&
                       string_is(item, "journeyId", run.journey_id) &&
                       string_is(item, "threadId", run.thread_id) &&
                       unsigned_member(item, "generation") == run.generation &&
                       string_is(item, "conversationId", run.ostrel_conversation_id) &&
                       string_is(first, "id", run.harness_user_message_id) &&
                       string_is(second, "id", run.harness_assistant_message_id);
  if (!belongs) return refuse(kItemAuthorityMismatch);
  // A Pi-backed item names its run and session itself and can be compared directly. For a legacy
  // item the link to the run is read from the dedicated document below.
  if (string_is(item, "schemaVersion", kPiBackedItemSchemaVersion)) {
    if (!string_is(item, "runId", run.run_id) ||
        !string_is(item, "piSessionId", run.pi_session_id) ||
        !string_is(item, "piSessionFile", run.pi_session_file)) {
      return refuse(kItemAuthorityMismatch);
    }
    return {};
  }
  auto document = read_dedicated_document(context, run.journey_id, run.thread_id, run.generation);
  if (!document) return std::unexpected(std::move(document).error());
  if (!is_dedicated_turn_of_run(*document, run)) return refuse(kProjectionAuthorityMismatch);
  return {};
}

OutboxStatus verify_outbox_item_authority(const OutboxContext& context, const RunAuthority& run,
                                          std::string_view item_id,
                                          std::string_view conversation_id) {
  // The work is done inside the callback, because item points into the outbox that
  // read_append_outbox passes in.
  return read_append_outbox(
      context, [&](const OstrelAppendOutbox& outbox, const std::filesystem::path&) -> OutboxStatus {
        const json* item = nullptr;
        for (const json& candidate : outbox.items()) {
          if (is_item_of(candidate, item_id, conversation_id)) {
            item = &candidate;
            break;
          }
        }
        if (item == nullptr) return refuse(kItemMissing);
        if (auto authority = check_append_item_authority(context, *item); !authority) {
          return authority;
        }
        if (!ostrel_home::resolve_home_data_dir(context.app_data_root)) {
          return refuse(kAuthorityMissing);
        }
        if (auto owned = check_item_run_authority(context, *item, run); !owned) return owned;
        // The check above ties the item to the run; this also requires the id and conversation the
        // caller asked for to be the run's own.
        const bool same = item_id == run.turn_id && conversation_id == run.ostrel_conversation_id &&
                          string_is(*item, "journeyId", run.journey_id) &&
                          string_is(*item, "threadId", run.thread_id) &&
                          unsigned_member(*item, "generation") == run.generation;
        if (!same) return refuse(kProjectionAuthorityMismatch);
        return {};
      });
}

}  // namespace tesselin::append_outbox

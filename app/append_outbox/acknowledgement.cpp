/*
 * Takes one delivered item out of the append outbox, or confirms that it is already gone, within a
 * single outbox change. A queued item has to pass two readings of the dedicated conversation, one
 * built from the item's own fields and one from the run's authority, before its receipt is looked
 * up and the array is rewritten. When no entry matches, the run reading alone decides. Each
 * refusal is a code returned before the items are touched, so a failed check leaves the queue as
 * it was.
 */
#include "append_outbox/acknowledgement.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "append_outbox/delivery.h"
#include "append_outbox/item_authority.h"
#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "ostrel_home/home_binding.h"

namespace tesselin::append_outbox {

using nlohmann::json;
using turn_journal::RunAuthority;

namespace {

constexpr std::string_view kProjectionMismatch = "dedicated_projection_authority_mismatch";

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

// The first reconciliation turn whose turnId matches `item_id` (both absent, or equal).
const json* reconciliation_turn(const json& document, const json* item_id) {
  // A level that is absent falls through as null, so the array test below covers a document
  // without a conversation, without a reconciliation or without turns.
  const json& turns = member_or_null(
      member_or_null(member_or_null(document, "conversation"), "reconciliation"), "turns");
  if (!turns.is_array()) return nullptr;
  for (const json& turn : turns) {
    const json* turn_id = member(turn, "turnId");
    if (turn_id == nullptr ? item_id == nullptr : item_id != nullptr && *turn_id == *item_id) {
      return &turn;
    }
  }
  return nullptr;
}

// The id of message `index`, or nullptr when it has none.
const json* message_id(const json& messages, std::size_t index) {
  // An item with a single message gives nullptr for index 1, and pointer_matches then asks that
  // the turn has no assistantMessageId either.
  if (index >= messages.size()) return nullptr;
  return member(messages[index], "id");
}

// Absent on both sides counts as a match, absent on one side does not. Present values are compared
// as JSON, so the string "1" and the number 1 differ.
bool pointer_matches(const json& ostrel, std::string_view key, const json* expected) {
  const json* value = member(ostrel, key);
  if (value == nullptr || expected == nullptr) return value == expected;
  return *value == *expected;
}

// The item reading: the dedicated conversation of the item's thread generation holds the
// item's turn, committed with the item's two message ids.
support::Result<void, std::string> check_item_delivery_committed(const OutboxContext& context,
                                                                 const json& item) {
  // A turn Pi's session no longer shows is still acknowledged once the home's receipt for it
  // is on record (checked last): the home holds it, and it is owed no more.
  auto authority = check_append_item_authority(context, item);
  if (!authority && !is_unproven_pi_turn(authority.error())) {
    return std::unexpected(std::move(authority).error());
  }
  const std::string* journey_id = string_member(item, "journeyId");
  const std::string* thread_id = string_member(item, "threadId");
  // The result is optional, so the test below asks whether a generation is there; generation 0
  // passes.
  const auto generation = unsigned_member(item, "generation");
  if (journey_id == nullptr || thread_id == nullptr || !generation) return refuse(kItemInvalid);
  auto document = read_dedicated_document(context, *journey_id, *thread_id, *generation);
  if (!document) return std::unexpected(std::move(document).error());
  const json* turn = reconciliation_turn(*document, member(item, "itemId"));
  if (turn == nullptr) return refuse(kAuthorityMissing);
  const json* messages = member(item, "messages");
  if (messages == nullptr || !messages->is_array()) return refuse(kItemInvalid);
  const json& ostrel = member_or_null(*turn, "ostrel");
  if (!string_is(ostrel, "state", "committed") ||
      !pointer_matches(ostrel, "userMessageId", message_id(*messages, 0)) ||
      !pointer_matches(ostrel, "assistantMessageId", message_id(*messages, 1))) {
    return refuse(kAcknowledgementMissing);
  }
  return {};
}

// The run reading: the run's own dedicated conversation shows its turn committed with the
// run's message ids.
support::Result<void, std::string> check_acknowledgement_projection(
    const OutboxContext& context, const RunAuthority& run, std::string_view item_id,
    std::string_view conversation_id) {
  // Only whether the home's data folder resolves matters here; the path itself is not used.
  // Without it no delivery can be shown, so the answer is the same as for a missing
  // acknowledgement.
  if (!ostrel_home::resolve_home_data_dir(context.app_data_root)) {
    return refuse(kAcknowledgementMissing);
  }
  // The ids the caller names must be the run's own. Otherwise a committed turn of one run could
  // vouch for the item of another.
  if (item_id != run.turn_id || conversation_id != run.ostrel_conversation_id) {
    return refuse(kAcknowledgementAuthorityMismatch);
  }
  auto correlation = turn_journal::check_turn_correlation_authority(run.correlation);
  if (!correlation) return std::unexpected(std::move(correlation).error());
  auto document = read_dedicated_document(context, run.journey_id, run.thread_id, run.generation);
  if (!document) {
    // A conversation that cannot be read, or is not JSON, shows no acknowledgement; the
    // failure to locate it passes through.
    if (document.error() == kAuthorityMissing || document.error() == kAuthorityInvalid) {
      return refuse(kAcknowledgementMissing);
    }
    return std::unexpected(std::move(document).error());
  }
  // The whole document is matched to the run before any of its turns is read, so a foreign
  // conversation is told apart from one that merely lacks the commit.
  if (!is_dedicated_turn_of_run(*document, run)) return refuse(kProjectionMismatch);
  // Wrapped as JSON because turnId is compared as a JSON value. The pointer found below leads into
  // the document, not into this local.
  const json turn_id(std::string{item_id});
  const json* turn = reconciliation_turn(*document, &turn_id);
  if (turn == nullptr) return refuse(kAcknowledgementMissing);
  const json& ostrel = member_or_null(*turn, "ostrel");
  // Stricter than the item reading: the run supplies both message ids, so a turn that lacks one
  // cannot match by absence.
  if (!string_is(ostrel, "state", "committed") ||
      !string_is(ostrel, "userMessageId", run.harness_user_message_id) ||
      !string_is(ostrel, "assistantMessageId", run.harness_assistant_message_id)) {
    return refuse(kAcknowledgementMissing);
  }
  return {};
}

}  // namespace

support::Result<json, std::string> acknowledge_append_item(const OutboxContext& context,
                                                           std::string_view item_id,
                                                           std::string_view conversation_id,
                                                           const RunAuthority& run) {
  if (!check_append_item_id(item_id) || !check_append_item_id(conversation_id)) {
    return refuse(kItemInvalid);
  }
  using Change = support::Result<OutboxChange<json>, std::string>;
  // Everything below runs inside the outbox change, so the entry that was checked is still the one
  // removed when the array is rewritten.
  return change_append_outbox<json>(
      context, [&](OstrelAppendOutbox& outbox, const std::filesystem::path& path) -> Change {
        const json* items = member(outbox.document, "items");
        if (items == nullptr || !items->is_array()) return refuse(kOutboxInvalid);

        const json* found = nullptr;
        for (const json& item : *items) {
          if (is_item_of(item, item_id, conversation_id)) {
            found = &item;
            break;
          }
        }
        // This branch makes a repeated call succeed after the item has gone. It rests on the run's
        // projection and looks for no receipt, since there is no queued item to compare one with.
        if (found == nullptr) {
          auto projection =
              check_acknowledgement_projection(context, run, item_id, conversation_id);
          if (!projection) return std::unexpected(std::move(projection).error());
          return OutboxChange<json>{json{{"status", "already_acknowledged"}}};
        }
        // A matching id pair is not enough; the entry must also belong to this run's Journey,
        // thread and generation. A missing generation is an empty optional and never equals the
        // run's number.
        const bool of_run = string_is(*found, "journeyId", run.journey_id) &&
                            string_is(*found, "threadId", run.thread_id) &&
                            unsigned_member(*found, "generation") == run.generation &&
                            string_is(*found, "itemId", run.turn_id);
        if (!of_run) return refuse(kAcknowledgementAuthorityMismatch);
        auto committed = check_item_delivery_committed(context, *found);
        if (!committed) return std::unexpected(std::move(committed).error());
        auto projection = check_acknowledgement_projection(context, run, item_id, conversation_id);
        if (!projection) return std::unexpected(std::move(projection).error());
        // What the home stored, not what the front end saved, decides that the turn is safe.
        if (!has_delivery_receipt(path, *found)) return refuse(kDeliveryUnconfirmed);

        // The pointer found above leads into this array and must not be used once entries are
        // moved out, which is why the receipt is checked first.
        json& kept = outbox.items();
        json remaining = json::array();
        for (json& item : kept) {
          // The match is tested before the move, because a moved-from entry has lost its ids.
          // Entries that stay keep their order.
          if (!is_item_of(item, item_id, conversation_id)) remaining.push_back(std::move(item));
        }
        kept = std::move(remaining);
        // The second value is set only on this path, the one that altered the document; the
        // already acknowledged answer leaves it at its default.
        return OutboxChange<json>{json{{"status", "acknowledged"}}, true};
      });
}

}  // namespace tesselin::append_outbox

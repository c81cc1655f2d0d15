/*
 * Sends outbox items to the bound home and judges the answers. A delivery builds a request from
 * the item, sends it through the append service and accepts only a receipt that agrees with that
 * request. Two error codes lead to another attempt: an idempotency conflict can be retried with
 * times taken from the ids, and a Journey mismatch can be retried after a rebind. Failures,
 * rebinds and receipts go to logs beside the outbox under its lock, which is taken only around the
 * write and never across a host call.
 */
#include "append_outbox/delivery.h"

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "append_outbox/item_authority.h"
#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/outbox_store.h"
#include "shell/identifiers.h"
#include "support/json_writer.h"

namespace tesselin::append_outbox {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kReceiptSchemaVersion = "1.0.0";
// Limits how much text from the host can become part of an error code.
constexpr std::size_t kRejectionReasonMaxBytes = 80;

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

// An absent key becomes an explicit null, so requests and log records have the same keys whatever
// the item lacks.
json copied(const json& item, std::string_view key) {
  const json* value = member(item, key);
  return value == nullptr ? json(nullptr) : *value;
}

// A count that is missing or not unsigned reads as an empty optional, which never equals the
// expected value. An expected 0 must therefore still be stated in the answer.
bool unsigned_equal(const json& answer, std::string_view key, std::size_t expected) {
  return unsigned_member(answer, key) == std::optional<std::uint64_t>(expected);
}

// The message ids of an item or a receipt, in order; none when one is not a string.
std::optional<std::vector<std::string>> message_ids(const json& object) {
  // One bad id spoils the whole list, since a shorter list could no longer be compared by
  // position. An empty array gives an empty list, which is different from none.
  const json* messages = member(object, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json& message : *messages) {
    const std::string* id = string_member(message, "id");
    if (id == nullptr) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// The text after `prefix` when `text` begins with it and the rest is a canonical time.
std::optional<std::string> canonical_after(const std::string* text, std::string_view prefix) {
  if (text == nullptr || !text->starts_with(prefix)) return std::nullopt;
  // For "user-2024-05-01T10:00:00.000Z" and the prefix "user-" the rest is
  // "2024-05-01T10:00:00.000Z", which is returned. With "10:00:00Z" at the end it would parse but
  // not be canonical, and the result is none.
  std::string rest = text->substr(prefix.size());
  if (!is_canonical_timestamp(rest)) return std::nullopt;
  return rest;
}

// The copy of a legacy Pi-backed item with the times its message ids carry, or none when
// the item is not one whose ids carry them.
std::optional<json> with_legacy_timestamps(const json& item) {
  if (!string_is(item, "schemaVersion", kPiBackedItemSchemaVersion)) return std::nullopt;
  const std::string* run_id = string_member(item, "runId");
  if (!canonical_after(run_id, "agent-run-")) return std::nullopt;
  // The run id can be dereferenced because canonical_after has already refused a null one. A run
  // "agent-run-T", where T is a canonical time, needs the item id "turn-agent-run-T".
  if (!string_is(item, "itemId", "turn-" + *run_id)) return std::nullopt;
  const json* messages = member(item, "messages");
  if (messages == nullptr || !messages->is_array() || messages->size() != 2) return std::nullopt;
  const json& user = (*messages)[0];
  const json& assistant = (*messages)[1];
  if (!string_is(user, "role", "user") || !string_is(assistant, "role", "assistant")) {
    return std::nullopt;
  }
  // Each message takes the time in its own id; the time in the run id only proves the id's form
  // and is not written anywhere.
  auto user_time = canonical_after(string_member(user, "id"), "user-");
  auto assistant_time = canonical_after(string_member(assistant, "id"), "assistant-");
  if (!user_time || !assistant_time) return std::nullopt;
  // Only createdAt changes, and only in this copy. The queued item stays as it is, and the message
  // ids remain those the receipt will be compared with.
  json retried = item;
  retried["messages"][0]["createdAt"] = *user_time;
  retried["messages"][1]["createdAt"] = *assistant_time;
  return retried;
}

support::Result<nlohmann::json, std::string> deliver(const DeliveryServices& services,
                                                     OstrelAppendOutboxState& outbox,
                                                     const json& item, const fs::path& outbox_path,
                                                     DeliveryKind kind,
                                                     const support::Clock& clock) {
  return kind == DeliveryKind::plain
             ? deliver_append_item(services, outbox, item, outbox_path, clock)
             : deliver_with_legacy_timestamp_retry(services, outbox, item, outbox_path, clock);
}

// Delivery runs without the command lock, so the outbox lock keeps two rewrites of the log
// from interleaving.
void record_journey_rebind(const OutboxContext& context, const fs::path& outbox_path,
                           const json& item, const std::optional<std::string>& previous) {
  // The record is built before the lock is taken, which leaves only the log rewrite inside it.
  const support::Clock& clock = context.clock;
  const json record = {
      {"conversationId", copied(item, "conversationId")},
      {"generation", copied(item, "generation")},
      {"itemId", copied(item, "itemId")},
      {"journeyId", copied(item, "journeyId")},
      {"previousJourneyId", previous ? json(*previous) : json(nullptr)},
      {"recordedAt", support::format_rfc3339_millis(clock.now())},
      {"runId", copied(item, "runId")},
      {"schemaVersion", "1.0.0"},
      {"threadId", copied(item, "threadId")},
  };
  auto guard = context.outbox.lock.lock();
  // The rebind has already happened on the home, so a broken lock costs the record and not the
  // delivery that follows.
  if (!guard) return;
  append_bounded_jsonl_record(outbox_sibling(outbox_path, kRebindsLogName), {record},
                              kLogRecordsKept);
}

// Whether the home rebound the item's conversation to the item's Journey, or a code.
support::Result<bool, std::string> repair_journey_binding(const OutboxContext& context,
                                                          const DeliveryServices& services,
                                                          const json& item,
                                                          const fs::path& outbox_path) {
  // Rebinding changes the home, so the item has to prove its authority before anything is asked.
  // Whatever the check refuses, the caller sees one code.
  if (!check_append_item_authority(context, item)) return refuse(kBindingNotOwned);
  const std::string* journey_id = string_member(item, "journeyId");
  const std::string* conversation_id = string_member(item, "conversationId");
  if (journey_id == nullptr || conversation_id == nullptr) return refuse(kItemInvalid);
  if (!shell::validate_journey_id(*journey_id)) return refuse(kBindingRepairFailed);
  auto result = services.rebind(*journey_id, *conversation_id);
  // The result must name the conversation that was asked for; an answer about another one counts
  // as a failed repair.
  if (!result || !string_is(*result, "conversationId", *conversation_id)) {
    return refuse(kBindingRepairFailed);
  }
  const json* rebound = member(*result, "rebound");
  if (rebound == nullptr || !rebound->is_boolean()) return refuse(kBindingRepairFailed);
  // Only a binding that actually changed is logged. False is a valid answer too, and
  // deliver_with_journey_repair turns it into kBindingUnrepaired rather than trying again.
  if (rebound->get<bool>()) {
    const std::string* previous = string_member(*result, "previousJourneyId");
    record_journey_rebind(context, outbox_path, item,
                          previous == nullptr ? std::nullopt : std::optional(*previous));
  }
  return rebound->get<bool>();
}

}  // namespace

json delivery_request(const json& item) {
  return {{"schemaVersion", "1.0.0"},
          {"conversationId", copied(item, "conversationId")},
          {"journeyId", copied(item, "journeyId")},
          {"sourceInterface", copied(item, "sourceInterface")},
          {"messages", copied(item, "messages")}};
}

// Accepts an answer only when its counts, its states and the ids it echoes all agree with the
// request. For two messages, one inserted and one existing, both insertedCount and existingCount
// must be 1.
support::Result<void, std::string> check_append_receipt(const json& request, const json& answer) {
  const auto invalid = [] { return refuse(kInvalidReceipt); };
  if (!answer.is_object()) return invalid();
  const json* messages = member(answer, "messages");
  if (messages == nullptr || !messages->is_array() || messages->size() != 2) return invalid();
  std::size_t inserted = 0;
  std::size_t existing = 0;
  for (const json& message : *messages) {
    // The counts are derived from the message states first, so that the totals the host states can
    // be held against them.
    if (string_is(message, "state", "inserted")) ++inserted;
    if (string_is(message, "state", "existing")) ++existing;
  }
  if (!string_is(answer, "schemaVersion", "1.0.0") || !string_is(answer, "status", "accepted") ||
      !unsigned_equal(answer, "insertedCount", inserted) ||
      !unsigned_equal(answer, "existingCount", existing) ||
      !same_member(answer, request, "conversationId") ||
      !same_member(answer, request, "journeyId")) {
    return invalid();
  }
  const json* sent = member(request, "messages");
  if (sent == nullptr || !sent->is_array() || sent->size() != 2) return invalid();
  for (std::size_t i = 0; i < 2; ++i) {
    // Messages are compared by position, so a receipt that names the right ids in swapped order is
    // invalid.
    if (!same_member((*messages)[i], (*sent)[i], "id")) return invalid();
    // A message in any other state was added to neither count, so matching totals alone would not
    // exclude it.
    if (!string_is((*messages)[i], "state", "inserted") &&
        !string_is((*messages)[i], "state", "existing")) {
      return invalid();
    }
  }
  return {};
}

// The code built here is what steers the retries: the reason "idempotency_conflict" becomes
// kIdempotencyConflict and "journey_mismatch" becomes kJourneyMismatch. A reason with a digit, a
// capital or a space falls back to the general code.
std::string rejection_code(const json& answer) {
  const std::string* reason = string_member(answer, "reason");
  bool usable = reason != nullptr && reason->size() <= kRejectionReasonMaxBytes;
  if (usable) {
    for (char c : *reason) usable = usable && ((c >= 'a' && c <= 'z') || c == '_');
  }
  return "ostrel_append_" + (usable ? *reason : std::string("rejected"));
}

bool is_canonical_timestamp(std::string_view text) {
  auto parsed = support::parse_rfc3339(text);
  // Writing the parsed time back and comparing the text rejects other spellings of the same
  // instant: "2024-05-01T10:00:00Z" parses but comes back as "2024-05-01T10:00:00.000Z".
  return parsed && support::format_rfc3339_millis(*parsed) == text;
}

support::Result<json, std::string> deliver_append_item(const DeliveryServices& services,
                                                       OstrelAppendOutboxState& outbox,
                                                       const json& item,
                                                       const fs::path& outbox_path,
                                                       const support::Clock& clock) {
  const json request = delivery_request(item);
  // The size is that of the compact text of the request, not of the stored item. An oversized item
  // is refused before the host is called and leaves no failure record.
  if (support::write_json_compact(request).size() > kDeliveryRequestMaxBytes) {
    return refuse(kItemOversized);
  }
  // The steady clock keeps the measured time right when the system time is set during the call.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
  const auto failed = [&](std::string_view code, std::string_view diagnostic) {
    // Taken before the lock, so that waiting for another delivery's log write is not counted as
    // host time.
    const auto took = elapsed();
    // A lock left broken by a panic costs only the record: the code is answered all the same.
    auto guard = outbox.lock.lock();
    if (!guard) return std::unexpected(std::string(code));
    return std::unexpected(record_append_failure(outbox_path, item, took, code, diagnostic, clock));
  };
  auto answer = services.append(request);
  if (!answer) return failed(answer.error().code, answer.error().diagnostic);
  // Rejections are handled before the receipt check, which would otherwise answer every one of
  // them with kInvalidReceipt and hide the codes the retries depend on.
  if (string_is(*answer, "status", "rejected")) return failed(rejection_code(*answer), "");
  auto checked = check_append_receipt(request, *answer);
  if (!checked) return std::unexpected(std::move(checked).error());
  return std::move(*answer);
}

support::Result<json, std::string> deliver_with_legacy_timestamp_retry(
    const DeliveryServices& services, OstrelAppendOutboxState& outbox, const json& item,
    const fs::path& outbox_path, const support::Clock& clock) {
  auto delivered = deliver_append_item(services, outbox, item, outbox_path, clock);
  // Only an idempotency conflict leads to the second attempt; success and every other failure are
  // returned as they came.
  if (delivered || delivered.error() != kIdempotencyConflict) return delivered;
  auto retried = with_legacy_timestamps(item);
  // The conflict code is replaced here, so a caller can tell an item that cannot be retried from
  // one whose retry met a conflict again.
  if (!retried) return refuse(kLegacyTimestampIneligible);
  return deliver_append_item(services, outbox, *retried, outbox_path, clock);
}

// The repair happens at most once, and a second mismatch is returned unchanged. With legacy_retry
// each of the two deliveries may send twice, so one call makes at most four append calls and one
// rebind.
support::Result<json, std::string> deliver_with_journey_repair(const OutboxContext& context,
                                                               const DeliveryServices& services,
                                                               const json& item,
                                                               const fs::path& outbox_path,
                                                               DeliveryKind kind) {
  auto delivered = deliver(services, context.outbox, item, outbox_path, kind, context.clock);
  if (delivered || delivered.error() != kJourneyMismatch) return delivered;
  auto rebound = repair_journey_binding(context, services, item, outbox_path);
  if (!rebound) return std::unexpected(std::move(rebound).error());
  if (!*rebound) return refuse(kBindingUnrepaired);
  return deliver(services, context.outbox, item, outbox_path, kind, context.clock);
}

support::Result<json, std::string> confirm_stored_item(const DeliveryServices& services,
                                                       const json& item, std::string_view refusal) {
  json request = delivery_request(item);
  // Set on this request only; delivery_request itself never adds it, so ordinary deliveries do not
  // carry the flag.
  request["storedOnly"] = true;
  auto answer = services.append(request);
  // The diagnostic is dropped and nothing is written to the failures log, unlike in
  // deliver_append_item.
  if (!answer) return std::unexpected(std::move(answer.error().code));
  if (!string_is(*answer, "status", "accepted")) return refuse(refusal);
  auto checked = check_append_receipt(request, *answer);
  if (!checked) return std::unexpected(std::move(checked).error());
  // The receipt check has tied this count to the message states, so 2 means that both are
  // "existing". A receipt with an inserted message is well formed but contradicts a question that
  // was to store nothing.
  if (!unsigned_equal(*answer, "existingCount", 2)) return refuse(kInvalidReceipt);
  return std::move(*answer);
}

void record_delivery_receipt(OstrelAppendOutboxState& state, const fs::path& outbox_path,
                             const json& item, const json& receipt, const support::Clock& clock) {
  // The ids come from the home's receipt and the other fields from the item, so the record ties
  // what was stored to the queue entry.
  auto ids = message_ids(receipt);
  if (!ids) return;
  const json record = {{"conversationId", copied(item, "conversationId")},
                       {"itemId", copied(item, "itemId")},
                       {"journeyId", copied(item, "journeyId")},
                       {"messageIds", *ids},
                       {"recordedAt", support::format_rfc3339_millis(clock.now())},
                       {"schemaVersion", kReceiptSchemaVersion}};
  auto guard = state.lock.lock();
  if (!guard) return;
  append_bounded_jsonl_record(outbox_sibling(outbox_path, kReceiptsLogName), {record},
                              kReceiptsKept);
}

// Answers from the log alone and asks the home nothing. The item's message ids must equal the
// recorded ones in number, order and value, so an item whose ids changed after delivery needs a
// new receipt.
bool has_delivery_receipt(const fs::path& outbox_path, const json& item) {
  auto ids = message_ids(item);
  if (!ids) return false;
  const auto records = read_jsonl_records(outbox_sibling(outbox_path, kReceiptsLogName));
  for (const json& record : records) {
    // A record of another schema version is passed over, not treated as an error; a later one may
    // still match.
    if (!string_is(record, "schemaVersion", kReceiptSchemaVersion)) continue;
    if (!same_member(record, item, "itemId") || !same_member(record, item, "conversationId") ||
        !same_member(record, item, "journeyId")) {
      continue;
    }
    const json* recorded = member(record, "messageIds");
    if (recorded != nullptr && *recorded == json(*ids)) return true;
  }
  return false;
}

}  // namespace tesselin::append_outbox

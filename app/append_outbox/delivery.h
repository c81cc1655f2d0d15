// Delivering an outbox item into the bound home: the request, the strict check of the
// host's receipt, the failure records, the retry of legacy items with the times their ids
// carry, the repair of a conversation bound to another Journey, and the record of every
// accepted receipt, which acknowledgement requires before it removes the item.
//
// Delivery never changes the outbox and holds no lock while the host is asked; the host
// calls come in through DeliveryServices, which the command fills in. Errors are bare codes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_context.h"
#include "support/result.h"
#include "support/time.h"

namespace tesselin::append_outbox {

inline constexpr std::size_t kDeliveryRequestMaxBytes = 262'144;
inline constexpr std::size_t kReceiptsKept = 1'024;
inline constexpr std::string_view kReceiptsLogName = "ostrel-append-receipts.jsonl";

inline constexpr std::string_view kJourneyMismatch = "ostrel_append_journey_mismatch";
inline constexpr std::string_view kIdempotencyConflict = "ostrel_append_idempotency_conflict";
inline constexpr std::string_view kInvalidReceipt = "ostrel_append_invalid_receipt";
inline constexpr std::string_view kLegacyTimestampIneligible =
    "ostrel_append_legacy_timestamp_ineligible";
inline constexpr std::string_view kBindingNotOwned = "ostrel_append_journey_binding_not_owned";
inline constexpr std::string_view kBindingRepairFailed =
    "ostrel_append_journey_binding_repair_failed";
inline constexpr std::string_view kBindingUnrepaired = "ostrel_append_journey_binding_unrepaired";

struct DeliveryHostFailure {
  std::string code;        // the delivery's code for it
  std::string diagnostic;  // what the failure record keeps as its stderr tail
};

struct DeliveryServices {
  // "appendConversationMessages" with {"request": request} on the bound home.
  std::function<support::Result<nlohmann::json, DeliveryHostFailure>(const nlohmann::json&)> append;
  // The catalog's "rebind-journey" of the conversation to the Journey: its result object,
  // or any failure.
  std::function<support::Result<nlohmann::json, std::string>(std::string_view journey_id,
                                                             std::string_view conversation_id)>
      rebind;
};

// {schemaVersion "1.0.0", conversationId, journeyId, sourceInterface, messages}, each
// copied from the item (null when it lacks one).
nlohmann::json delivery_request(const nlohmann::json& item);

// The accepted receipt of `request`, or "ostrel_append_invalid_receipt". A rejected answer
// is not looked at here.
support::Result<void, std::string> check_append_receipt(const nlohmann::json& request,
                                                        const nlohmann::json& answer);

// "ostrel_append_" + the answer's reason when it is at most 80 bytes of [a-z_], else
// "ostrel_append_rejected".
std::string rejection_code(const nlohmann::json& answer);

// A text that reads as an RFC 3339 time and is written back the same in UTC with three
// fraction digits and "Z".
bool is_canonical_timestamp(std::string_view text);

enum class DeliveryKind {
  plain,        // one attempt
  legacy_retry  // and, after an idempotency conflict, one more with the times of the ids
};

// One attempt: build, send, check; failures that reached the host or the home binding are
// recorded in the failures log beside `outbox_path`, under the outbox lock (deliveries run
// side by side, and each append rewrites the whole log). The caller does not hold it.
support::Result<nlohmann::json, std::string> deliver_append_item(
    const DeliveryServices& services, OstrelAppendOutboxState& outbox, const nlohmann::json& item,
    const std::filesystem::path& outbox_path,
    const support::Clock& clock = support::SystemClock::instance());

support::Result<nlohmann::json, std::string> deliver_with_legacy_timestamp_retry(
    const DeliveryServices& services, OstrelAppendOutboxState& outbox, const nlohmann::json& item,
    const std::filesystem::path& outbox_path,
    const support::Clock& clock = support::SystemClock::instance());

// The delivery of `kind`; a Journey mismatch is repaired once (when the item still passes
// its authority checks) and delivered again.
support::Result<nlohmann::json, std::string> deliver_with_journey_repair(
    const OutboxContext& context, const DeliveryServices& services, const nlohmann::json& item,
    const std::filesystem::path& outbox_path, DeliveryKind kind);

// For a Pi-backed item whose turn its session does not show (the check answered `refusal`):
// the home is asked, storing nothing, whether it already holds both of the item's messages
// exactly as the item carries them. When it does, its accepted receipt (both "existing") is
// the answer, so the turn the home holds can be acknowledged rather than owed for ever;
// otherwise the refusal stands. What the session does not vouch for is never appended.
support::Result<nlohmann::json, std::string> confirm_stored_item(const DeliveryServices& services,
                                                                 const nlohmann::json& item,
                                                                 std::string_view refusal);

// Writes the accepted receipt of the item into the receipts log beside the outbox, under
// the outbox lock (which the caller must not hold). Failures are swallowed: a receipt that
// could not be kept only means the item must be delivered again before it is acknowledged.
void record_delivery_receipt(OstrelAppendOutboxState& state,
                             const std::filesystem::path& outbox_path, const nlohmann::json& item,
                             const nlohmann::json& receipt,
                             const support::Clock& clock = support::SystemClock::instance());

// The receipts log holds an accepted receipt for this item: its itemId, conversationId,
// journeyId and both message ids. The caller holds the outbox lock.
bool has_delivery_receipt(const std::filesystem::path& outbox_path, const nlohmann::json& item);

}  // namespace tesselin::append_outbox

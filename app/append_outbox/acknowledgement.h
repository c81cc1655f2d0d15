// Acknowledgement: an item leaves the outbox once the dedicated conversation shows its
// delivery committed, read once against the item and once against the turn's run, and
// once the home's accepted receipt for it is on record. The front end's files alone are
// not enough: they say what the front end believes, the receipt what the home stored.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_context.h"
#include "support/result.h"
#include "turn_journal/run_authority.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kAcknowledgementMissing = "ostrel_append_acknowledgement_missing";
inline constexpr std::string_view kAcknowledgementAuthorityMismatch =
    "ostrel_append_acknowledgement_authority_mismatch";
inline constexpr std::string_view kDeliveryUnconfirmed = "ostrel_append_delivery_unconfirmed";

// {"status": "acknowledged"} when the item was removed, {"status": "already_acknowledged"}
// when no such item is queued and the run's turn shows the delivery committed; or a code.
// Takes the outbox lock for the whole reading and change.
support::Result<nlohmann::json, std::string> acknowledge_append_item(
    const OutboxContext& context, std::string_view item_id, std::string_view conversation_id,
    const turn_journal::RunAuthority& run);

}  // namespace tesselin::append_outbox

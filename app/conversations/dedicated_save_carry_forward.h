// What a save of a dedicated Journey conversation carries forward from the stored
// generation file into the document the page sent, which may lag behind it: earlier
// messages and their evidence, and every companion delivery receipt already committed
// on disk, with the companion checkpoint. A document that would lose a turn is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::conversations {

inline constexpr std::string_view kDedicatedProjectionTurnRegression =
    "dedicated_projection_turn_regression";
inline constexpr std::string_view kDedicatedProjectionReceiptRegression =
    "dedicated_projection_receipt_regression";
inline constexpr std::string_view kDedicatedProjectionReceiptConflict =
    "dedicated_projection_receipt_conflict";

// Puts the stored messages the incoming ones do not reach back in front of them, and the
// stored evidence of messages the incoming document no longer carries back beside it.
// Answers whether `incoming` changed; "dedicated_projection_invalid" when it has no
// messages array.
support::Result<bool, std::string> carry_forward_conversation_messages(const nlohmann::json& stored,
                                                                       nlohmann::json& incoming);

// Requires every stored turn (but `excluded_turn_id`) in `incoming` with the same run and
// harness message ids, gives each incoming turn the receipt its stored turn committed, and
// keeps the companion checkpoint from moving back. Answers whether `incoming` changed, or
// one of the three codes above. A failure may come after some turns were given their
// receipts: the caller then discards `incoming`.
support::Result<bool, std::string> carry_forward_reconciliation_receipts(
    const nlohmann::json& stored, nlohmann::json& incoming,
    std::optional<std::string_view> excluded_turn_id);

// A save larger than the loader reads could be written but never loaded again:
// "dedicated_projection_invalid" then, before anything is parsed or written.
support::Result<void, std::string> check_dedicated_save_size(std::string_view payload);

}  // namespace tesselin::conversations

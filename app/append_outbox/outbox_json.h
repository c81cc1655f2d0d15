// The JSON rules every outbox operation shares: tree equality with strict number kinds, the
// item id rule, and small member readers that treat a missing or mistyped member alike.
//
// This header includes nlohmann's full json.hpp: items are held as the JSON trees they were
// enqueued as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tesselin::append_outbox {

// Deep equality. Object members are compared by key whatever their order; two numbers are
// equal only when both are integers of the same value (signed or unsigned alike) or both
// are floats of the same value, so 1 and 1.0 differ.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Equal in the sense of the rules that compare members: both absent, or both present with
// equal values.
bool same_member(const nlohmann::json& a, const nlohmann::json& b, std::string_view key);

// 1 to 128 bytes; an ASCII letter or digit first, then letters, digits, "-", ".", ":", "_".
bool check_append_item_id(std::string_view text);

// The member, or nullptr when `object` is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member's text when it is a string.
const std::string* string_member(const nlohmann::json& object, std::string_view key);
// True when the member is a string with exactly these bytes.
bool string_is(const nlohmann::json& object, std::string_view key, std::string_view expected);
// The member's value when it is a non-negative JSON integer.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key);
// The member, or a null value when `object` is not an object or lacks it.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);
// The member is the expected text, or absent or null where none is expected.
bool same_optional(const nlohmann::json& object, std::string_view key,
                   const std::optional<std::string>& expected);
// The item of this id and companion conversation.
bool is_item_of(const nlohmann::json& item, std::string_view item_id,
                std::string_view conversation_id);

}  // namespace tesselin::append_outbox

// Reading one member of a JSON value without a record reader: for code that walks
// documents it passes through whole (catalogs, operation records, the page's documents),
// where a member that is missing or of another type counts as not there.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tesselin::support {

// The member `key` of an object; nothing for a missing key or a value that is no object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
nlohmann::json* member(nlohmann::json& object, std::string_view key);

// The value at the path of object keys, nothing when any step is missing.
const nlohmann::json* at(const nlohmann::json& document,
                         std::initializer_list<std::string_view> keys);
nlohmann::json* at(nlohmann::json& document, std::initializer_list<std::string_view> keys);

// The member's text when it is a string.
const std::string* string_member(const nlohmann::json& object, std::string_view key);
const std::string* string_at(const nlohmann::json& document,
                             std::initializer_list<std::string_view> keys);

// True when the member is a string equal to `wanted`.
bool string_is(const nlohmann::json& object, std::string_view key, std::string_view wanted);
bool string_is(const nlohmann::json& document, std::initializer_list<std::string_view> keys,
               std::string_view wanted);

// The member as the reader typed it: an unsigned integer only.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key);

// A non-negative integer, whichever integer kind the value has.
std::optional<std::uint64_t> non_negative_member(const nlohmann::json& object,
                                                 std::string_view key);

// JSON value equality of one member, where a key absent on both sides counts as equal and
// absent on one side as different.
bool same_member(const nlohmann::json& a, const nlohmann::json& b, std::string_view key);

}  // namespace tesselin::support

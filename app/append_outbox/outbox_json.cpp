/*
 * Compares JSON trees and reads their members so that missing and mistyped values give an ordinary
 * answer instead of an exception. The readers build on member, which answers null for anything
 * that is not an object, and json_equal recurses through nested trees. Pointers and references
 * handed out point into the caller's tree, apart from one shared null value, and hold only while
 * that tree lives unchanged.
 */
#include "append_outbox/outbox_json.h"

namespace tesselin::append_outbox {

using nlohmann::json;

namespace {

// An integer may be stored as signed or unsigned, so equal values can differ in kind. Cast to
// unsigned, -1 would become 18446744073709551615 and equal that number, hence the test for value
// >= 0 before the cast.
bool integers_equal(const json& a, const json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const json& signed_one = a_unsigned ? b : a;
  const json& unsigned_one = a_unsigned ? a : b;
  const std::int64_t value = signed_one.get<std::int64_t>();
  return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    return integers_equal(a, b);
  }
  // Comes after the numbers, because a signed and an unsigned 5 have different types yet count as
  // equal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; b cannot hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool same_member(const json& a, const json& b, std::string_view key) {
  const json* left = member(a, key);
  const json* right = member(b, key);
  // At least one pointer is null here, so they are equal only when both are. A member holding JSON
  // null is present and differs from an absent one.
  if (left == nullptr || right == nullptr) return left == right;
  return json_equal(*left, *right);
}

bool check_append_item_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

bool string_is(const json& object, std::string_view key, std::string_view expected) {
  const std::string* value = string_member(object, key);
  return value != nullptr && *value == expected;
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // A stored 5 gives 5 whether signed or unsigned, while -1 and 5.0 give nothing.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

const json& member_or_null(const json& object, std::string_view key) {
  // Static, so the reference returned for a missing member stays valid after the call.
  static const json null_value;
  const json* value = member(object, key);
  return value == nullptr ? null_value : *value;
}

bool same_optional(const json& object, std::string_view key,
                   const std::optional<std::string>& expected) {
  const json* value = member(object, key);
  if (!expected) return value == nullptr || value->is_null();
  return value != nullptr && value->is_string() &&
         value->get_ref<const std::string&>() == *expected;
}

bool is_item_of(const json& item, std::string_view item_id, std::string_view conversation_id) {
  return string_is(item, "itemId", item_id) && string_is(item, "conversationId", conversation_id);
}

}  // namespace tesselin::append_outbox

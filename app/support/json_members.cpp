/*
 * Looks up values inside an nlohmann::json document, handing back pointers into it for values and
 * strings and copies for integers, with null or nullopt for what is missing or of another type.
 * The path, string and integer lookups all end in the const `member`, whose type check makes
 * scalars and arrays read as having no members. A returned pointer holds only while the caller
 * keeps the document alive and that value in place.
 */
#include "support/json_members.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tesselin::support {

using nlohmann::json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

json* member(json& object, std::string_view key) {
  return const_cast<json*>(member(std::as_const(object), key));
}

const json* at(const json& document, std::initializer_list<std::string_view> keys) {
  const json* node = &document;
  // With no keys the loop never runs and the document itself is the answer.
  for (std::string_view key : keys) {
    node = member(*node, key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

json* at(json& document, std::initializer_list<std::string_view> keys) {
  return const_cast<json*>(at(std::as_const(document), keys));
}

const std::string* string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* string_at(const json& document, std::initializer_list<std::string_view> keys) {
  const json* value = at(document, keys);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool string_is(const json& object, std::string_view key, std::string_view wanted) {
  const std::string* text = string_member(object, key);
  return text != nullptr && *text == wanted;
}

bool string_is(const json& document, std::initializer_list<std::string_view> keys,
               std::string_view wanted) {
  const std::string* text = string_at(document, keys);
  return text != nullptr && *text == wanted;
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::uint64_t> non_negative_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // is_number_integer() is true for both integer kinds, but unsigned values have returned above,
  // so nothing over INT64_MAX is read as signed. A parsed "-0" is a signed 0 and gives 0 here,
  // while unsigned_member gives nothing.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool same_member(const json& a, const json& b, std::string_view key) {
  const json* x = member(a, key);
  const json* y = member(b, key);
  // With a null on either side, the pointers are equal only if both are null.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

}  // namespace tesselin::support

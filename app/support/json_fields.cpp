/*
 * Holds the parts of the field readers that need no templates: leaf conversions, error paths and
 * the unknown-key check. Leaf readers fail without a path, and each enclosing reader adds its own
 * segment through under() as the error travels outwards.
 */
#include "support/json_fields.h"

#include <algorithm>
#include <limits>

namespace tesselin::support::json_fields_detail {

Status read_leaf(const nlohmann::json& value, std::string& target) {
  if (!value.is_string()) return fail("json_wrong_type");
  target = value.get_ref<const std::string&>();
  return {};
}

Status read_leaf(const nlohmann::json& value, bool& target) {
  if (!value.is_boolean()) return fail("json_wrong_type");
  target = value.get<bool>();
  return {};
}

Status read_leaf(const nlohmann::json& value, std::uint64_t& target) {
  if (!value.is_number_unsigned()) return fail("json_wrong_type");
  target = value.get<std::uint64_t>();
  return {};
}

// The unsigned case comes first because is_number_integer() is also true for unsigned values.
// 9223372036854775807 passes the range check, while 9223372036854775808 is refused instead of
// wrapping to a negative number.
Status read_leaf(const nlohmann::json& value, std::int64_t& target) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("json_wrong_type");
    }
    target = static_cast<std::int64_t>(unsigned_value);
    return {};
  }
  if (!value.is_number_integer()) return fail("json_wrong_type");
  target = value.get<std::int64_t>();
  return {};
}

Status read_leaf(const nlohmann::json& value, double& target) {
  if (!value.is_number()) return fail("json_wrong_type");
  target = value.get<double>();
  return {};
}

Status read_leaf(const nlohmann::json& value, nlohmann::json& target) {
  target = value;
  return {};
}

namespace {

bool carries_path(const std::string& code) {
  return code == "json_not_object" || code == "json_unknown_key" || code == "json_missing_key" ||
         code == "json_wrong_type" || code == "json_bad_value";
}

}  // namespace

// Builds paths from the inside out: "runId" under "authority" gives "authority.runId", under "[3]"
// gives "[3].authority.runId", and under "records" gives "records[3].authority.runId". No dot goes
// before a bracket.
Error under(std::string_view segment, Error error) {
  if (!carries_path(error.code)) return error;
  std::string path(segment);
  if (!error.context.empty()) {
    if (error.context.front() != '[') path += '.';
    path += error.context;
  }
  error.context = std::move(path);
  return error;
}

std::string index_segment(std::size_t index) { return '[' + std::to_string(index) + ']'; }

// Reports the first undeclared key in the object's iteration order, which is sorted for plain
// json, not the order of the source text.
Status check_known_keys(const nlohmann::json& object, const std::string_view* keys,
                        std::size_t count) {
  const std::string_view* const end = keys + count;
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys, end, std::string_view(key)) == end) {
      return fail("json_unknown_key", key);
    }
  }
  return {};
}

}  // namespace tesselin::support::json_fields_detail

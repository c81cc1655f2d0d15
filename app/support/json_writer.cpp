/*
 * Sends both JSON types and both layouts through one template, so escaping and number text cannot
 * differ between them.
 */
#include "support/json_writer.h"

#include <nlohmann/json.hpp>

namespace tesselin::support {
namespace {

template <class Json>
std::string dump(const Json& value, int indent) {
  // The default handler would throw on invalid UTF-8; an indent of -1 means one line.
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace

std::string write_json_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string write_json_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string write_json_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string write_json_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

}  // namespace tesselin::support

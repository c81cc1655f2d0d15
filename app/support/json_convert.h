// Moving a JSON value between the ordered form (fixed records, written in member order)
// and the plain form (what the bridge and the host client carry) without going through
// text.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tesselin::support {

// Every value arrives exactly as it is: integer kinds, floats, strings byte for byte. The
// plain form keeps its objects' keys sorted, so member order is the only thing that
// changes.
nlohmann::json to_plain_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

}  // namespace tesselin::support

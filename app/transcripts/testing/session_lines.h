// Pi session lines as the readers' tests write them: an entry under its parent, a message
// entry, and a message body with one text block.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tesselin::transcripts::for_testing {

// One session line: an entry of `type` with `id` under `parent` and the members given.
inline std::string line(std::string_view id, std::string_view parent, nlohmann::json members,
                        std::string_view type = "message") {
  members["type"] = type;
  members["id"] = id;
  members["parentId"] = parent.empty() ? nlohmann::json() : nlohmann::json(parent);
  return members.dump() + "\n";
}

inline std::string message(std::string_view id, std::string_view parent, nlohmann::json body) {
  return line(id, parent,
              nlohmann::json{{"timestamp", "t-" + std::string(id)}, {"message", std::move(body)}});
}

inline nlohmann::json said(std::string_view role, std::string_view text,
                           std::string_view stop = "") {
  nlohmann::json body{{"role", role},
                      {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
  if (!stop.empty()) body["stopReason"] = stop;
  return body;
}

}  // namespace tesselin::transcripts::for_testing

// Test fixture: Pi session files written line by line, in the form the real Pi writes them.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/json_writer.h"

namespace tesselin::append_outbox::for_testing {

// Keeps the whole session as one growing string, a JSON object per line, and writes no file
// itself. The header goes in at construction, so it is the first line whatever is called later.
class SessionText {
 public:
  explicit SessionText(const std::string& session_id) {
    text_ = support::write_json_compact(nlohmann::json{{"type", "session"},
                                                       {"version", 3},
                                                       {"id", session_id},
                                                       {"timestamp", "2026-01-01T00:00:00.000Z"},
                                                       {"cwd", "/"}}) +
            "\n";
  }

  SessionText& message(const std::string& id, const std::string& role, const std::string& text,
                       const std::string& timestamp,
                       const std::optional<std::string>& stop_reason = std::nullopt) {
    nlohmann::json message = {
        {"role", role}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
    // Without a stop reason the key is left out altogether, not written as null.
    if (stop_reason) message["stopReason"] = *stop_reason;
    // The first message gets a null parentId, not the session id. After message("a", ...) and
    // message("b", ...) the second line has parentId "a", so the order of calls is the order of
    // the chain.
    nlohmann::json line = {{"type", "message"},
                           {"id", id},
                           {"parentId", parent_ ? nlohmann::json(*parent_) : nlohmann::json()},
                           {"timestamp", timestamp},
                           {"message", message}};
    text_ += support::write_json_compact(line) + "\n";
    parent_ = id;
    return *this;
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<std::string> parent_;
};

}  // namespace tesselin::append_outbox::for_testing

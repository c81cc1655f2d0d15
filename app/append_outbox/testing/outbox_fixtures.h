// Test fixtures: well-formed outbox items to start from, and a clock that moves on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/time.h"

namespace tesselin::append_outbox::for_testing {

// Every reading is one millisecond after the one before, so each save stamps a new time.
class SteppingClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_++));
  }

 private:
  mutable std::atomic<std::int64_t> ms_{1'767'225'600'000};
};

inline nlohmann::json message(const std::string& id, const std::string& role,
                              const std::string& content, const std::string& item_id,
                              std::uint64_t generation = 1,
                              const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  return {{"id", id},
          {"role", role},
          {"content", content},
          {"createdAt", created_at},
          {"metadata", {{"sourceTurnId", item_id}, {"generation", generation}}}};
}

// A legacy ("1.0.0") item of turn `id` in Journey "travel", thread "thread-1".
inline nlohmann::json legacy_item(const std::string& id, const std::string& answer = "Hello.") {
  return {{"schemaVersion", "1.0.0"},
          {"itemId", id},
          {"journeyId", "travel"},
          {"threadId", "thread-1"},
          {"generation", 1},
          {"conversationId", "companion-1"},
          {"sourceInterface", "tesselin-harness"},
          {"createdAt", "2026-01-01T00:00:00.000Z"},
          {"messages",
           {message("user-" + id, "user", "Say hello.", id),
            message("assistant-" + id, "assistant", answer, id)}}};
}

// The same turn as a Pi-backed ("1.1.0") item.
inline nlohmann::json pi_item(const std::string& id) {
  nlohmann::json item = legacy_item(id);
  item["schemaVersion"] = "1.1.0";
  item["runId"] = "run-" + id;
  item["piSessionId"] = "session-1";
  item["piSessionFile"] = "/sessions/session-1.jsonl";
  item["piUserEntryId"] = "u1";
  item["piAssistantEntryId"] = "a1";
  return item;
}

}  // namespace tesselin::append_outbox::for_testing

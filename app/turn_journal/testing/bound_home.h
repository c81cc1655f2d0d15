// Test fixture: an application data folder bound to a real home, and turns to put in it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ostrel_home/home_binding.h"
#include "platform/testing/temp_folder.h"
#include "support/time.h"
#include "turn_journal/run_authority.h"
#include "turn_journal/run_journal.h"

namespace tesselin::turn_journal::for_testing {

// Every reading is a second later than the one before, so each write stamps a new time.
class TickingClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    // The post-increment hands out the old value and then steps, so the first reading is
    // 1,735,689,600 seconds after the Unix epoch, 2025-01-01T00:00:00Z, and the second is
    // 00:00:01Z.
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_++));
  }

 private:
  // Mutable because now() is const, and atomic so that threads sharing the clock do not get the
  // same second.
  mutable std::atomic<std::int64_t> seconds_{1'735'689'600};
};

// SetUp() builds on its own results: marker file, saved binding, resolved data folder. A failed
// ASSERT on the way keeps the test body from running with an empty home_data.
class BoundHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto marker_folder = home / ostrel_home::kHomeMarkerFolderName;
    std::filesystem::create_directories(marker_folder);
    std::filesystem::create_directories(app_data);
    platform::for_testing::write_text(
        marker_folder / ostrel_home::kHomeMarkerFileName,
        R"({"line":"0.3","homeId":"home1234","createdAt":"2025-01-01T00:00:00Z"})");
    // canonical() fails on a path that does not exist, so the folders have to be created before
    // this.
    auto marker = ostrel_home::read_home_marker(std::filesystem::canonical(home).string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    auto saved = ostrel_home::save_home_binding(app_data, *marker);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto data = ostrel_home::resolve_home_data_dir(app_data);
    ASSERT_TRUE(data.has_value()) << data.error();
    home_data = *data;
  }

  // Turn and message ids are built from the run id while thread, session and generation stay the
  // same, so two runs look like two turns of one conversation.
  static RunAuthority run(const std::string& run_id, const std::string& journey = "travel") {
    RunAuthority r;
    r.schema_version = "0.1.0";
    r.journey_id = journey;
    r.run_id = run_id;
    r.turn_id = "turn-" + run_id;
    r.thread_id = "thread-1";
    r.harness_conversation_id = "harness-1";
    r.generation = 1;
    r.pi_session_id = "session-1";
    r.pi_session_file = "/sessions/session-1.jsonl";
    r.ostrel_conversation_id = "companion-1";
    r.activation_receipt_activated_at = "2025-01-01T00:00:00.000Z";
    r.harness_user_message_id = "user-" + run_id;
    r.harness_assistant_message_id = "assistant-" + run_id;
    return r;
  }

  std::filesystem::path journal_file(const std::string& journey = "travel") const {
    return home_data / "turn-journal" / (journey + ".json");
  }

  // Members are initialised in this order: both paths need tmp, and access takes stripes, app_data
  // and clock, so it has to stay last.
  platform::for_testing::TempFolder tmp;
  std::filesystem::path app_data = tmp / "app";
  std::filesystem::path home = tmp / "home";
  std::filesystem::path home_data;
  TickingClock clock;
  JourneyProjectionPersistenceState stripes;
  TurnJournalAccess access{stripes, app_data, clock};
};

}  // namespace tesselin::turn_journal::for_testing

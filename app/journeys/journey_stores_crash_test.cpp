// The Journey registry, the preferences and the thread records against a power cut at every
// point of their writes: only what was synced survives (platform/testing/crash_states.h). Each
// state opens with the old content or the new, and with the new from the answer on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <string>

#include "journeys/journey_preferences.h"
#include "journeys/journey_registry.h"
#include "journeys/journey_threads.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/crash_states.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::CrashState;
using platform::for_testing::TempFolder;
using ::testing::IsEmpty;

template <typename Loaded>
std::string described(const Loaded& loaded) {
  if (!loaded) return "error: " + loaded.error();
  return *loaded ? **loaded : std::string("none");
}

support::Result<void, std::string> user_channel(const json&) { return {}; }

class JourneyStoresCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { ostrel_host::for_testing::bind_fixture_home(app_data.path(), home); }

  void report(const platform::for_testing::CrashRun& run, std::string_view name) {
    std::cout << run.summary(name) << std::endl;
    EXPECT_THAT(run.failures, IsEmpty());
  }

  TempFolder app_data{"journeys-crash-app-data"};
  TempFolder homes{"journeys-crash-homes"};
  fs::path home = homes / "ana";
};

std::string registry_text(const std::string& id) {
  return support::write_json_compact(json{{"schemaVersion", "0.1.0"},
                                          {"source", "ostrel"},
                                          {"syncedAt", "2026-01-01T00:00:00.000Z"},
                                          {"roots", json::array({{{"id", id}, {"name", id}}})}});
}

// The home's first publish makes its data folder as well.
TEST_F(JourneyStoresCrashTest, AnAnsweredRegistryPublishSurvives) {
  auto run = platform::for_testing::check_crash_states(
      app_data.path(),
      [&] {
        auto data = ostrel_home::resolve_home_data_dir(app_data.path());
        ASSERT_TRUE(data) << data.error();
        ASSERT_TRUE(publish_journey_registry(*data, registry_text("first")));
        platform::for_testing::mark("first");
        ASSERT_TRUE(publish_journey_registry(*data, registry_text("second")));
        platform::for_testing::mark("second");
      },
      [&](const CrashState& state) {
        return platform::for_testing::at_least_acknowledged(
            state, described(load_journey_registry(app_data.path())), "none",
            {{"first", registry_text("first")}, {"second", registry_text("second")}});
      });
  report(run, "Journey registry");
}

TEST_F(JourneyStoresCrashTest, AnAnsweredPreferencesSaveSurvives) {
  auto run = platform::for_testing::check_crash_states(
      app_data.path(),
      [&] {
        ASSERT_TRUE(save_journey_preferences(app_data.path(), "{\"a\":1}"));
        platform::for_testing::mark("first");
        ASSERT_TRUE(save_journey_preferences(app_data.path(), "{\"a\":2}"));
        platform::for_testing::mark("second");
      },
      [&](const CrashState& state) {
        return platform::for_testing::at_least_acknowledged(
            state, described(load_journey_preferences(app_data.path())), "none",
            {{"first", "{\"a\":1}"}, {"second", "{\"a\":2}"}});
      });
  report(run, "Journey preferences");
}

// A preferences file the page could not use is set aside before the save: at no point is the
// user's file gone from both places.
TEST_F(JourneyStoresCrashTest, PreferencesSetAsideAreKeptAtEveryPoint) {
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "{\"refused\":true}"));
  const fs::path folder = app_data / "homes" / "home-0001";
  auto run = platform::for_testing::check_crash_states(
      app_data.path(),
      [&] {
        ASSERT_TRUE(save_journey_preferences(app_data.path(), "{}", true));
        platform::for_testing::mark("ack");
      },
      [&](const CrashState& state) -> std::string {
        const std::string now = described(load_journey_preferences(app_data.path()));
        bool kept = now == "{\"refused\":true}";
        for (const auto& [path, entry] : state.tree) {
          if (path.find("journey-preferences.json.unreadable-") != std::string::npos &&
              entry.text() == "{\"refused\":true}") {
            kept = true;
          }
        }
        if (!kept) return "the file set aside is lost; the store opens as [" + now + "]";
        // Once it is aside, and before the new text is in, there are no preferences: the
        // page could not use the ones it set aside.
        if (now == "none" && !state.after("ack")) return {};
        return platform::for_testing::old_or_new(state, now, "{\"refused\":true}", "{}");
      });
  report(run, "Journey preferences set aside");
}

std::string thread_record(const std::string& note) {
  return support::write_json_compact(
      json{{"schemaVersion", "1.0.0"},
           {"thread", {{"journeyId", "trip"}, {"runtimeChannel", "user"}, {"note", note}}},
           {"savedAt", "2026-01-01T00:00:00.000Z"}});
}

// The home's first thread record makes the records' folder.
TEST_F(JourneyStoresCrashTest, AnAnsweredThreadRecordSaveSurvives) {
  JourneyProvisioningState lifecycle;
  auto run = platform::for_testing::check_crash_states(
      app_data.path(),
      [&] {
        ASSERT_TRUE(save_journey_thread(app_data.path(), lifecycle, "trip", thread_record("one"),
                                        user_channel));
        platform::for_testing::mark("first");
        ASSERT_TRUE(save_journey_thread(app_data.path(), lifecycle, "trip", thread_record("two"),
                                        user_channel));
        platform::for_testing::mark("second");
      },
      [&](const CrashState& state) {
        return platform::for_testing::at_least_acknowledged(
            state, described(load_journey_thread(app_data.path(), "trip", user_channel)), "none",
            {{"first", thread_record("one")}, {"second", thread_record("two")}});
      });
  report(run, "Journey thread record");
}

}  // namespace
}  // namespace tesselin::journeys

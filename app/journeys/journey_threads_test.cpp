/*
 * Runs the thread and preferences functions against real files in temporary folders. The fixture
 * binds a home and turns each load or save into a string: the stored text, "null", "ok" or "error:
 * " with the sentence. Tests compare those strings and also touch the files directly, to plant
 * records that a save would refuse and to show that a refusal left the disk as it was. Saves
 * through the fixture share one lifecycle state, so a reservation held in a test affects them.
 */
#include "journeys/journey_threads.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journeys/journey_preferences.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The user build's rule: a record of another channel is refused.
support::Result<void, std::string> user_channel(const json& thread) {
  // A thread that names no channel counts as "user", which is why the records from
  // with_generations pass although they carry no runtimeChannel.
  if (thread.value("runtimeChannel", std::string("user")) == "user") return {};
  return std::unexpected(std::string("This conversation belongs to another Tesselin build."));
}

// The uneven spacing, the line break and the two-byte character are there on purpose: a save that
// parsed and dumped the record again would change the bytes and fail the comparison.
std::string record(std::string_view journey, std::string_view channel = "user") {
  return "{ \"schemaVersion\": \"1.0.0\",\n \"thread\": {\"journeyId\": \"" + std::string(journey) +
         "\", \"runtimeChannel\": \"" + std::string(channel) +
         "\", \"note\": \"caf\xC3\xA9\"},"
         " \"savedAt\": \"2026-01-01T00:00:00.000Z\"}";
}

class JourneyThreadTest : public ::testing::Test {
 protected:
  // Without this binding the home's data folder cannot be resolved and each load and save would
  // stop there, as the unbound test shows.
  void SetUp() override { ostrel_host::for_testing::bind_fixture_home(app_data.path(), home); }

  fs::path threads() const { return app_data / "homes" / "home-0001" / "journey-threads"; }

  // Folds the three outcomes into one string. "null" cannot be confused with a record here, since
  // the records in these tests are objects.
  std::string load(std::string_view journey) {
    auto loaded = load_journey_thread(app_data.path(), journey, user_channel);
    if (!loaded) return "error: " + loaded.error();
    return *loaded ? **loaded : std::string("null");
  }
  std::string save(std::string_view journey, std::string_view payload) {
    auto saved = save_journey_thread(app_data.path(), lifecycle, journey, payload, user_channel);
    return saved ? std::string("ok") : "error: " + saved.error();
  }

  JourneyProvisioningState lifecycle;
  TempFolder app_data{"threads-app-data"};
  TempFolder homes{"threads-homes"};
  // Built from homes, so it has to be declared after it: members are initialized in the order of
  // declaration.
  fs::path home = homes / "ana";
};

TEST_F(JourneyThreadTest, ASavedRecordComesBackByteForByte) {
  EXPECT_EQ(load("trip"), "null");
  EXPECT_EQ(save("trip", record("trip")), "ok");
  EXPECT_EQ(load("trip"), record("trip"));
  EXPECT_EQ(read_text(threads() / "trip.json"), record("trip"));
  // The folder holds nothing but the record, so the staged write left no temporary file behind.
  EXPECT_THAT(entry_names(threads()), ElementsAre("trip.json"));
  EXPECT_EQ(journey_thread_operation_path(app_data.path(), "trip").value(),
            app_data / "homes" / "home-0001" / "journey-thread-operations" / "trip.json");
}

TEST_F(JourneyThreadTest, ARecordOfAnotherJourneyVersionOrChannelIsRefusedAndNothingWritten) {
  const std::string mismatch =
      "error: Journey thread authority does not match the requested Journey.";
  // Ids are compared with their case, so "Trip" is another Journey than "trip".
  EXPECT_EQ(save("trip", record("Trip")), mismatch);
  EXPECT_EQ(save("trip", R"({"schemaVersion":"1.0.1","thread":{"journeyId":"trip"}})"), mismatch);
  // A version that is a number must come back as a mismatch and not as an exception from the JSON
  // library.
  EXPECT_EQ(save("trip", R"({"schemaVersion":1,"thread":{"journeyId":"trip"}})"), mismatch);
  EXPECT_EQ(save("trip", R"({"schemaVersion":"1.0.0"})"), mismatch);
  EXPECT_EQ(save("trip", record("trip", "development")),
            "error: This conversation belongs to another Tesselin build.");
  EXPECT_THAT(save("trip", "{"), StartsWith("error: Could not parse Journey thread: "));
  // The payload matches the requested id here, so the refusal can only come from the check of the
  // id itself.
  EXPECT_EQ(save("a/b", record("a/b")), "error: Journey id contains unsupported characters.");
  EXPECT_FALSE(fs::exists(threads() / "trip.json"));

  fs::create_directories(threads());
  // Written directly because a save would refuse it. The load has its own sentence for a mismatch,
  // different from the save's.
  write_text(threads() / "trip.json", record("other"));
  EXPECT_EQ(load("trip"), "error: Stored Journey thread authority is invalid.");
  write_text(threads() / "trip.json", record("trip", "development"));
  EXPECT_EQ(load("trip"), "error: This conversation belongs to another Tesselin build.");
}

TEST_F(JourneyThreadTest, ARecordThatIsThereButUnreadableIsNeverTakenForNone) {
  // A folder in the record's place makes the read fail with something other than a missing file.
  fs::create_directories(threads() / "trip.json");
  EXPECT_THAT(load("trip"), StartsWith("error: Could not load Journey thread: "));
  fs::remove(threads() / "trip.json");
  // The link's target does not exist. If the link were followed, the load would report no record
  // and the save would create the target, which the check for elsewhere.json would catch.
  fs::create_symlink(homes / "elsewhere.json", threads() / "trip.json");
  EXPECT_THAT(load("trip"), StartsWith("error: Could not load Journey thread: "));
  // Refused before anything is written: the stored record cannot be read.
  EXPECT_THAT(save("trip", record("trip")), StartsWith("error: Could not load Journey thread: "));
  EXPECT_FALSE(fs::exists(homes / "elsewhere.json"));
  fs::remove(threads() / "trip.json");
  // One byte over the limit. The spaces are not valid JSON either, so the load sentence, and not
  // the parse one, shows that the size is judged first.
  write_text(threads() / "trip.json", std::string(kJourneyThreadMaxBytes + 1, ' '));
  EXPECT_THAT(load("trip"), StartsWith("error: Could not load Journey thread: "));
}

TEST_F(JourneyThreadTest, PreferencesAreTheTextLastSavedAndOnlyAbsenceIsNone) {
  auto load_preferences = [&] {
    auto loaded = load_journey_preferences(app_data.path());
    if (!loaded) return "error: " + loaded.error();
    return *loaded ? **loaded : std::string("null");
  };
  EXPECT_EQ(load_preferences(), "null");
  // Saved empty text comes back as "", distinct from the "null" of a file that was never written.
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "").has_value());
  EXPECT_EQ(load_preferences(), "");
  // Preferences are kept as plain text, so content that is not JSON is stored and returned
  // unchanged.
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "not json \xE2\x98\x95").has_value());
  EXPECT_EQ(load_preferences(), "not json \xE2\x98\x95");

  const fs::path file = app_data / "homes" / "home-0001" / "journey-preferences.json";
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_THAT(load_preferences(), StartsWith("error: Could not load Journey preferences: "));
  EXPECT_THAT(save_journey_preferences(app_data.path(), "{}").error(),
              StartsWith("Could not save Journey preferences: "));
  fs::remove(file);
  fs::create_symlink(homes / "elsewhere.json", file);
  EXPECT_THAT(load_preferences(), StartsWith("error: Could not load Journey preferences: "));
  EXPECT_THAT(save_journey_preferences(app_data.path(), "{}").error(),
              StartsWith("Could not save Journey preferences: "));
  EXPECT_FALSE(fs::exists(homes / "elsewhere.json"));
}

TEST_F(JourneyThreadTest, APreferencesFileThePageCouldNotUseIsSetAsideBeforeTheNextSave) {
  const fs::path file = app_data / "homes" / "home-0001" / "journey-preferences.json";
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "{\"refused\": true}").has_value());
  // The third argument asks for the existing file to be set aside first. The old text must then be
  // found in exactly one file beside the new one.
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "{}", true).has_value());
  EXPECT_EQ(read_text(file), "{}");
  std::vector<std::string> aside;
  for (const auto& name : entry_names(file.parent_path())) {
    // Matched by its beginning because the rest of the name is not fixed here.
    if (name.starts_with("journey-preferences.json.unreadable-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(read_text(file.parent_path() / aside[0]), "{\"refused\": true}");
  // With no file there is nothing to set aside; a folder in its place is never written over.
  fs::remove(file);
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "{}", true).has_value());
  fs::remove(file);
  // The same link made the save fail in the test before, where the argument was not passed. With
  // it the save succeeds, and the target must still not be created through the link.
  fs::create_symlink(homes / "elsewhere.json", file);
  ASSERT_TRUE(save_journey_preferences(app_data.path(), "{}", true).has_value());
  EXPECT_FALSE(fs::exists(homes / "elsewhere.json"));
  EXPECT_EQ(read_text(file), "{}");
}

TEST_F(JourneyThreadTest, WithNoHomeBoundNothingIsReadOrWritten) {
  // A folder of its own is needed, as SetUp has already bound a home in app_data.
  TempFolder unbound{"threads-unbound"};
  EXPECT_THAT(load_journey_preferences(unbound.path()).error(),
              StartsWith("Could not resolve app data directory: "));
  EXPECT_THAT(
      save_journey_thread(unbound.path(), lifecycle, "trip", record("trip"), user_channel).error(),
      StartsWith("Could not resolve app data directory: "));
  // An empty listing shows that not even a folder was made on the way to the error.
  EXPECT_TRUE(entry_names(unbound.path()).empty());
}

// Goes through dump so that the save parses real text. The numbers written as signed ints in these
// tests are then read back as unsigned, the kind that the generation match requires.
std::string with_generations(const json& generations) {
  return json{
      {"schemaVersion", "1.0.0"},
      {"thread", {{"journeyId", "trip"}, {"activeGeneration", 1}, {"generations", generations}}},
      {"savedAt", "2026-01-01T00:00:00.000Z"}}
      .dump();
}

TEST_F(JourneyThreadTest, ASaveKeepsEveryGenerationsSessionAndConversation) {
  const json first{{"generation", 1},
                   {"status", "ready"},
                   {"piSessionId", "s-1"},
                   {"piSessionFile", "/sessions/s-1.jsonl"},
                   {"ostrelConversationId", "conversation-1"}};
  ASSERT_EQ(save("trip", with_generations(json::array({first}))), "ok");
  // Shares its session file and conversation with the first generation. That is allowed, since ids
  // are compared only between entries of the same number.
  json second = first;
  second["generation"] = 2;
  second["piSessionId"] = "s-2";
  json closed = first;
  closed["status"] = "inactive";
  // Other members may change and generations may be added.
  EXPECT_EQ(save("trip", with_generations(json::array({closed, second}))), "ok");

  const std::string kept = load("trip");
  // Each id is first changed and then removed on its own, which covers both the value and the
  // presence comparison. Starting from closed keeps the status equal to the stored one.
  for (const char* key : {"piSessionId", "piSessionFile", "ostrelConversationId"}) {
    json changed = closed;
    changed[key] = "elsewhere";
    EXPECT_EQ(save("trip", with_generations(json::array({changed, second}))),
              "error: " + std::string(kThreadGenerationsChanged))
        << key;
    changed.erase(key);
    EXPECT_EQ(save("trip", with_generations(json::array({changed, second}))),
              "error: " + std::string(kThreadGenerationsChanged))
        << key;
  }
  // Generation 1 is left out altogether, which is refused like a changed id.
  EXPECT_EQ(save("trip", with_generations(json::array({second}))),
            "error: " + std::string(kThreadGenerationsChanged));
  // None of the seven refused saves, two for each of three keys and the one above, altered the
  // record.
  EXPECT_EQ(load("trip"), kept);
}

TEST_F(JourneyThreadTest, ASaveWaitsForNoLifecycleOperationAndNeverReplacesADamagedRecord) {
  ASSERT_EQ(save("trip", record("trip")), "ok");
  {
    // The reservation lasts until the end of this block. Inside it a save of "trip" is refused at
    // once while "other" goes through, and after it "trip" can be saved again.
    auto held = reserve_journey_lifecycle(lifecycle, "trip", "busy", "poisoned");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(save("trip", record("trip")), "error: " + std::string(kJourneyLifecycleActive));
    EXPECT_EQ(save("other", record("other")), "ok");
  }
  EXPECT_EQ(save("trip", record("trip")), "ok");

  // A record cut off in the middle has no generations to compare with, so the save is refused with
  // the load's sentence and the damaged text stays in place.
  write_text(threads() / "trip.json", "{\"schemaVersion\": \"1.0.0\", \"thr");
  EXPECT_THAT(save("trip", record("trip")), StartsWith("error: Could not parse Journey thread: "));
  EXPECT_EQ(read_text(threads() / "trip.json"), "{\"schemaVersion\": \"1.0.0\", \"thr");
}

}  // namespace
}  // namespace tesselin::journeys

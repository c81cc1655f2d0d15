/*
 * Exercises the path choice, the two loads and the metadata view against real files in temporary
 * folders. The fixture binds a home to an app data folder, and each test then writes thread
 * records or conversation files below that home's data folder and compares the answers. The
 * metadata view is also tested without the fixture, since it needs only a JSON document.
 */
#include "conversations/dedicated_conversation_file.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "conversations/projection_persistence.h"
#include "ostrel_home/home_binding.h"
#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Every fixture test works on Journey j-1, and the loads ask for generation 2. The helpers flatten
// results to plain strings, so a test can compare a path, a text or an error sentence with one
// EXPECT_EQ.
class DedicatedConversationFileTest : public ::testing::Test {
 protected:
  // The marker has to be on disk before it is read, and the binding is saved from the marker that
  // was read. Without the binding each path request would stop at the unresolved home.
  void SetUp() override {
    fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
    write_text(home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
               R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    ASSERT_TRUE(ostrel_home::save_home_binding(app_data.path(), *marker).has_value());
    // The home's data lies below the app data folder under its homeId, not in the home folder that
    // holds the marker.
    home_data = app_data / "homes" / "home-0001";
  }

  // Writing again replaces the record, and a test that never calls this runs with no record at
  // all.
  void write_thread_record(std::string_view thread_id) {
    fs::create_directories(home_data / "journey-threads");
    write_text(home_data / "journey-threads" / "j-1.json",
               json{{"schemaVersion", "1.0.0"},
                    {"thread", {{"journeyId", "j-1"}, {"threadId", thread_id}}}}
                   .dump());
  }

  // Paths are given relative to the conversations folder, so the expectations do not depend on
  // where the temporary folders lie.
  std::string where(std::string_view thread, std::uint64_t generation) {
    auto path = dedicated_conversation_generation_path(app_data.path(), "j-1", thread, generation);
    if (!path) return path.error();
    return fs::relative(*path, home_data / kDedicatedConversationsFolderName).string();
  }

  // The answer of both loads for the file at `relative`: the text, "null" or the error.
  std::pair<std::string, std::string> load(std::string_view thread = "T") {
    // Both loads run on the same file, which lets a test show where they differ: "not json" is a
    // good answer from the first and an error from the second.
    auto text = load_dedicated_journey_conversation(app_data.path(), "j-1", thread, 2);
    auto view = load_dedicated_journey_conversation_metadata(app_data.path(), "j-1", thread, 2);
    const auto show = [](const auto& r) {
      return r ? (*r ? **r : std::string("null")) : r.error();
    };
    return {show(text), show(view)};
  }

  TempFolder app_data{"dedicated-app-data"};
  TempFolder homes{"dedicated-homes"};
  // Members are initialised in the order they are declared, so homes has to stay above this line.
  fs::path home = homes / "ana";
  fs::path home_data;
};

TEST_F(DedicatedConversationFileTest, TheJourneyThreadRecordChoosesTheFolder) {
  // Without a record even the Journey thread has its own folder.
  EXPECT_EQ(where("T", 1), "j-1/threads/T/generation-1.json");
  write_thread_record("T");
  // The same thread T that had its own folder a moment ago now has the Journey-level file; only
  // the record has changed.
  EXPECT_EQ(where("T", 12), "j-1/generation-12.json");
  EXPECT_EQ(where("child-1", 3), "j-1/threads/child-1/generation-3.json");
}

TEST_F(DedicatedConversationFileTest, ADamagedThreadRecordIsNotTakenForNone) {
  write_thread_record("T");
  const fs::path record = home_data / "journey-threads" / "j-1.json";
  // The first text is cut off and does not parse, the second parses but is no object. Either must
  // give an error and not the "threads" path that a missing record gives.
  for (const std::string& text : {std::string("{\"schemaVersion\":"), std::string("[]")}) {
    write_text(record, text);
    const std::string answer = where("T", 1);
    EXPECT_TRUE(answer.starts_with("Could not parse Journey thread") ||
                answer == "Stored Journey thread authority is invalid.")
        << text << ": " << answer;
  }
  fs::remove(record);
  // A folder in the record's place stands for a record that exists but cannot be loaded.
  fs::create_directory(record);
  EXPECT_TRUE(where("T", 1).starts_with("Could not load Journey thread: ")) << where("T", 1);
}

TEST_F(DedicatedConversationFileTest, IdsAndGenerationAreCheckedInOrder) {
  write_thread_record("T");
  // Zero is tried for the recorded thread and for another one because the two branches refuse it
  // in different places.
  EXPECT_EQ(where("T", 0), kGenerationMustBePositive);
  EXPECT_EQ(where("other", 0), kGenerationMustBePositive);
  // Both the thread id and the generation are wrong here, and the id's refusal must win.
  EXPECT_EQ(where("a/b", 0), shell::kPiSessionIdRefusal);
  EXPECT_EQ(where("", 1), shell::kPiSessionIdRefusal);
  auto bad_journey = dedicated_conversation_generation_path(app_data.path(), "j.1", "T", 1);
  EXPECT_EQ(bad_journey.error(), shell::kJourneyIdRefusal);
  // This folder has no home binding, so the request fails before the ids are looked at.
  TempFolder unbound{"dedicated-unbound"};
  auto no_home = dedicated_conversation_generation_path(unbound.path(), "j-1", "T", 1);
  EXPECT_EQ(no_home.error(),
            "Could not resolve app data directory: " + std::string(ostrel_home::kUnboundSentence));
}

TEST_F(DedicatedConversationFileTest, TheLoadsAnswerTheFileOrItsCode) {
  write_thread_record("T");
  const fs::path file = home_data / kDedicatedConversationsFolderName / "j-1" / "generation-2.json";
  EXPECT_EQ(load(), std::make_pair(std::string("null"), std::string("null")));

  fs::create_directories(file.parent_path());
  // The text load does not parse, so it hands back even this text as stored.
  write_text(file, "not json");
  EXPECT_EQ(load(),
            std::make_pair(std::string("not json"), std::string(kDedicatedProjectionInvalid)));

  write_text(file, "{\"conversation\":[]}");
  EXPECT_EQ(load().second, kDedicatedProjectionInvalid);

  // The byte FF can never occur in UTF-8, so the shared read step refuses the file for both loads.
  write_text(file, std::string("{\"a\":\"\xff\"}"));
  EXPECT_EQ(load(), std::make_pair(std::string(kDedicatedProjectionUnavailable),
                                   std::string(kDedicatedProjectionUnavailable)));

  // A link is refused even to a good document; one to nothing is no conversation.
  const fs::path target = home_data / "elsewhere.json";
  write_text(target, "{\"conversation\":{}}");
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(load(), std::make_pair(std::string(kDedicatedProjectionInvalid),
                                   std::string(kDedicatedProjectionInvalid)));
  // The link itself remains, but with its target gone the answer changes from invalid to nothing.
  fs::remove(target);
  EXPECT_EQ(load(), std::make_pair(std::string("null"), std::string("null")));
  fs::remove(file);

  fs::create_directory(file);
  EXPECT_EQ(load().first, kDedicatedProjectionInvalid);
}

TEST_F(DedicatedConversationFileTest, TheByteBoundIsOneHundredTwentyEightMebibytes) {
  const fs::path file =
      home_data / kDedicatedConversationsFolderName / "j-1" / "threads" / "T" / "generation-2.json";
  fs::create_directories(file.parent_path());
  { std::ofstream{file}; }
  // resize_file sets the length without writing the content by hand; the added bytes read as zero,
  // which is valid UTF-8, so only the size is under test.
  fs::resize_file(file, kDedicatedConversationMaxBytes);
  auto exact = load_dedicated_journey_conversation(app_data.path(), "j-1", "T", 2);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ((*exact)->size(), kDedicatedConversationMaxBytes);
  // Drops the 128 MiB text before the next load.
  exact = {};
  // One byte past the bound must be refused, which shows that the bound itself is still allowed.
  fs::resize_file(file, kDedicatedConversationMaxBytes + 1);
  EXPECT_EQ(load().first, kDedicatedProjectionInvalid);
}

TEST(DedicatedConversationMetadata, CopiesTheIdentityAndNeverTheMessages) {
  const auto parsed = support::parse_json_strict(R"({
    "schemaVersion": "0.9.0", "savedAt": "2025-01-01T00:00:00Z", "extra": 1,
    "conversation": {"id": "T", "journeyId": "j-1", "createdAt": "c",
                     "liveIdentity": {"generation": 2, "piSessionId": "p"},
                     "reconciliation": {"turns": []},
                     "messages": [{"id": "m1"}], "steeringEvidence": []}})");
  ASSERT_TRUE(parsed.has_value());
  auto view = read_dedicated_conversation_metadata(*parsed);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->dump(), R"({"conversation":{"createdAt":"c","id":"T","journeyId":"j-1",)"
                          R"("liveIdentity":{"generation":2,"piSessionId":"p"},"messages":[],)"
                          R"("reconciliation":{"turns":[]}},"savedAt":"2025-01-01T00:00:00Z",)"
                          R"("schemaVersion":"0.9.0"})");

  // Members missing from the conversation are left out, the two document members become null, and
  // messages is there even though the input had none.
  auto bare = read_dedicated_conversation_metadata(json{{"conversation", json::object()}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->dump(),
            R"({"conversation":{"messages":[]},"savedAt":null,"schemaVersion":null})");

  // The three refusals are a document that is no object, a conversation of the wrong type and a
  // missing conversation.
  for (const json& refused : {json::array(), json{{"conversation", "x"}}, json::object()}) {
    auto result = read_dedicated_conversation_metadata(refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error(), kDedicatedProjectionInvalid);
  }
}

}  // namespace
}  // namespace tesselin::conversations

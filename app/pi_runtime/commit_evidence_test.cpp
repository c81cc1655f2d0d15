#include "pi_runtime/commit_evidence.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const CommitEvidenceTurn kTurn{"travel", "turn-1", "run-1"};

json commit_data() {
  return {{"type", "ostrel_commit"}, {"schemaVersion", "0.1.0"}, {"turnId", "turn-1"},
          {"runId", "run-1"},        {"phase", "user"},          {"status", "committed"}};
}

std::string line_of(const std::string& custom_type, const json& data) {
  return json{{"type", "custom"}, {"customType", custom_type}, {"id", "ab12cd34"}, {"data", data}}
      .dump();
}

std::optional<std::string> commit(const json& data) {
  return read_ostrel_context_entries(kTurn, line_of("tesselin_ostrel_commit", data));
}

TEST(CommitEvidenceLines, ACommitOfThisTurnIsCheckedTrimmedAndSorted) {
  json data = commit_data();
  data["ostrelMessageId"] = std::string(4096, 'm');
  data["ostrelConversationId"] = "";
  data["reasonCode"] = std::string(4097, 'r');
  data["piUserEntryId"] = 7;
  data["ostrelMessageCount"] = 3;
  data["extra"] = "dropped";
  data["piEvidence"] = {
      {"userEntryId", "u1"}, {"leafEntryId", ""}, {"entryCount", 4}, {"other", "x"}};
  EXPECT_EQ(commit(data),
            R"({"ostrelMessageCount":3,"ostrelMessageId":")" + std::string(4096, 'm') +
                R"(","phase":"user","piEvidence":{"entryCount":4,"userEntryId":"u1"},)"
                R"("runId":"run-1","schemaVersion":"0.1.0","status":"committed",)"
                R"("turnId":"turn-1","type":"ostrel_commit"})");

  for (const json& count : {json(-1), json(2.5), json("3")}) {
    json counted = commit_data();
    counted["ostrelMessageCount"] = count;
    EXPECT_EQ(commit(counted),
              R"({"phase":"user","runId":"run-1","schemaVersion":"0.1.0","status":"committed",)"
              R"("turnId":"turn-1","type":"ostrel_commit"})")
        << count;
  }
  json assistant_failed = commit_data();
  assistant_failed["phase"] = "assistant";
  assistant_failed["status"] = "failed";
  assistant_failed["piEvidence"] = "not an object";
  EXPECT_TRUE(commit(assistant_failed).has_value());
}

TEST(CommitEvidenceLines, OtherLinesGiveNothing) {
  auto changed = [](const char* key, json value) {
    json data = commit_data();
    if (value.is_null()) {
      data.erase(key);
    } else {
      data[key] = std::move(value);
    }
    return line_of("tesselin_ostrel_commit", data);
  };
  const std::vector<std::string> lines = {
      changed("turnId", "turn-2"),
      changed("runId", "run-2"),
      changed("schemaVersion", "0.2.0"),
      changed("phase", "system"),
      changed("status", "pending"),
      changed("type", "ostrel_context"),
      changed("runId", nullptr),
      line_of("other_custom_type", commit_data()),
      json{{"type", "message"}, {"customType", "tesselin_ostrel_commit"}, {"data", commit_data()}}
          .dump(),
      json{{"type", "custom"}, {"customType", "tesselin_ostrel_commit"}}.dump(),
      "{not json",
      "",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(read_ostrel_context_entries(kTurn, line), std::nullopt) << line;
  }
}

TEST(CommitEvidenceLines, AContextRecordIsBuiltAnew) {
  auto context = [](json persona, std::string journey = "travel", std::string mode = "ostrel") {
    json data = {{"type", "ostrel_context"},
                 {"schemaVersion", "0.1.0"},
                 {"turnId", "turn-1"},
                 {"runId", "run-1"},
                 {"persona", std::move(persona)},
                 {"journeyId", journey},
                 {"mode", mode},
                 {"secret", "not copied"}};
    return read_ostrel_context_entries(kTurn, line_of("tesselin_ostrel_context", data));
  };
  EXPECT_EQ(context("navigator-2"),
            R"({"journeyId":"travel","mode":"ostrel","persona":"navigator-2","runId":"run-1",)"
            R"("schemaVersion":"0.1.0","turnId":"turn-1","type":"ostrel_context"})");
  EXPECT_TRUE(context(std::string(128, 'a')).has_value());
  for (const json& persona :
       {json(std::string(129, 'a')), json("Navigator"), json("a_b"), json(""), json(5)}) {
    EXPECT_EQ(context(persona), std::nullopt) << persona;
  }
  EXPECT_EQ(context("navigator", "other"), std::nullopt);
  EXPECT_EQ(context("navigator", "travel", "plain"), std::nullopt);
}

TEST(CommitEvidenceLines, ACarriageReturnBeforeTheLineFeedIsDropped) {
  EXPECT_EQ(
      read_ostrel_context_entries(kTurn, line_of("tesselin_ostrel_commit", commit_data()) + "\r"),
      commit(commit_data()));
}

TEST(CommitEvidenceFolders, TheSlugIsMadeFromTheHomesFolder) {
  EXPECT_EQ(pi_session_folder_slug("/home/ada/Ostrel Homes/ana"), "--home-ada-Ostrel Homes-ana--");
  EXPECT_EQ(pi_session_folder_slug("C:\\Users\\me\\Home"), "--C--Users-me-Home--");
  EXPECT_EQ(pi_session_folder_slug("//srv/share"), "--srv-share--");
}

class CommitEvidenceTest : public ::testing::Test {
 protected:
  CommitEvidenceTest() {
    binding_.home_dir = temp_ / "user";
    binding_.ostrel_home = "/homes/ana";
    environment_.unset("PI_CODING_AGENT_SESSION_DIR");
    environment_.unset("PI_CODING_AGENT_DIR");
    authority_.journey_id = "travel";
    authority_.pi_session_id = "0195-abc";
    authority_.correlation.turn_id = "turn-1";
    authority_.correlation.run_id = "run-1";
  }

  fs::path default_folder() const {
    return temp_ / "user" / ".pi" / "agent" / "sessions" / "--homes-ana--";
  }

  static void write(const fs::path& path, const std::string& text,
                    fs::file_time_type when = fs::file_time_type::clock::now()) {
    fs::create_directories(path.parent_path());
    platform::for_testing::write_text(path, text);
    fs::last_write_time(path, when);
  }

  platform::for_testing::TempFolder temp_;
  runtime_binding::RuntimeChannelBinding binding_;
  turn_journal::RunAuthority authority_;
  platform::for_testing::ScopedEnvironment environment_;
};

TEST_F(CommitEvidenceTest, TheSessionsFolderFollowsPisVariables) {
  const fs::path user = temp_ / "user";
  struct Case {
    std::optional<std::string> session_dir;
    std::optional<std::string> agent_dir;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, default_folder()},
      // An empty variable is no variable, for Pi and so for us.
      {"", "", default_folder()},
      {"~/pi-sessions", std::nullopt, user / "pi-sessions"},
      {"/srv/sessions", "/srv/agent", "/srv/sessions"},
      {std::nullopt, "~", user / "sessions" / "--homes-ana--"},
      {"", "/srv/agent", fs::path("/srv/agent/sessions/--homes-ana--")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    auto set = [&](const char* name, const std::optional<std::string>& value) {
      value ? environment_.set(name, *value) : environment_.unset(name);
    };
    set("PI_CODING_AGENT_SESSION_DIR", c.session_dir);
    set("PI_CODING_AGENT_DIR", c.agent_dir);
    auto folder = pi_commit_sessions_folder(binding_);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, c.folder);
  }

  binding_.home_dir.clear();
  environment_.unset("PI_CODING_AGENT_SESSION_DIR");
  environment_.unset("PI_CODING_AGENT_DIR");
  EXPECT_EQ(pi_commit_sessions_folder(binding_).error(),
            "Could not resolve home directory for Pi sessions.");
  environment_.set("PI_CODING_AGENT_SESSION_DIR", "~/x");
  EXPECT_EQ(pi_commit_sessions_folder(binding_).error(),
            "Could not expand home directory for Pi sessions.");
}

TEST_F(CommitEvidenceTest, TheNewestSessionFileOfTheTurnIsReadInLineOrder) {
  const auto now = fs::file_time_type::clock::now();
  const std::string mine = line_of("tesselin_ostrel_commit", commit_data());
  json assistant = commit_data();
  assistant["phase"] = "assistant";
  const std::string theirs = line_of("tesselin_ostrel_commit", assistant);
  write(default_folder() / "2025-01-01_0195-abc.jsonl", mine + "\n", now - std::chrono::hours(1));
  write(default_folder() / "2025-01-02_0195-abc.jsonl",
        R"({"type":"session","id":"0195-abc"})"
        "\n" +
            mine + "\r\n{torn\n" + theirs,
        now);
  write(default_folder() / "2025-01-03_0195-abcd.jsonl", mine + "\n", now + std::chrono::hours(1));

  auto texts = read_ostrel_commit_evidence(binding_, authority_);
  ASSERT_TRUE(texts.has_value()) << texts.error();
  EXPECT_THAT(*texts, ElementsAre(*commit(commit_data()), *commit(assistant)));
}

TEST_F(CommitEvidenceTest, NoSessionFileIsNoEvidenceAndNoFolderIsAnError) {
  auto missing = read_ostrel_commit_evidence(binding_, authority_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::StartsWith("Could not read Pi session directory: "));

  fs::create_directories(default_folder());
  write(default_folder() / "other_0195-xyz.jsonl",
        line_of("tesselin_ostrel_commit", commit_data()));
  auto none = read_ostrel_commit_evidence(binding_, authority_);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());

  // A folder of the right name is not a file to read.
  fs::create_directories(default_folder() / "x_0195-abc.jsonl");
  auto folder = read_ostrel_commit_evidence(binding_, authority_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Could not read the mapped Pi session: file_is_folder");
}

}  // namespace
}  // namespace tesselin::pi_runtime

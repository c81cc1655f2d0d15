/*
 * Runs the leaf search and the user entry listing on real files in a temporary folder. The fixture
 * writes a session text, opens it and turns either result into JSON, a refusal becoming {"error":
 * message}, so answers and refusals are compared in the same way. The cases cover damaged, blank
 * and unfinished endings, the window bounds, links and branch selection.
 */
#include "transcripts/pi_session_leaf.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::transcripts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

nlohmann::json refusal(std::string_view message) { return nlohmann::json{{"error", message}}; }

const std::string kHeader = R"({"type":"session","version":3,"id":"s1","cwd":"/"})";

class PiSessionLeafTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so one test can go through many texts without their
  // contents mixing.
  json leaf(const std::string& text) {
    write_text(path_, text);
    auto file = platform::ReadOnlyFile::open(path_);
    EXPECT_TRUE(file.has_value());
    auto found = inspect_pi_session_leaf(*file, path_);
    if (!found) return json{{"error", found.error()}};
    return *found;
  }
  json users(const std::string& text) {
    write_text(path_, text);
    auto file = platform::ReadOnlyFile::open(path_);
    EXPECT_TRUE(file.has_value());
    auto found = load_dedicated_pi_user_entries(*file);
    if (!found) return json{{"error", found.error()}};
    return *found;
  }

  TempFolder folder_;
  fs::path path_ = folder_ / "s.jsonl";
};

json leaf_of(json id, json type, json role, json stop, json timestamp) {
  return json{{"entryId", id},
              {"entryType", type},
              {"role", role},
              {"stopReason", stop},
              {"timestamp", timestamp}};
}

TEST_F(PiSessionLeafTest, FindsTheLastLine) {
  const std::string a =
      R"({"type":"message","id":"a","timestamp":"t","message":{"role":"assistant","stopReason":"stop"}})";
  const std::string b = R"({"id":"b","message":"not an object"})";
  // The padding of 102,400 bytes exceeds the first window of 65,536, so that window holds no LF
  // before the line and the search must double once to 131,072.
  const std::string big =
      R"({"type":"message","id":"big","pad":")" + std::string(100 << 10, 'x') + R"("})";
  struct Case {
    std::string name;
    std::string text;
    json leaf;
  };
  const json a_leaf = leaf_of("a", "message", "assistant", "stop", "t");
  const std::vector<Case> cases = {
      {"empty file", "", nullptr},
      {"header only", kHeader + "\n", nullptr},
      {"white space only", " \n\t\n", nullptr},
      {"trailing blank lines", kHeader + "\n" + a + "\n\n \r\n\n", a_leaf},
      {"one line without LF", a, a_leaf},
      {"no type, message not an object", a + "\n" + b + "\n",
       leaf_of("b", "unknown", nullptr, nullptr, nullptr)},
      {"a last line longer than the first window", a + "\n" + big + "\n",
       leaf_of("big", "message", nullptr, nullptr, nullptr)},
      {"an unfinished last line is not read yet", a + "\n" + R"({"type":"message","id":"c)",
       a_leaf},
      // Lines Pi itself passes over when it reads the file back are passed over here too.
      {"a finished last line that is not JSON", a + "\n{nope\n", a_leaf},
      {"damaged and blank lines after the leaf",
       a + "\n{nope\n\n" + std::string(2, '\0') + "\n{\"id\":\n", a_leaf},
      {"nothing but damaged lines", kHeader + "\n{nope\n", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(leaf(c.text), c.leaf) << c.name;
}

TEST_F(PiSessionLeafTest, RefusesALinkAndALastLineBeyondTheBound) {
  write_text(path_, kHeader + "\n");
  const fs::path link = folder_ / "link.jsonl";
  fs::create_symlink(path_, link);
  auto file = platform::ReadOnlyFile::open(link);
  ASSERT_TRUE(file.has_value());
  // Opening through the link succeeds, so the refusal comes from looking at the path.
  EXPECT_EQ(inspect_pi_session_leaf(*file, link).error(), kLeafNotPlainFile);

  // No LF in the last 64 MiB of a larger file.
  EXPECT_EQ(leaf(kHeader + "\n" + std::string(kLeafLastWindow + 10, ' ') + "x"),
            refusal(kLeafLineBound));
}

TEST_F(PiSessionLeafTest, UserEntriesOfTheBranch) {
  // An empty parent leaves parentId out, which makes the entry a root; without a stamp the line
  // has no timestamp.
  const auto user = [](std::string id, std::string parent, std::string text, bool stamped = true) {
    json line{{"type", "message"}, {"id", id}, {"message", {{"role", "user"}, {"content", text}}}};
    if (!parent.empty()) line["parentId"] = parent;
    if (stamped) line["timestamp"] = "t-" + id;
    return line.dump() + "\n";
  };
  const std::string tool =
      R"({"type":"message","id":"r","parentId":"u2","message":{"role":"toolResult","content":"out"}})"
      "\n";
  // The last line, r, is the leaf, and its parents lead through u2 and blank to u1. "gone" also
  // hangs from blank but is not on that path, and blank is on it but has no words, so two entries
  // remain. u1 also shows the request being taken out of its envelope, and u2 that a missing
  // timestamp gives an empty string.
  const std::string session =
      kHeader + "\n" + user("u1", "", "[Tesselin Journey authority]\n\nUser request:\n typed ") +
      user("blank", "u1", " \n ") + user("gone", "blank", "off the branch") +
      user("u2", "blank", "plain", false) + tool;
  EXPECT_EQ(users(session),
            json::parse(R"([{"userEntryId":"u1","userText":"typed","recordedAt":"t-u1"},
                                            {"userEntryId":"u2","userText":"plain","recordedAt":""}])"));
  // The repeated id refuses the whole answer, although the new line would be a root and leaf of
  // its own.
  EXPECT_EQ(users(session + user("u2", "", "again")), refusal(kPiSessionDuplicateId));
}

}  // namespace
}  // namespace tesselin::transcripts

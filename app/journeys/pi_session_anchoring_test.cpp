#include "journeys/pi_session_anchoring.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using ::testing::ElementsAre;

class AnchoringTest : public ::testing::Test {
 protected:
  std::string anchor(const std::string& content) {
    write_text(session, content);
    auto anchored = anchor_pi_session_to_journey_folder(session, folder);
    if (!anchored) return "error: " + anchored.error();
    return (*anchored ? "changed: " : "same: ") + read_text(session);
  }

  TempFolder root{"anchoring"};
  fs::path session = root / "2026_abc.jsonl";
  fs::path folder = root / "the work";
};

TEST_F(AnchoringTest, RewritesOnlyTheHeaderToNameTheFolder) {
  const std::string cwd = R"("cwd":")" + folder.string() + R"(")";
  const std::string rest = "\n{\"type\":\"message\",\"id\":\"a1\"}\r\n{\"b\":1.0}\n";
  // Members come back sorted and compact, the lines after the header byte for byte.
  EXPECT_EQ(anchor(R"({"type":"session", "version":3,"id":"s","cwd":"/old"})" + rest),
            std::string("changed: {") + cwd + R"(,"id":"s","type":"session","version":3})" + rest);
  EXPECT_EQ(anchor(R"({"type":"session"})"), "changed: {" + cwd + R"(,"type":"session"})");
  EXPECT_EQ(anchor("{\"type\":\"session\",\"cwd\":7}\r\n{}"),
            "changed: {" + cwd + ",\"type\":\"session\"}\n{}");
  // A folder that differs in letter case is another folder.
  EXPECT_EQ(anchor(R"({"type":"session","cwd":")" + root.path().string() + "/THE WORK\"}\n{}")
                .substr(0, 8),
            "changed:");
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

TEST_F(AnchoringTest, LeavesAnAnchoredOrMissingSessionUntouched) {
  const std::string anchored = R"({"type":"session","cwd":")" + folder.string() + "\"}\n{}";
  write_text(session, anchored);
  const auto before = fs::last_write_time(session);
  auto same = anchor_pi_session_to_journey_folder(session, folder);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(*same);
  EXPECT_EQ(fs::last_write_time(session), before);

  auto missing = anchor_pi_session_to_journey_folder(root / "none.jsonl", folder);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(root / "none.jsonl"));
}

TEST_F(AnchoringTest, RefusesWhatIsNoSessionHeader) {
  const std::string refused = "error: This Conversation's Pi session does not start with a header.";
  for (const std::string& content :
       {std::string(), std::string("not json\n{}"), std::string("[1]\n"),
        std::string(R"({"type":"Session"})"), std::string(R"({"cwd":"/x"})"),
        std::string(R"({"type":"session","type":"session"})"),
        "{\"type\":\"session\",\"pad\":\"" + std::string(kPiSessionHeaderMaxBytes, 'x') + "\"}"}) {
    EXPECT_EQ(anchor(content), refused) << content.substr(0, 40);
    EXPECT_EQ(read_text(session), content);
  }
  fs::remove(session);
  fs::create_directory(session);
  EXPECT_THAT(anchor_pi_session_to_journey_folder(session, folder).error(),
              ::testing::StartsWith("Could not read this Conversation's Pi session: "));
}

TEST_F(AnchoringTest, KeepsTheFilesModeAndNeverReplacesASessionPiWroteToMeanwhile) {
  write_text(session, "{\"type\":\"session\",\"cwd\":\"/old\"}\n{}\n");
  fs::permissions(session, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(anchor_pi_session_to_journey_folder(session, folder).value());
  EXPECT_EQ(fs::status(session).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A staged copy left by an earlier attempt is replaced, not a reason to fail.
  write_text(session, "{\"type\":\"session\",\"cwd\":\"/old\"}\n{}\n");
  write_text(root / "2026_abc.jsonl.anchoring", "left over");
  ASSERT_TRUE(anchor_pi_session_to_journey_folder(session, folder).value());
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

TEST_F(AnchoringTest, ASessionPiAppendedToMeanwhileIsNotReplaced) {
  const std::string header = "{\"type\":\"session\",\"cwd\":\"/old\"}\n";
  write_text(session, header);
  auto anchored = anchor_pi_session_to_journey_folder(session, folder, [&] {
    write_text(session, header + "{\"type\":\"message\",\"id\":\"late\"}\n");
  });
  ASSERT_FALSE(anchored.has_value());
  EXPECT_THAT(anchored.error(),
              ::testing::StartsWith(
                  "Could not move this Conversation's Pi session to the Journey's folder: "));
  EXPECT_EQ(read_text(session), header + "{\"type\":\"message\",\"id\":\"late\"}\n");
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

TEST_F(AnchoringTest, ALinkInPlaceOfTheSessionIsNotFollowed) {
  const fs::path real = root / "real.jsonl";
  write_text(real, "{\"type\":\"session\",\"cwd\":\"/old\"}\n");
  fs::create_symlink(real, session);
  EXPECT_THAT(anchor_pi_session_to_journey_folder(session, folder).error(),
              ::testing::StartsWith("Could not read this Conversation's Pi session: "));
  EXPECT_EQ(read_text(real), "{\"type\":\"session\",\"cwd\":\"/old\"}\n");
}

}  // namespace
}  // namespace tesselin::journeys

/*
 * Runs the anchoring on real files in a temporary folder and checks both the answer and what is
 * left on disk. The fixture's anchor() covers the cases where a text goes in and a text comes out;
 * tests that need a link, a file mode, a leftover copy or a write in the middle call the function
 * directly. Several end by listing the folder, which shows that no staged copy stays behind after
 * success or failure.
 */
#include "journeys/pi_session_anchoring.h"

#include <filesystem>
#include <fstream>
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
  // Joins the answer and the file's content afterwards into one text, so a single comparison
  // covers both. On an error the content is not included, so a test that cares about it must read
  // the file itself.
  std::string anchor(const std::string& content) {
    write_text(session, content);
    auto anchored = anchor_pi_session_to_journey_folder(session, folder);
    if (!anchored) return "error: " + anchored.error();
    return (*anchored ? "changed: " : "same: ") + read_text(session);
  }

  TempFolder root{"anchoring"};
  fs::path session = root / "2026_abc.jsonl";
  // Never created: anchoring writes the folder's name into the header and does not need the folder
  // to exist.
  fs::path folder = root / "the work";
};

TEST_F(AnchoringTest, RewritesOnlyTheHeaderToNameTheFolder) {
  const std::string cwd = R"("cwd":")" + folder.string() + R"(")";
  // The CRLF and the 1.0 would be easy to lose if these lines were parsed and written again, so
  // they show that the rest is copied as bytes.
  const std::string rest = "\n{\"type\":\"message\",\"id\":\"a1\"}\r\n{\"b\":1.0}\n";
  // Members come back sorted and compact, the lines after the header byte for byte.
  EXPECT_EQ(anchor(R"({"type":"session", "version":3,"id":"s","cwd":"/old"})" + rest),
            std::string("changed: {") + cwd + R"(,"id":"s","type":"session","version":3})" + rest);
  // A header with no line feed after it comes back without one, and a missing "cwd" is added.
  EXPECT_EQ(anchor(R"({"type":"session"})"), "changed: {" + cwd + R"(,"type":"session"})");
  // The number 7 is replaced like any other wrong folder. The carriage return is dropped, because
  // the new header is followed by a plain line feed.
  EXPECT_EQ(anchor("{\"type\":\"session\",\"cwd\":7}\r\n{}"),
            "changed: {" + cwd + ",\"type\":\"session\"}\n{}");
  // A folder that differs in letter case is another folder.
  EXPECT_EQ(anchor(R"({"type":"session","cwd":")" + root.path().string() + "/THE WORK\"}\n{}")
                .substr(0, 8),
            "changed:");
  // The staged copy has been renamed onto the session, so only one name remains.
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

TEST_F(AnchoringTest, LeavesAnAnchoredOrMissingSessionUntouched) {
  const std::string anchored = R"({"type":"session","cwd":")" + folder.string() + "\"}\n{}";
  write_text(session, anchored);
  // The time is compared as well as the answer, because a rewrite with identical content would
  // leave the text the same and still touch the file.
  const auto before = fs::last_write_time(session);
  auto same = anchor_pi_session_to_journey_folder(session, folder);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(*same);
  EXPECT_EQ(fs::last_write_time(session), before);

  auto missing = anchor_pi_session_to_journey_folder(root / "none.jsonl", folder);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(*missing);
  // Asking about a missing session must not create it.
  EXPECT_FALSE(fs::exists(root / "none.jsonl"));
}

TEST_F(AnchoringTest, RefusesWhatIsNoSessionHeader) {
  const std::string refused = "error: This Conversation's Pi session does not start with a header.";
  // An empty file, text that is not JSON, an array, a type with a capital letter, no type at all,
  // and a repeated member are all refused. The last content is valid JSON, but its padding alone
  // is as long as the header limit, so the whole line exceeds it.
  for (const std::string& content :
       {std::string(), std::string("not json\n{}"), std::string("[1]\n"),
        std::string(R"({"type":"Session"})"), std::string(R"({"cwd":"/x"})"),
        std::string(R"({"type":"session","type":"session"})"),
        "{\"type\":\"session\",\"pad\":\"" + std::string(kPiSessionHeaderMaxBytes, 'x') + "\"}"}) {
    EXPECT_EQ(anchor(content), refused) << content.substr(0, 40);
    // A refusal leaves the file exactly as it was.
    EXPECT_EQ(read_text(session), content);
  }
  // The file has to go first, since a folder cannot be made under a name already taken. A folder
  // is a read failure, not a missing header, so the text starts differently.
  fs::remove(session);
  fs::create_directory(session);
  EXPECT_THAT(anchor_pi_session_to_journey_folder(session, folder).error(),
              ::testing::StartsWith("Could not read this Conversation's Pi session: "));
}

TEST_F(AnchoringTest, KeepsTheFilesModeAndNeverReplacesASessionPiWroteToMeanwhile) {
  write_text(session, "{\"type\":\"session\",\"cwd\":\"/old\"}\n{}\n");
  // Mode 0640, which a newly created file would not usually get, so finding it afterwards means it
  // was carried over.
  fs::permissions(session, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(anchor_pi_session_to_journey_folder(session, folder).value());
  EXPECT_EQ(fs::status(session).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A staged copy left by an earlier attempt is replaced, not a reason to fail.
  write_text(session, "{\"type\":\"session\",\"cwd\":\"/old\"}\n{}\n");
  // This is the exact name the staged copy is given for this session.
  write_text(root / "2026_abc.jsonl.anchoring", "left over");
  ASSERT_TRUE(anchor_pi_session_to_journey_folder(session, folder).value());
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

TEST_F(AnchoringTest, ASessionPiAppendedToMeanwhileIsNotReplaced) {
  const std::string header = "{\"type\":\"session\",\"cwd\":\"/old\"}\n";
  write_text(session, header);
  // The hook fires when the staged copy is complete but not yet renamed, the last moment at which
  // a write can still be noticed. The new content is longer, so the check does not depend on how
  // finely the system records times.
  auto anchored = anchor_pi_session_to_journey_folder(session, folder, [&] {
    write_text(session, header + "{\"type\":\"message\",\"id\":\"late\"}\n");
  });
  ASSERT_FALSE(anchored.has_value());
  EXPECT_THAT(anchored.error(),
              ::testing::StartsWith(
                  "Could not move this Conversation's Pi session to the Journey's folder: "));
  // The late message survives and "cwd" is still "/old": the session was left to Pi's version.
  EXPECT_EQ(read_text(session), header + "{\"type\":\"message\",\"id\":\"late\"}\n");
  // The staged copy is removed when the check fails, too.
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

TEST_F(AnchoringTest, ALinkInPlaceOfTheSessionIsNotFollowed) {
  const fs::path real = root / "real.jsonl";
  write_text(real, "{\"type\":\"session\",\"cwd\":\"/old\"}\n");
  fs::create_symlink(real, session);
  EXPECT_THAT(anchor_pi_session_to_journey_folder(session, folder).error(),
              ::testing::StartsWith("Could not read this Conversation's Pi session: "));
  // The link's target keeps its old folder, so nothing was written through the link.
  EXPECT_EQ(read_text(real), "{\"type\":\"session\",\"cwd\":\"/old\"}\n");
}

// A session as large as the readers accept is anchored by reading its header alone and
// streaming the rest into the staged copy, never holding the file in memory.
TEST_F(AnchoringTest, ASessionLargerThanAQuarterGibibyteIsAnchored) {
  const std::string header = "{\"type\":\"session\",\"cwd\":\"/old\"}\n";
  const std::string last = "{\"type\":\"message\",\"id\":\"z\"}\n";
  write_text(session, header);
  // A sparse file: the hole reads as zeros, and no disk is spent on it.
  const std::uintmax_t size = (257ULL << 20) + last.size();
  // Stretches the file to 257 MiB, header included; appending the last message then brings it to
  // the full size.
  fs::resize_file(session, size - last.size());
  {
    // Append mode matters, as opening for output alone would empty the file. The block closes the
    // stream, so the message is on disk before the size is checked.
    std::ofstream out(session, std::ios::binary | std::ios::app);
    out << last;
  }
  ASSERT_EQ(fs::file_size(session), size);
  auto anchored = anchor_pi_session_to_journey_folder(session, folder);
  ASSERT_TRUE(anchored.has_value()) << anchored.error();
  EXPECT_TRUE(*anchored);
  const std::string cwd = R"({"cwd":")" + folder.string() + R"(","type":"session"})";
  std::ifstream in(session, std::ios::binary);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, cwd);
  // The old header's length counts its line feed and the new one's does not, hence the 1. All
  // other bytes must be accounted for.
  EXPECT_EQ(fs::file_size(session), size - header.size() + cwd.size() + 1);
  // Reads only the end of the file, which shows that the copy ran through the hole to the last
  // message.
  in.seekg(-static_cast<std::streamoff>(last.size()), std::ios::end);
  std::string tail(last.size(), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_EQ(tail, last);
  EXPECT_THAT(entry_names(root.path()), ElementsAre("2026_abc.jsonl"));
}

}  // namespace
}  // namespace tesselin::journeys

/*
 * Each test works on a log in a temporary folder of its own, appends or plants text there, and
 * compares both the parsed lines and the raw bytes on disk. The raw comparison matters because
 * reading hides torn and empty lines that may still be in the file. Refusals are checked by error
 * code, and in several tests also by the file being left as it was.
 */
#include "platform/jsonl_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/testing/temp_folder.h"
#include "support/check.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 1 MiB, far above what these tests write, so that only the tests passing their own limit meet the
// byte bound.
constexpr std::uint64_t kBound = 1 << 20;

using for_testing::read_text;
using for_testing::write_text;

// A one-digit n gives 7 bytes, which the byte-bound test counts on.
std::string record(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

class JsonlLogTest : public ::testing::Test {
 protected:
  // Declared first because root_ and log_ are initialized from it, in declaration order.
  for_testing::TempFolder tmp_{"tesselin-jsonl"};
  fs::path root_ = tmp_.path();
  fs::path log_ = root_ / "events.jsonl";
};

TEST_F(JsonlLogTest, KeepsTheNewestRecordsInOrder) {
  // The limit of 3 is applied on every append, so records 1 and 2 go when 4 and 5 arrive.
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(append_jsonl_record(log_, record(n), 3, kBound));
  EXPECT_EQ(read_text(log_), record(3) + "\n" + record(4) + "\n" + record(5) + "\n");
  auto lines = read_jsonl_lines(log_, kBound);
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(*lines, ElementsAre(record(3), record(4), record(5)));
}

TEST_F(JsonlLogTest, AMissingLogReadsEmptyAndStartsOnFirstAppend) {
  auto lines = read_jsonl_lines(log_, kBound);
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(*lines, IsEmpty());
  ASSERT_TRUE(append_jsonl_record(log_, record(1), 10, kBound));
  EXPECT_EQ(read_text(log_), record(1) + "\n");
}

TEST_F(JsonlLogTest, DropsATornLastLineAndEmptyLines) {
  write_text(log_, record(1) + "\n\n" + record(2) + "\n" + R"({"n":3,"cut)");
  auto lines = read_jsonl_lines(log_, kBound);
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(*lines, ElementsAre(record(1), record(2)));

  // An append rewrites only the complete lines, so the blank line and the torn record vanish from
  // the file too and the new record does not get glued to the fragment.
  ASSERT_TRUE(append_jsonl_record(log_, record(4), 10, kBound));
  EXPECT_EQ(read_text(log_), record(1) + "\n" + record(2) + "\n" + record(4) + "\n");
}

TEST_F(JsonlLogTest, RefusesRecordsThatAreNotOneLine) {
  ASSERT_TRUE(append_jsonl_record(log_, record(1), 10, kBound));
  struct Case {
    std::string record;
    std::string code;
  };
  // The second case shows that even a single trailing line feed is refused: the append adds its
  // own.
  for (const Case& c : std::vector<Case>{{"{\"a\":1}\n{\"b\":2}", "record_has_line_feed"},
                                         {"{\"a\":1}\n", "record_has_line_feed"},
                                         {"", "record_empty"}}) {
    SCOPED_TRACE(c.record);
    auto status = append_jsonl_record(log_, c.record, 10, kBound);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, c.code);
  }
  EXPECT_EQ(read_text(log_), record(1) + "\n");
}

TEST_F(JsonlLogTest, RefusesALinkOrFolderInPlaceOfTheLog) {
  fs::path real = root_ / "real.jsonl";
  write_text(real, record(1) + "\n");
  fs::create_symlink(real, log_);
  auto linked = append_jsonl_record(log_, record(2), 10, kBound);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, "file_is_link");
  EXPECT_EQ(read_jsonl_lines(log_, kBound).error().code, "file_is_link");
  // Neither the link's target nor the link itself may be changed by the refused append.
  EXPECT_EQ(read_text(real), record(1) + "\n");
  EXPECT_TRUE(fs::is_symlink(log_));

  fs::path folder = root_ / "folder.jsonl";
  fs::create_directory(folder);
  EXPECT_EQ(append_jsonl_record(folder, record(2), 10, kBound).error().code, "file_is_folder");
}

TEST_F(JsonlLogTest, StaysWithinTheByteBound) {
  // Each record is 7 bytes and its line 8: three lines fit in 24 bytes, four do not.
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(append_jsonl_record(log_, record(n), 100, 24));
  EXPECT_EQ(read_text(log_), record(3) + "\n" + record(4) + "\n" + record(5) + "\n");

  // 24 bytes fill the limit, but the line feed makes 25.
  auto too_large = append_jsonl_record(log_, std::string(24, 'x'), 100, 24);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, "record_too_large");

  // The planted log is 31 bytes. It is refused by the reader, not trimmed to fit, although the new
  // record would fit alone.
  write_text(log_, std::string(30, 'x') + "\n");
  auto oversized_log = append_jsonl_record(log_, record(6), 100, 24);
  ASSERT_FALSE(oversized_log.has_value());
  EXPECT_EQ(oversized_log.error().code, "file_too_large");
}

TEST_F(JsonlLogTest, NamesItsTemporaryFileWhenAsked) {
  StagedWriteOptions options;
  options.temporary_name = "events.jsonl.tmp";
  // A leftover under the chosen temporary name must not block the append, and must be gone
  // afterwards.
  write_text(root_ / "events.jsonl.tmp", "left by a crash");
  ASSERT_TRUE(append_jsonl_record(log_, record(1), 10, kBound, options));
  EXPECT_FALSE(fs::exists(root_ / "events.jsonl.tmp"));
  EXPECT_EQ(read_text(log_), record(1) + "\n");
}

TEST_F(JsonlLogTest, KeepingNoRecordsIsABug) {
  // Zero is a caller's mistake, so it panics through the check and gives no error status.
  EXPECT_THROW((void)append_jsonl_record(log_, record(1), 0, kBound), support::Panic);
}

}  // namespace
}  // namespace tesselin::platform

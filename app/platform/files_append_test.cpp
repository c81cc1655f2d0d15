/*
 * Tests append_to_file on a real temporary folder: what a first append creates, which entries it
 * turns down, and whether appends from several threads stay whole. An accepted call is judged by
 * the bytes read back from disk, a refused one by its error code and by what stayed unchanged
 * around it.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using for_testing::read_text;
using for_testing::write_text;

class FilesAppendTest : public ::testing::Test {
 protected:
  for_testing::TempFolder tmp_{"tesselin-append"};
  // Initialised from tmp_, so it must stay declared below it.
  fs::path root_ = tmp_.path();
};

TEST_F(FilesAppendTest, CreatesPrivatelyThenOnlyEverGrows) {
  const fs::path file = root_ / "log";
  ASSERT_TRUE(append_to_file(file, "one\n").has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(append_to_file(file, "two\n").has_value());
  ASSERT_TRUE(append_to_file(file, "").has_value());
  EXPECT_EQ(read_text(file), "one\ntwo\n");
}

TEST_F(FilesAppendTest, RefusesWhatIsNotAPlainFileAndChangesNothing) {
  write_text(root_ / "real", "kept");
  fs::create_symlink(root_ / "real", root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directory(root_ / "folder");
  struct Case {
    const char* name;
    std::string code;
  };
  for (const Case& c : {Case{"link", "file_is_link"}, Case{"dangling", "file_is_link"},
                        Case{"folder", "file_is_folder"}}) {
    SCOPED_TRACE(c.name);
    auto status = append_to_file(root_ / c.name, "x");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, c.code);
  }
  EXPECT_EQ(read_text(root_ / "real"), "kept");
  // Opening the dangling link for creation would have made its target, so its absence shows the
  // link was not followed.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  auto missing = append_to_file(root_ / "absent" / "log", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "folder_missing");
}

TEST_F(FilesAppendTest, ConcurrentAppendsNeverInterleave) {
  const fs::path file = root_ / "log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The locals taken by reference
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Long lines make a torn write visible if appends were split.
      const std::string line = std::string(3000, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_to_file(file, line).has_value());
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(read_text(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 3000u);
    // A line can have the right length and still mix two threads' letters, so each character must
    // equal the first.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
  }
  // 8 threads times 200 lines gives 1600; a lost append would lower the count.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tesselin::platform

// The file functions every store writes through, against a power cut at every point: only
// what was synced survives (see platform/testing/crash_states.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/files.h"
#include "platform/testing/crash_states.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using for_testing::CrashState;
using for_testing::TempFolder;
using for_testing::Tree;
using for_testing::TreeEntry;
using ::testing::IsEmpty;

// What a state holds at a path: its bytes, "<folder>", or "<none>".
std::string at(const CrashState& state, const std::string& path) {
  auto it = state.tree.find(path);
  if (it == state.tree.end()) return "<none>";
  if (it->second.kind == TreeEntry::Kind::folder) return "<folder>";
  return it->second.text();
}

// The model's two rules and its second model, on a trace written by hand: a file's bytes
// count only once it was synced, a folder's entry only once the folder was synced.
TEST(CrashStateModelTest, KeepsOnlyWhatWasSyncedAndThenPrefixesOfFolderOperations) {
  const fs::path root = "/r";
  Tree before;
  TreeEntry folder;
  folder.kind = TreeEntry::Kind::folder;
  before.emplace("d", folder);
  const std::string trace =
      "7 openat(AT_FDCWD</r>, \"/r/d/a\", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</r/d/a>\n"
      "7 write(3</r/d/a>, \"\\x68\\x69\", 2) = 2\n"
      "7 fsync(3</r/d/a>) = 0\n"
      "7 write(3</r/d/a>, \"\\x21\", 1 <unfinished ...>\n"
      "8 mkdir(\"/r/e\", 0700) = 0\n"
      // strace pads a short line before its " = ".
      "7 <... write resumed>)                 = 1\n"
      "7 close(3</r/d/a>) = 0\n"
      "7 openat(AT_FDCWD</r>, \"/tesselin-crash-mark/ack\", O_RDONLY) = -1 ENOENT (No such file)\n"
      "7 openat(AT_FDCWD</r>, \"/r/d\", O_RDONLY|O_DIRECTORY) = 4</r/d>\n"
      "7 fsync(4</r/d>) = 0\n";
  auto recording = for_testing::parse_file_calls(trace, root, before);
  EXPECT_EQ(at({0, 0, {}, recording.final_tree()}, "d/a"), "hi!");
  EXPECT_EQ(at({0, 0, {}, recording.final_tree()}, "e"), "<folder>");

  std::vector<std::string> seen;
  for (const CrashState& state : recording.crash_states()) {
    seen.push_back(std::to_string(state.after_call) + "+" + std::to_string(state.kept_folder_ops) +
                   (state.after("ack") ? " ack" : "") + " a=" + at(state, "d/a") +
                   " e=" + at(state, "e"));
  }
  EXPECT_THAT(seen,
              ::testing::ElementsAre(
                  // Nothing yet; the new entry alone, as the file system may keep it,
                  // holds no bytes until the file is synced.
                  "0+0 a=<none> e=<none>", "1+1 a= e=<none>", "3+1 a=hi e=<none>",
                  // The other thread's folder comes after the entry, never before it.
                  "4+2 a=hi e=<folder>",
                  // Past the mark the same trees count again; the byte written after
                  // the sync never survives, and the folder's sync adds no new tree.
                  "6+0 ack a=<none> e=<none>", "6+1 ack a=hi e=<none>", "6+2 ack a=hi e=<folder>"));
}

class FilesCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(folder_.path()); }

  // Runs every crash state of `save` and checks `path` holds the old or the new bytes.
  for_testing::CrashRun run(const std::string& name, const std::string& path,
                            const std::string& old_bytes, const std::string& new_bytes,
                            const std::function<void()>& save) {
    auto result = for_testing::check_crash_states(root_, save, [&](const CrashState& state) {
      return for_testing::old_or_new(state, at(state, path), old_bytes, new_bytes);
    });
    std::cout << result.summary(name) << std::endl;
    return result;
  }

  TempFolder folder_{"tesselin-files-crash"};
  fs::path root_;
};

TEST_F(FilesCrashTest, AStagedWriteOverAFileIsTheOldOrTheNewAndTheNewOnceAnswered) {
  for_testing::write_text(root_ / "doc.json", "old");
  auto result = run("staged write over a file", "doc.json", "old", "new", [&] {
    ASSERT_TRUE(write_file_staged(root_ / "doc.json", "new"));
    for_testing::mark("ack");
  });
  EXPECT_THAT(result.failures, IsEmpty());
  EXPECT_GT(result.states, 2u);
}

TEST_F(FilesCrashTest, AStagedWriteIntoNewFoldersSurvivesOnceAnswered) {
  auto result = run("staged write into new folders", "a/b/doc.json", "<none>", "new", [&] {
    ASSERT_TRUE(ensure_folder_tree(root_ / "a" / "b"));
    ASSERT_TRUE(write_file_staged(root_ / "a" / "b" / "doc.json", "new"));
    for_testing::mark("ack");
  });
  EXPECT_THAT(result.failures, IsEmpty());
}

TEST_F(FilesCrashTest, ANewFileIsThereWholeOnceAnswered) {
  ASSERT_TRUE(ensure_private_folder(root_ / "kept"));
  auto result = run("new file", "kept/one.bin", "<none>", "bytes", [&] {
    ASSERT_TRUE(write_new_file(root_ / "kept" / "one.bin", "bytes"));
    for_testing::mark("ack");
  });
  EXPECT_THAT(result.failures, IsEmpty());
}

TEST_F(FilesCrashTest, ACopyIntoANewFileIsThereWholeOnceAnswered) {
  for_testing::write_text(root_ / "source", "copied");
  auto result = run("copy to a new file", "copy", "<none>", "copied", [&] {
    ASSERT_TRUE(copy_to_new_file(root_ / "source", root_ / "copy", 4));
    for_testing::mark("ack");
  });
  EXPECT_THAT(result.failures, IsEmpty());
}

TEST_F(FilesCrashTest, AMoveThatReplacesNothingIsDoneOnceAnswered) {
  ASSERT_TRUE(ensure_private_folder(root_ / "from"));
  ASSERT_TRUE(ensure_private_folder(root_ / "to"));
  for_testing::write_text(root_ / "from" / "item", "moved");
  auto result = for_testing::check_crash_states(
      root_,
      [&] {
        ASSERT_TRUE(rename_no_replace(root_ / "from" / "item", root_ / "to" / "item"));
        for_testing::mark("ack");
      },
      [&](const CrashState& state) -> std::string {
        const std::string now = at(state, "to/item");
        const std::string was = at(state, "from/item");
        if (state.after("ack") && (now != "moved" || was != "<none>")) {
          return "the move is not whole: to=" + now + " from=" + was;
        }
        if (now == "<none>" && was == "<none>") return "the item is lost";
        return {};
      });
  std::cout << result.summary("move without replacing") << std::endl;
  EXPECT_THAT(result.failures, IsEmpty());
}

}  // namespace
}  // namespace tesselin::platform

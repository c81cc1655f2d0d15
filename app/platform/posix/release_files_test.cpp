/*
 * Tries the unpacking of release archives, the switching of a link and the removal of a folder
 * tree on real files. The archive tests write an archive into a temporary folder, unpack it, then
 * compare both the error code and what is left on the disk. The link tests build small trees and
 * check that only the link itself changes or goes. Each test builds its own temporary folder, so
 * the tests need no order among themselves.
 */
#include "platform/release_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_archive.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using for_testing::read_text;
using for_testing::TempFolder;
using for_testing::write_text;

using Kind = for_testing::ArchiveEntry::Kind;

// The flag goes on inverted: the default true reaches write_test_archive as false, and the single
// call that passes false hands over true.
void write_archive(const fs::path& path, const std::vector<for_testing::ArchiveEntry>& entries,
                   bool zstd = true) {
  for_testing::write_test_archive(path, entries, !zstd);
}

// Small enough for a test to pass each limit alone: one file of 2 MiB breaks the 1 MiB total, and
// 101 one-byte files break only the entry count. The full-disk test unpacks in a child process,
// which these do not reach.
const UnpackLimits kLimits{.max_total_bytes = 1 << 20, .max_entries = 100};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a link in place of a file would show as one. A failed call is
  // recorded and the zeroed mode returned, and the test goes on.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(ReleaseArchive, UnpacksFoldersAndFilesWithOnlyTheirRunBit) {
  TempFolder temp;
  // As a packer writes a release: "./" names, folders before what they hold, a program
  // marked executable, a file given more rights than it keeps.
  write_archive(temp / "release.tar.zst",
                {{.name = "./", .kind = Kind::folder, .perm = 0755},
                 {.name = "./tesselin", .content = "program", .perm = 0775},
                 {.name = "./ostrel-host/", .kind = Kind::folder, .perm = 0700},
                 {.name = "./ostrel-host/host.mjs", .content = "script", .perm = 0666},
                 {.name = "release.json", .content = "{}"},
                 // A folder the archive names only through its file.
                 {.name = "ostrel-host/node/bin/node", .content = "node", .perm = 0755}});
  const fs::path folder = temp / "staged";
  ASSERT_TRUE(unpack_release_archive(temp / "release.tar.zst", folder, kLimits));
  EXPECT_EQ(read_text(folder / "tesselin"), "program");
  EXPECT_EQ(read_text(folder / "ostrel-host" / "host.mjs"), "script");
  EXPECT_EQ(read_text(folder / "ostrel-host" / "node" / "bin" / "node"), "node");
  // The mask drops the file type and keeps the permission, set-id and sticky bits. The archive's
  // 0775 loses the group's write bit and comes out as 0755; 0666 has no run bit and becomes 0644,
  // as does release.json, whose entry gives no perm.
  EXPECT_EQ(mode_of(folder / "tesselin") & 07777, 0755u);
  EXPECT_EQ(mode_of(folder / "ostrel-host" / "host.mjs") & 07777, 0644u);
  EXPECT_EQ(mode_of(folder / "release.json") & 07777, 0644u);
  EXPECT_TRUE(S_ISDIR(mode_of(folder / "ostrel-host" / "node")));

  // Gzip and plain tar read the same.
  write_archive(temp / "plain.tar", {{.name = "a", .content = "x"}}, false);
  ASSERT_TRUE(unpack_release_archive(temp / "plain.tar", temp / "plain", kLimits));
  EXPECT_EQ(read_text(temp / "plain" / "a"), "x");
}

TEST(ReleaseArchive, RefusesEveryEntryThatCouldReachOutsideOrIsNotAPlainFile) {
  struct Case {
    std::string what;
    std::vector<for_testing::ArchiveEntry> entries;
    std::string code;
  };
  // The name a/../../escaped enters a, leaves it, and ends one level above the target folder; ./a
  // and a name the same file, so the second is a duplicate. For a/b, the file a already stands
  // where a folder is needed. The last case holds 2 MiB against a limit of 1 MiB and is the only
  // one to expect the other code.
  const std::vector<Case> cases = {
      {"a symbolic link",
       {{.name = "lib", .kind = Kind::symlink, .link = "/etc"}},
       "archive_refused"},
      {"a hard link",
       {{.name = "a", .content = "x"}, {.name = "b", .kind = Kind::hard_link, .link = "a"}},
       "archive_refused"},
      {"a name that climbs", {{.name = "../escaped", .content = "x"}}, "archive_refused"},
      {"a climb inside a name", {{.name = "a/../../escaped", .content = "x"}}, "archive_refused"},
      {"an absolute name", {{.name = "/tmp/escaped", .content = "x"}}, "archive_refused"},
      {"a device", {{.name = "tty", .kind = Kind::char_device}}, "archive_refused"},
      {"a pipe", {{.name = "fifo", .kind = Kind::fifo}}, "archive_refused"},
      {"a file named twice",
       {{.name = "a", .content = "first"}, {.name = "./a", .content = "second"}},
       "archive_refused"},
      {"a folder where a file is",
       {{.name = "a", .content = "x"}, {.name = "a/b", .content = "y"}},
       "archive_refused"},
      {"files over the byte limit",
       {{.name = "big", .content = std::string(2 << 20, 'b')}},
       "archive_too_large"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    write_archive(temp / "bad.tar.zst", c.entries);
    const fs::path folder = temp / "staged";
    auto unpacked = unpack_release_archive(temp / "bad.tar.zst", folder, kLimits);
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_EQ(unpacked.error().code, c.code) << c.what;
    // Nothing of a refused archive stays, and nothing was made beside it.
    EXPECT_FALSE(fs::exists(folder)) << c.what;
    // An entry ../escaped, resolved from staged, would land in this folder and show up in the
    // list.
    EXPECT_EQ(for_testing::entry_names(temp.path()), std::vector<std::string>{"bad.tar.zst"})
        << c.what;
  }
  TempFolder temp;
  std::vector<for_testing::ArchiveEntry> many;
  // One more than the 100 entries allowed, with 101 bytes in all, so that the byte limit cannot be
  // what refuses it.
  for (int i = 0; i < 101; ++i) many.push_back({.name = "f" + std::to_string(i), .content = "x"});
  write_archive(temp / "many.tar.zst", many);
  auto unpacked = unpack_release_archive(temp / "many.tar.zst", temp / "staged", kLimits);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().code, "archive_too_large");
}

TEST(ReleaseArchive, ADamagedOrCutArchiveLeavesNothing) {
  TempFolder temp;
  write_archive(temp / "whole.tar.zst",
                {{.name = "tesselin", .content = std::string(300'000, 'p'), .perm = 0755},
                 {.name = "release.json", .content = "{}"}});
  std::string bytes = read_text(temp / "whole.tar.zst");
  write_text(temp / "cut.tar.zst", bytes.substr(0, bytes.size() / 2));
  write_text(temp / "text.tar.zst", "this is not an archive\n");
  for (const char* name : {"cut.tar.zst", "text.tar.zst"}) {
    // Both rounds use the same target: a folder left by the first would make the second answer
    // file_exists instead of archive_invalid.
    auto unpacked = unpack_release_archive(temp / name, temp / "staged", kLimits);
    ASSERT_FALSE(unpacked) << name;
    EXPECT_EQ(unpacked.error().code, "archive_invalid") << name;
    EXPECT_FALSE(fs::exists(temp / "staged")) << name;
  }
  // An existing folder is never unpacked into, nor removed.
  fs::create_directory(temp / "taken");
  write_text(temp / "taken" / "mine", "kept");
  auto unpacked = unpack_release_archive(temp / "whole.tar.zst", temp / "taken", kLimits);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().code, "file_exists");
  EXPECT_EQ(read_text(temp / "taken" / "mine"), "kept");
}

TEST(ReleaseArchive, AFullDiskIsSaidSoAndLeavesNothing) {
  TempFolder temp;
  write_archive(temp / "release.tar.zst",
                {{.name = "tesselin", .content = std::string(4 << 20, 'p'), .perm = 0755}});
  // Only the unpacked folder lies on the small disk; the archive stays outside it. The 4 MiB file
  // cannot fit into 1m, so the space runs out while unpacking.
  fs::create_directory(temp / "disk");
  // The child says too whether anything of the folder stayed.
  auto captured = for_testing::run_on_small_disk(
      temp / "disk", "1m", "", TESSELIN_TEST_BIN_DIR "/release_unpack",
      {(temp / "release.tar.zst").string(), (temp / "disk" / "staged").string()});
  if (!captured) GTEST_SKIP() << "this machine lets no test mount a small file system";
  EXPECT_EQ(captured->stdout_text, "file_no_space\n") << captured->stderr_text;
}

TEST(ReleaseLink, SwitchesInOneRenameAndRefusesWhatIsNotALink) {
  TempFolder temp;
  fs::create_directories(temp / "versions" / "1.0.0");
  fs::create_directories(temp / "versions" / "1.1.0");
  const fs::path current = temp / "current";
  // The target is relative, so the system resolves it from the link's own folder, and read_link is
  // expected to give back this text unresolved.
  fs::create_directory_symlink("versions/1.0.0", current);
  ASSERT_EQ(*read_link(current), fs::path("versions/1.0.0"));
  ASSERT_TRUE(switch_link(current, "versions/1.1.0"));
  EXPECT_EQ(*read_link(current), fs::path("versions/1.1.0"));
  // Only the link is in the folder beside the versions: no temporary link is left.
  EXPECT_EQ(for_testing::entry_names(temp.path()),
            (std::vector<std::string>{"current", "versions"}));

  fs::create_directory(temp / "folder");
  write_text(temp / "file", "x");
  EXPECT_EQ(switch_link(temp / "folder", "versions/1.1.0").error().code, "file_is_folder");
  EXPECT_EQ(switch_link(temp / "file", "versions/1.1.0").error().code, "file_not_regular");
  EXPECT_EQ(read_link(temp / "file").error().code, "file_not_regular");
  EXPECT_EQ(read_link(temp / "nothing").error().code, "file_missing");
  EXPECT_TRUE(fs::is_directory(temp / "folder"));
  EXPECT_EQ(read_text(temp / "file"), "x");
}

TEST(ReleaseLink, RemovingAFolderNeverFollowsALinkInIt) {
  TempFolder temp;
  fs::create_directories(temp / "old" / "inner");
  fs::create_directory(temp / "outside");
  write_text(temp / "outside" / "kept", "kept");
  // The link sits one level down, so that the removal meets it while walking the tree and not at
  // the top.
  fs::create_directory_symlink(temp / "outside", temp / "old" / "inner" / "link");
  ASSERT_TRUE(remove_folder_tree(temp / "old"));
  EXPECT_FALSE(fs::exists(temp / "old"));
  EXPECT_EQ(read_text(temp / "outside" / "kept"), "kept");
  // A folder already gone counts as removed, so the call can be repeated.
  EXPECT_TRUE(remove_folder_tree(temp / "old"));
}

}  // namespace
}  // namespace tesselin::platform

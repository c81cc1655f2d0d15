/*
 * Runs the WSL home copy on Linux against temporary folders: first the reading of a share path's
 * text, then the choice of a free name, then the copy itself. The copy tests share a fixture whose
 * source home lies below a share root inside the temporary folder and whose destination lies in a
 * copies folder of its own, so a staging folder left behind shows up when that folder is listed.
 * Hooks handed to the copy change the source or the destination, or throw, at two moments of its
 * run. Tests of refused copies compare the full error text.
 */
#include "ostrel_home/wsl_home_copy.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The copy test for file sizes is built on this number: exactly one, one plus a byte, and three
// plus seven bytes.
constexpr std::size_t kMiB = 1'048'576;

// Every entry below the folder by relative path: a file's bytes, "<folder>" or "<link>".
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  // The map sorts by path, so two trees compare equal whatever order the folder iterator yields
  // their entries in.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    // Links have to be asked about first because is_directory follows them: a link to a folder
    // would otherwise be recorded as "<folder>". The iterator does not descend into linked folders
    // by default, so nothing behind a link appears here.
    if (entry.is_symlink()) {
      tree[relative] = "<link>";
    } else if (entry.is_directory()) {
      tree[relative] = "<folder>";
    } else {
      tree[relative] = read_text(entry.path());
    }
  }
  return tree;
}

// The same size and seed give the same bytes on every run, and the content differs from one
// mebibyte to the next, so a chunk written twice or in the wrong place would alter the file.
std::string varied_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps by definition, so the overflow here is harmless. The top byte is
    // used because the low bits of such a generator repeat after a few steps. Seed 1 gives the
    // state 1103527590 first, whose top byte is 65, the letter A.
    state = state * 1'103'515'245u + 12'345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// ---- the path text ---------------------------------------------------------------------

TEST(ParseWslHomePathTest, AcceptsOnlyPathsThroughTheWslShare) {
  // An empty parsed means the text must be refused; a WslHomePath with no components is an
  // accepted path to the distribution's root.
  struct Case {
    std::string text;
    std::optional<WslHomePath> parsed;
  };
  // The case with a NUL passes its length of 19 explicitly. Without it the string would end after
  // "ho", and "//wsl$/Ubuntu/ho" is a path the parser accepts, so the case would test something
  // else.
  const std::vector<Case> cases = {
      {"C:\\Users\\me\\home", std::nullopt},
      {"/home/me/home", std::nullopt},
      {"\\\\server\\share\\home", std::nullopt},
      {"\\\\wsl$", std::nullopt},
      {"\\\\wsl$\\", std::nullopt},
      {"\\\\wsl$\\\\Ubuntu\\home", std::nullopt},
      {"\\/wsl$/Ubuntu/home", std::nullopt},
      {"/\\wsl$\\Ubuntu\\home", std::nullopt},
      {"\\\\\\wsl$\\Ubuntu", std::nullopt},
      {"\\\\wsl.localhostx\\Ubuntu", std::nullopt},
      {"\\\\wsl\\Ubuntu", std::nullopt},
      {"\\\\wsl.localhost\\Ubuntu\\home\\me\\home", WslHomePath{"Ubuntu", {"home", "me", "home"}}},
      {"//WSL$/Ubuntu/home/me/home", WslHomePath{"Ubuntu", {"home", "me", "home"}}},
      {"\\\\Wsl.LocalHost\\Debian", WslHomePath{"Debian", {}}},
      {"\\\\wsl$\\Ubuntu\\", WslHomePath{"Ubuntu", {}}},
      // Past the distribution either separator serves, and empty components name nothing.
      {"\\\\wsl$\\Ubuntu/home\\\\me//home\\", WslHomePath{"Ubuntu", {"home", "me", "home"}}},
      // Nothing may walk out of the distribution, and so out of the share.
      {"\\\\wsl$\\Ubuntu\\home\\..\\..\\..\\etc", std::nullopt},
      {"//wsl$/../etc", std::nullopt},
      {"//wsl$/Ubuntu/./home", std::nullopt},
      {std::string("//wsl$/Ubuntu/ho\0me", 19), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_wsl_home_path(c.text), c.parsed) << c.text;
  }
}

TEST(ParseWslHomePathTest, TheSharePathLiesBelowTheRootInTheDistributionsFolder) {
  auto parsed = parse_wsl_home_path("//wsl.localhost/Ubuntu/home/me/my home");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(wsl_share_path("/mnt/share", *parsed), fs::path("/mnt/share/Ubuntu/home/me/my home"));
  EXPECT_EQ(wsl_share_path("/mnt/share", WslHomePath{"Ubuntu", {}}), fs::path("/mnt/share/Ubuntu"));
  // The share root is an argument of wsl_share_path, which is why the joining above can be checked
  // on a system where the platform offers no root.
  EXPECT_FALSE(platform::wsl_share_root().has_value()) << "Linux has no WSL share";
}

// ---- the destination's name ------------------------------------------------------------

TEST(PickWslCopyDestinationTest, TakesTheFirstOfTenNamesAtWhichNothingExists) {
  TempFolder copies("tesselin-wsl-pick");
  // Only the last component, "home", decides the names tried; this test creates no folder at the
  // path itself.
  const fs::path home = "/share/Ubuntu/home/me/home";
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), home), copies / "home");

  // A folder, a file and a dangling link all take their name.
  fs::create_directory(copies / "home");
  write_text(copies / "home-wsl", "x");
  // The link's target is never created. A check that follows links would report that nothing
  // exists here and offer a name that is in fact taken.
  fs::create_symlink(copies / "nowhere", copies / "home-wsl-2");
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), home), copies / "home-wsl-3");
  // A trailing separator leaves the path's own filename empty, yet the answer must still be based
  // on "home".
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), fs::path("/share/Ubuntu/home/me/home/")),
            copies / "home-wsl-3");

  // These seven folders join "home", "home-wsl" and "home-wsl-2" to fill all ten names, so the
  // pick has nothing left. Another home's name is counted separately and stays free.
  for (int n = 3; n <= 9; ++n) fs::create_directory(copies / ("home-wsl-" + std::to_string(n)));
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), home), std::nullopt);
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), fs::path("/share/Ubuntu/home/me/other")),
            copies / "other");
}

TEST(PickWslCopyDestinationTest, AnswersNothingForAPathThatNamesNoHome) {
  TempFolder copies("tesselin-wsl-pick");
  // The byte 0xFF never occurs in UTF-8, so this last component is no valid Unicode name. The next
  // two paths fail for other reasons: ".." is no name of a folder, and a parsed path without
  // components is the distribution's root.
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), fs::path("/share/Ubuntu/\xff")), std::nullopt);
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), fs::path("/share/Ubuntu/..")), std::nullopt);
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), WslHomePath{"Ubuntu", {}}), std::nullopt);
  EXPECT_EQ(pick_wsl_copy_destination(copies.path(), WslHomePath{"Ubuntu", {"home", "me", "h"}}),
            copies / "h");
  EXPECT_EQ(copies_already_taken_text("/p/Ostrel Homes"),
            "/p/Ostrel Homes already holds copies of this home. Remove one, then try again.");
}

// ---- the copy --------------------------------------------------------------------------

class CopyWslHomeTest : public ::testing::Test {
 protected:
  // The smallest home the copy accepts: a real folder holding a regular file memory.db. The copies
  // folder is made here as well, because the copy refuses a destination whose parent is missing.
  void SetUp() override {
    fs::create_directories(source_);
    fs::create_directory(copies_);
    write_text(source_ / "memory.db", "database");
  }

  // Members are initialised in the order they are declared, and each path below is built from the
  // ones before it, so this folder must stay first.
  TempFolder tmp_{"tesselin-wsl-copy"};
  // The share root stands in for \\wsl$, so the home is reached as the command reaches it.
  fs::path share_root_ = tmp_ / "share";
  // The parsed text yields the components home, me and home, which puts the source at
  // share/Ubuntu/home/me/home in the temporary folder.
  fs::path source_ =
      wsl_share_path(share_root_, *parse_wsl_home_path("\\\\wsl$\\Ubuntu\\home\\me\\home"));
  fs::path copies_ = tmp_ / std::string(kCopiesFolderName);
  fs::path destination_ = copies_ / "home";
};

TEST_F(CopyWslHomeTest, CopiesTheHomeWithoutItsMarkerOrBackupsByteForByte) {
  write_text(source_ / "memory.db-wal", "wal");
  fs::create_directories(source_ / "backups");
  write_text(source_ / "backups" / "old.db", "old");
  fs::create_directories(source_ / ".ostrel-desktop");
  write_text(source_ / ".ostrel-desktop" / "marker.json", "{}");
  // The two left-out names count only directly below the home. Here "backups" is a folder and
  // ".ostrel-desktop" a plain file one level down, and both must arrive.
  fs::create_directories(source_ / "notes" / "backups");
  fs::create_directories(source_ / "notes" / "empty");
  write_text(source_ / "notes" / "a.md", "# a\n");
  write_text(source_ / "notes" / "backups" / "keep.txt", "kept below the top");
  write_text(source_ / "notes" / ".ostrel-desktop", "only a name below the top");
  // Taken before the copy so that the comparison at the end proves the source was only read.
  const auto source_before = tree_of(source_);

  auto destination = pick_wsl_copy_destination(copies_, source_);
  ASSERT_EQ(destination, destination_);
  auto copied = copy_wsl_home(source_, *destination);
  ASSERT_TRUE(copied.has_value()) << copied.error();

  const std::map<std::string, std::string> expected = {
      {"memory.db", "database"},
      {"memory.db-wal", "wal"},
      {"notes", "<folder>"},
      {"notes/.ostrel-desktop", "only a name below the top"},
      {"notes/a.md", "# a\n"},
      {"notes/backups", "<folder>"},
      {"notes/backups/keep.txt", "kept below the top"},
      {"notes/empty", "<folder>"},
  };
  EXPECT_EQ(tree_of(destination_), expected);
  EXPECT_THAT(entry_names(copies_), ElementsAre("home")) << "no staging folder is left";
  EXPECT_EQ(tree_of(source_), source_before);
  // The mask keeps the set-id and sticky bits too, so equality means exactly mode 0700: group and
  // others have no access to the published copy.
  EXPECT_EQ(fs::status(destination_).permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST_F(CopyWslHomeTest, FilesAroundTheChunkSizeArriveWhole) {
  const std::map<std::string, std::size_t> sizes = {{"empty", 0},
                                                    {"one", 1},
                                                    {"chunk", kMiB},
                                                    {"chunk-and-one", kMiB + 1},
                                                    {"several", 3 * kMiB + 7}};
  unsigned seed = 1;
  // The map hands out names alphabetically, so "chunk" gets seed 1, "chunk-and-one" 2 and
  // "several" 5. Different seeds keep one file's bytes from passing for another's.
  for (const auto& [name, size] : sizes) write_text(source_ / name, varied_bytes(size, seed++));
  ASSERT_TRUE(copy_wsl_home(source_, destination_).has_value());
  for (const auto& [name, size] : sizes) {
    const std::string copy = read_text(destination_ / name);
    EXPECT_EQ(copy.size(), size) << name;
    // A plain truth check keeps a mismatch from printing megabytes of bytes into the test log.
    EXPECT_TRUE(copy == read_text(source_ / name)) << name;
  }
}

TEST_F(CopyWslHomeTest, StagesInAHiddenPrivateFolderNamedForThisProcess) {
  std::vector<std::string> seen;
  WslCopyHooks hooks;
  // At this moment the copy is complete but not yet moved, so the staging folder is the only
  // entry. A failed ASSERT inside the lambda leaves just the lambda, so the size is asserted again
  // after the copy before seen[0] is used.
  hooks.before_publish_for_testing = [&] {
    seen = entry_names(copies_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(fs::status(copies_ / seen[0]).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(read_text(copies_ / seen[0] / "memory.db"), "database");
  };
  ASSERT_TRUE(copy_wsl_home(source_, destination_, hooks).has_value());
  ASSERT_EQ(seen.size(), 1u);
  // The name is a dot, the destination's name, ".copying-", the process id and a number that does
  // not start with zero; process 4242 could give ".home.copying-4242-1".
  const std::regex expected("\\.home\\.copying-" + std::to_string(platform::current_process_id()) +
                            "-[1-9][0-9]*");
  EXPECT_TRUE(std::regex_match(seen[0], expected)) << seen[0];
  EXPECT_THAT(entry_names(copies_), ElementsAre("home"));
}

TEST_F(CopyWslHomeTest, ALinkAnywhereEndsTheCopyLeavingNothing) {
  // One link lies several folders down and one at the top. Both point at a real file within the
  // same home, so even a link that stays inside is refused.
  for (const fs::path& at : {fs::path("notes/deep/er/link"), fs::path("a-link")}) {
    SCOPED_TRACE(at.string());
    fs::create_directories((source_ / at).parent_path());
    write_text(source_ / "notes" / "deep" / "file", "x");
    fs::create_symlink(source_ / "memory.db", source_ / at);

    auto copied = copy_wsl_home(source_, destination_);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), (source_ / at).string() +
                                  " is a link. Tesselin copies only real files and folders; copy "
                                  "this home by hand.");
    EXPECT_THAT(entry_names(copies_), IsEmpty());
    // Removing a link leaves its target alone, so memory.db survives and the next round meets only
    // its own link.
    fs::remove(source_ / at);
  }
}

TEST_F(CopyWslHomeTest, RefusesABadSourceOrDestinationBeforeCreatingAnything) {
  const fs::path home = tmp_ / "other-home";
  const fs::path taken = copies_ / "taken";
  fs::create_directory(taken);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    fs::path source;
    fs::path destination;
    std::string sentence;
  };
  // The sentences show two edge cases of path text: an invalid byte appears as the replacement
  // character, the bytes EF BF BD, and an empty destination leaves its sentence starting with a
  // space.
  const std::vector<Case> cases = {
      {"missing source", [] {}, home, destination_, "There is no folder at " + home.string() + "."},
      {"source is a file", [&] { write_text(home, "x"); }, home, destination_,
       home.string() + " is not a folder."},
      {"source is a link to a folder", [&] { fs::create_directory_symlink(source_, home); }, home,
       destination_, home.string() + " is not a folder."},
      {"no database", [&] { fs::create_directory(home); }, home, destination_,
       home.string() + " holds no Ostrel database (memory.db)."},
      {"database is a folder", [&] { fs::create_directories(home / "memory.db"); }, home,
       destination_, home.string() + " holds no Ostrel database (memory.db)."},
      {"database is a link",
       [&] {
         fs::create_directory(home);
         fs::create_symlink(source_ / "memory.db", home / "memory.db");
       },
       home, destination_, home.string() + " holds no Ostrel database (memory.db)."},
      {"destination exists", [] {}, source_, taken,
       taken.string() + " already exists, so nothing was copied."},
      {"destination is not valid Unicode", [] {}, source_, copies_ / "bad\xff",
       (copies_ / "bad").string() + "\xEF\xBF\xBD has no name."},
      {"destination without a parent", [] {}, source_, fs::path(), " has no parent folder."},
      {"destination's parent is missing", [] {}, source_, tmp_ / "absent" / "home",
       "Could not start the copy in " + (tmp_ / "absent").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing at this path. When the case before left a link to the source
    // home there, remove_all deletes the link and not the folder behind it.
    fs::remove_all(home);
    c.arrange();
    auto copied = copy_wsl_home(c.source, c.destination);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), c.sentence);
    // The listing shows that no staging folder was made or left, and the next check that a missing
    // parent is not created on the way.
    EXPECT_THAT(entry_names(copies_), ElementsAre("taken"));
    EXPECT_THAT(entry_names(tmp_.path()), ::testing::Not(::testing::Contains("absent")));
  }
}

TEST_F(CopyWslHomeTest, ADatabaseChangedDuringTheCopyDropsIt) {
  write_text(source_ / "memory.db-wal", "wal");
  write_text(source_ / "notes.txt", "notes");
  // Each round changes one file. The first leaves memory.db with its new text, which the second
  // round simply copies as the starting state, so there only the change to the wal file can end
  // the copy.
  for (const char* changed : {"memory.db", "memory.db-wal"}) {
    SCOPED_TRACE(changed);
    WslCopyHooks hooks;
    hooks.after_tree_copied_for_testing = [&] {
      EXPECT_THAT(entry_names(copies_), ::testing::SizeIs(1));
      write_text(source_ / changed, "written by the companion meanwhile");
    };
    auto copied = copy_wsl_home(source_, destination_, hooks);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(),
              "The home in WSL changed while it was being copied, so the copy was dropped. Close "
              "the Ostrel in WSL and try again.");
    EXPECT_THAT(entry_names(copies_), IsEmpty());
  }

  // Other files are not read again: a change there is not noticed.
  WslCopyHooks hooks;
  // The hook runs once the file is already in the staging folder, so the published copy keeps the
  // earlier text "notes".
  hooks.after_tree_copied_for_testing = [&] { write_text(source_ / "notes.txt", "changed"); };
  ASSERT_TRUE(copy_wsl_home(source_, destination_, hooks).has_value());
  EXPECT_EQ(read_text(destination_ / "notes.txt"), "notes");
}

TEST_F(CopyWslHomeTest, NeverReplacesADestinationMadeMeanwhile) {
  write_text(source_ / "notes.txt", "notes");
  WslCopyHooks hooks;
  // An empty folder is the hard case: a plain POSIX rename moves a folder over an empty one
  // without an error. The move must fail instead, remove the staging folder and leave this folder
  // empty.
  hooks.before_publish_for_testing = [&] { fs::create_directory(destination_); };
  auto copied = copy_wsl_home(source_, destination_, hooks);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), "Could not put the copy at " + destination_.string() + ": File exists");
  EXPECT_THAT(entry_names(copies_), ElementsAre("home"));
  EXPECT_THAT(entry_names(destination_), IsEmpty());
}

TEST_F(CopyWslHomeTest, AnInterruptedCopyLeavesNoStagingFolder) {
  WslCopyHooks hooks;
  // The exception passes through the copy to the caller, so the staging folder must be removed
  // while the stack unwinds and not only on the ordinary error returns.
  hooks.after_tree_copied_for_testing = [] { throw std::runtime_error("stop"); };
  EXPECT_THROW((void)copy_wsl_home(source_, destination_, hooks), std::runtime_error);
  EXPECT_THAT(entry_names(copies_), IsEmpty());
}

}  // namespace
}  // namespace tesselin::ostrel_home

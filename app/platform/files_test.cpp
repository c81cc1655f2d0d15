/*
 * Tests the file functions on real entries in a temporary folder: bounded and chunked reading,
 * inspecting, making folders, staged writing, moving and copying. A typical test sets up files,
 * folders or links under root_, makes one call, then checks both the answer and the disk. Failures
 * are compared by error code, and many tests also list the folder afterwards, because a refused or
 * interrupted call must leave neither a temporary file nor a changed target. The staged writing
 * tests use the option hooks to step in between writing the temporary file and renaming it.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using for_testing::entry_names;
using for_testing::read_text;
using for_testing::write_text;

// Uses symlink_status so that a link would report its own bits, not those of its target. The mask
// drops the file type and keeps the permission bits, including set-id and sticky, so an unexpected
// special bit also fails a comparison.
fs::perms permission_bits(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

class FilesTest : public ::testing::Test {
 protected:
  for_testing::TempFolder tmp_{"tesselin-files"};
  // Members are initialised in declaration order, so tmp_ has to stay above this one.
  fs::path root_ = tmp_.path();
};

// ---- bounded reading -------------------------------------------------------------------

struct BoundedReadCase {
  std::string name;
  // Builds the entry inside the folder it is given and returns the path to read, which need not
  // exist.
  std::function<fs::path(const fs::path& root)> make;
  // Inclusive: a file of exactly this many bytes is still read.
  std::uint64_t max_bytes;
  std::string expected_code;  // empty: the read succeeds
  // Compared only when the read is expected to succeed.
  std::string expected_content;
};

// Each case runs in a folder of its own, and the table pins both sides of the bound: with a limit
// of 10, ten bytes are returned and eleven give file_too_large, not the first ten.
TEST_F(FilesTest, BoundedReadAnswersEachKindOfEntry) {
  const std::vector<BoundedReadCase> cases = {
      {"missing", [](const fs::path& r) { return r / "absent"; }, 100, "file_missing", ""},
      {"below a regular file",
       [](const fs::path& r) {
         write_text(r / "plain", "x");
         // A path that goes through a regular file counts as missing, just like an absent name, so
         // callers need not tell the two apart.
         return r / "plain" / "child";
       },
       100, "file_missing", ""},
      {"folder",
       [](const fs::path& r) {
         fs::create_directory(r / "folder");
         return r / "folder";
       },
       100, "file_is_folder", ""},
      {"link to a file",
       [](const fs::path& r) {
         write_text(r / "real", "secret");
         fs::create_symlink(r / "real", r / "link");
         return r / "link";
       },
       100, "file_is_link", ""},
      {"dangling link",
       [](const fs::path& r) {
         fs::create_symlink(r / "nowhere", r / "link");
         return r / "link";
       },
       100, "file_is_link", ""},
      {"device", [](const fs::path&) { return fs::path("/dev/null"); }, 100, "file_not_regular",
       ""},
      {"empty",
       [](const fs::path& r) {
         write_text(r / "empty", "");
         return r / "empty";
       },
       100, "", ""},
      {"empty with a zero bound",
       [](const fs::path& r) {
         write_text(r / "empty", "");
         return r / "empty";
       },
       0, "", ""},
      {"exactly the bound",
       [](const fs::path& r) {
         write_text(r / "f", "0123456789");
         return r / "f";
       },
       10, "", "0123456789"},
      {"one byte over the bound",
       [](const fs::path& r) {
         write_text(r / "f", "0123456789A");
         return r / "f";
       },
       10, "file_too_large", ""},
      {"bytes that are not text",
       [](const fs::path& r) {
         // The explicit length is needed: without it the string would end at the zero byte and
         // hold only "a". The five bytes must come back unchanged, including 0xff, which is not
         // valid UTF-8.
         write_text(r / "f", std::string("a\0b\xff\n", 5));
         return r / "f";
       },
       5, "", std::string("a\0b\xff\n", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the first element is the case's index, so the cases use folders 0, 1, 2
    // and so on. Names such as "f" and "link" recur between cases and would collide in a shared
    // folder.
    fs::path folder = root_ / std::to_string(&c - cases.data());
    fs::create_directory(folder);
    auto result = read_file_bounded(c.make(folder), c.max_bytes);
    // The success branch prints the error's code and context, since a bare failed assertion would
    // not say why the read was refused.
    if (c.expected_code.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().code << " " << result.error().context;
      EXPECT_EQ(*result, c.expected_content);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.expected_code);
    }
  }
}

TEST_F(FilesTest, BoundedReadOfALargeFileIsWhole) {
  // The odd 17 bytes keep the size off any power-of-two buffer boundary, so the last read is a
  // short one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // 251 is prime, so the values repeat only every 251 bytes. That period never lines up with a
  // power-of-two block, so a dropped, doubled or swapped block changes the content and is noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  write_text(root_ / "large", content);
  auto result = read_file_bounded(root_ / "large", content.size());
  ASSERT_TRUE(result.has_value());
  // Compared as a bool so that a failure does not print megabytes of bytes.
  EXPECT_TRUE(*result == content);
  // The same file with a limit one byte too low must fail as a whole, which holds the bound for
  // large files as well as for the small ones above.
  EXPECT_EQ(read_file_bounded(root_ / "large", content.size() - 1).error().code, "file_too_large");
}

// ---- inspecting entries and paths ------------------------------------------------------

TEST_F(FilesTest, InspectEntryNeverFollowsALink) {
  write_text(root_ / "file", "x");
  fs::create_directory(root_ / "folder");
  fs::create_symlink(root_ / "file", root_ / "link_to_file");
  fs::create_symlink(root_ / "folder", root_ / "link_to_folder");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");

  struct Case {
    fs::path path;
    EntryKind kind;
  };
  // The second entry looks below a regular file, which is reported as missing and not as an error.
  const std::vector<Case> cases = {
      {root_ / "absent", EntryKind::missing},    {root_ / "file" / "below", EntryKind::missing},
      {root_ / "file", EntryKind::regular_file}, {root_ / "folder", EntryKind::folder},
      {root_ / "link_to_file", EntryKind::link}, {root_ / "link_to_folder", EntryKind::link},
      {root_ / "dangling", EntryKind::link},     {"/dev/null", EntryKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(inspect_entry(c.path), c.kind);
    // is_plain_file must agree with inspect_entry on each case, so a link to a regular file is not
    // a plain file.
    EXPECT_EQ(is_plain_file(c.path), c.kind == EntryKind::regular_file);
  }
}

TEST_F(FilesTest, CanonicalPathResolvesLinksAndReportsMissing) {
  fs::create_directory(root_ / "real");
  write_text(root_ / "real" / "file", "x");
  fs::create_symlink(root_ / "real", root_ / "alias");

  // The path mixes a link and a "." step, and both must be gone from the answer.
  auto resolved = canonical_path(root_ / "alias" / "." / "file");
  ASSERT_TRUE(resolved.has_value());
  // The temporary folder may itself be reached through a link, so the expected path starts from
  // its canonical form; comparing with root_ directly could fail on such a system.
  EXPECT_EQ(*resolved, fs::canonical(root_) / "real" / "file");

  auto missing = canonical_path(root_ / "alias" / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "file_missing");
}

// ---- folders ---------------------------------------------------------------------------

TEST_F(FilesTest, EnsurePrivateFolderCreatesOneLevelAndRefusesImpostors) {
  ASSERT_TRUE(ensure_private_folder(root_ / "made").has_value());
  EXPECT_EQ(inspect_entry(root_ / "made"), EntryKind::folder);
  // owner_all is 0700: no access for the group or for others.
  EXPECT_EQ(permission_bits(root_ / "made"), fs::perms::owner_all);
  // An existing folder is accepted as it stands.
  fs::create_directory(root_ / "open");
  // 0740 differs from the 0700 given to new folders, so the check below would notice if the call
  // tightened an existing folder.
  fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_TRUE(ensure_private_folder(root_ / "open").has_value());
  EXPECT_EQ(permission_bits(root_ / "open"), fs::perms::owner_all | fs::perms::group_read);

  fs::create_directory(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", root_ / "link");
  write_text(root_ / "file", "x");
  struct Case {
    fs::path path;
    std::string code;
  };
  // The last two cases tell the parent's state apart: an absent parent gives folder_missing, a
  // parent that is a regular file gives not_a_folder. Neither is created, since this call makes
  // one level only.
  for (const Case& c : std::vector<Case>{{root_ / "link", "file_is_link"},
                                         {root_ / "file", "not_a_folder"},
                                         {root_ / "absent" / "child", "folder_missing"},
                                         {root_ / "file" / "child", "not_a_folder"}}) {
    SCOPED_TRACE(c.path.string());
    auto status = ensure_private_folder(c.path);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, c.code);
  }
  // Nothing was made behind the refused link.
  EXPECT_THAT(entry_names(root_ / "elsewhere"), IsEmpty());
}

TEST_F(FilesTest, EnsureFolderTreeCreatesEveryMissingLevelPrivately) {
  ASSERT_TRUE(ensure_folder_tree(root_ / "a" / "b" / "c").has_value());
  // The levels in between must be as private as the last one, so each is checked and not just "c".
  for (const fs::path& level : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"}) {
    EXPECT_EQ(inspect_entry(level), EntryKind::folder) << level;
    EXPECT_EQ(permission_bits(level), fs::perms::owner_all) << level;
  }
  // Asking again for a tree that already exists succeeds.
  EXPECT_TRUE(ensure_folder_tree(root_ / "a" / "b" / "c").has_value());
  EXPECT_TRUE(ensure_folder_tree(root_ / "a" / "b" / "d" / "").has_value());
  EXPECT_EQ(inspect_entry(root_ / "a" / "b" / "d"), EntryKind::folder);
}

TEST_F(FilesTest, EnsureFolderTreeAcceptsALinkedAncestorButNotALinkedLastLevel) {
  fs::create_directory(root_ / "real");
  fs::create_symlink(root_ / "real", root_ / "linked");
  // The link is passed through and the new folder lands in its target, as the next check shows
  // under "real".
  ASSERT_TRUE(ensure_folder_tree(root_ / "linked" / "app").has_value());
  EXPECT_EQ(inspect_entry(root_ / "real" / "app"), EntryKind::folder);

  // The link leads to an existing folder and is still refused, because here it is the last level
  // and not an ancestor.
  auto last_is_link = ensure_folder_tree(root_ / "linked");
  ASSERT_FALSE(last_is_link.has_value());
  EXPECT_EQ(last_is_link.error().code, "file_is_link");

  write_text(root_ / "file", "x");
  // The blocking file is two levels above the requested folder, so the error has to come up from
  // an ancestor.
  auto through_file = ensure_folder_tree(root_ / "file" / "app" / "data");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().code, "not_a_folder");
}

// ---- staged writing --------------------------------------------------------------------

TEST_F(FilesTest, StagedWriteCreatesAndReplacesLeavingNothingBehind) {
  fs::path target = root_ / "settings.json";
  ASSERT_TRUE(write_file_staged(target, "first").has_value());
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(permission_bits(target), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_file_staged(target, "second, longer than the first").has_value());
  EXPECT_EQ(read_text(target), "second, longer than the first");
  ASSERT_TRUE(write_file_staged(target, "").has_value());
  EXPECT_EQ(read_text(target), "");
  // Three writes have run by now, so a temporary file left by one of them would show up here.
  EXPECT_THAT(entry_names(root_), ElementsAre("settings.json"));

  StagedWriteOptions shared;
  shared.mode = 0640;
  ASSERT_TRUE(write_file_staged(root_ / "shared", "x", shared).has_value());
  // Group read is masked out, so both 0640 and 0600 pass: the process umask may remove that bit.
  // Other extra bits still fail.
  EXPECT_EQ(permission_bits(root_ / "shared") & ~fs::perms::group_read,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FilesTest, StagedWriteToTheLongestFileNameFitsItsTemporaryName) {
  // 255 bytes is the usual limit for one name on Linux. A temporary name made by adding a suffix
  // to the target's name would be too long, so it has to be formed without growing past the limit.
  const std::string name(255, 'n');
  ASSERT_TRUE(write_file_staged(root_ / name, "content").has_value());
  EXPECT_EQ(read_text(root_ / name), "content");
  EXPECT_THAT(entry_names(root_), ElementsAre(name));
}

TEST_F(FilesTest, StagedWriteRefusesALinkOrFolderAtTheTarget) {
  write_text(root_ / "real", "untouched");
  fs::create_symlink(root_ / "real", root_ / "link");
  fs::create_directory(root_ / "folder");
  write_text(root_ / "folder" / "inside", "kept");

  auto through_link = write_file_staged(root_ / "link", "new");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().code, "file_is_link");
  EXPECT_EQ(inspect_entry(root_ / "link"), EntryKind::link);
  // Replacing the link or writing through it would both be wrong: the link must still be one, and
  // its target must keep its bytes.
  EXPECT_EQ(read_text(root_ / "real"), "untouched");

  auto over_folder = write_file_staged(root_ / "folder", "new");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(over_folder.error().code, "file_is_folder");
  EXPECT_EQ(read_text(root_ / "folder" / "inside"), "kept");

  EXPECT_EQ(write_file_staged("/dev/null", "new").error().code, "file_not_regular");
  // ElementsAre compares in order, so this relies on entry_names giving the names sorted.
  EXPECT_THAT(entry_names(root_), ElementsAre("folder", "link", "real"));
}

TEST_F(FilesTest, StagedWriteWithAnExactTemporaryNameClearsACrashedRunsLeftover) {
  StagedWriteOptions options;
  options.temporary_name = "journal.json.tmp";
  write_text(root_ / "journal.json", "old");
  // A leftover under the exact name must not block the write or leak into the result; "new" has to
  // replace it entirely.
  write_text(root_ / "journal.json.tmp", "half of an earlier wri");

  ASSERT_TRUE(write_file_staged(root_ / "journal.json", "new", options).has_value());
  EXPECT_EQ(read_text(root_ / "journal.json"), "new");
  EXPECT_THAT(entry_names(root_), ElementsAre("journal.json"));
}

TEST_F(FilesTest, StagedWriteRefusesALinkOrFolderAtTheExactTemporaryName) {
  write_text(root_ / "journal.json", "old");
  write_text(root_ / "victim", "untouched");
  StagedWriteOptions options;
  options.temporary_name = "journal.json.tmp";

  // Opening the temporary name without a link check would overwrite "victim" through this link.
  fs::create_symlink(root_ / "victim", root_ / "journal.json.tmp");
  auto linked = write_file_staged(root_ / "journal.json", "new", options);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, "file_is_link");
  EXPECT_EQ(read_text(root_ / "victim"), "untouched");
  // The link is left in place: only a plain leftover file is cleared, nothing of another kind.
  EXPECT_EQ(inspect_entry(root_ / "journal.json.tmp"), EntryKind::link);
  EXPECT_EQ(read_text(root_ / "journal.json"), "old");

  // Same temporary name, now taken by a folder, which must be refused under its own code.
  fs::remove(root_ / "journal.json.tmp");
  fs::create_directory(root_ / "journal.json.tmp");
  auto folder = write_file_staged(root_ / "journal.json", "new", options);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, "file_is_folder");
  EXPECT_EQ(read_text(root_ / "journal.json"), "old");
}

TEST_F(FilesTest, StagedWriteRefusesTemporaryNamesThatLeaveTheFolder) {
  // A temporary name must be one plain entry beside the target. "sub/x.tmp" would leave the
  // folder, and "target" would make the temporary file and the target the same entry, so there
  // would be nothing to swap in.
  for (const std::string name : {"", ".", "..", "sub/x.tmp", "target"}) {
    SCOPED_TRACE(name);
    StagedWriteOptions options;
    options.temporary_name = name;
    auto status = write_file_staged(root_ / "target", "new", options);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, "file_invalid_name");
  }
  // The names are refused before anything is created, so not even a temporary file appears.
  EXPECT_THAT(entry_names(root_), IsEmpty());
}

TEST_F(FilesTest, StagedWriteFailingAtTheRenameRemovesItsTemporaryFile) {
  fs::path target = root_ / "state.json";
  StagedWriteOptions options;
  // A folder appearing at the target after the check makes the rename itself fail.
  options.before_rename_for_testing = [&] {
    // The target does not exist yet, so the single entry is the temporary file.
    EXPECT_EQ(entry_names(root_).size(), 1u) << "the temporary file is written by now";
    fs::create_directory(target);
  };
  auto status = write_file_staged(target, "new", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().code, "file_is_folder");
  // The one entry left is the folder made by the hook; the temporary file is gone.
  EXPECT_THAT(entry_names(root_), ElementsAre("state.json"));
  EXPECT_EQ(inspect_entry(target), EntryKind::folder);
}

TEST_F(FilesTest, StagedWriteRefusedJustBeforeItsRenameLeavesTheTargetAlone) {
  write_text(root_ / "state.json", "old");
  StagedWriteOptions options;
  int asked = 0;
  options.verify_before_rename = [&]() -> support::Status {
    ++asked;
    // Two entries are the old target and the temporary file, so the question is asked after
    // writing and before the rename.
    EXPECT_EQ(entry_names(root_).size(), 2u) << "the temporary file is written by now";
    return support::fail("changed_meanwhile", "state.json");
  };
  auto status = write_file_staged(root_ / "state.json", "new", options);
  ASSERT_FALSE(status.has_value());
  // The whole error is compared, code and context, because the hook's refusal must reach the
  // caller unchanged.
  EXPECT_EQ(status.error(), (support::Error{"changed_meanwhile", "state.json"}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read_text(root_ / "state.json"), "old");
  EXPECT_THAT(entry_names(root_), ElementsAre("state.json"));

  // The same options with a hook that agrees let the write go through, so the refusal above came
  // from the hook alone.
  options.verify_before_rename = [] { return support::Status(); };
  ASSERT_TRUE(write_file_staged(root_ / "state.json", "new", options).has_value());
  EXPECT_EQ(read_text(root_ / "state.json"), "new");
}

// The exception passes through write_file_staged, so the temporary file must be removed while the
// stack unwinds and not only on the paths that return an error.
TEST_F(FilesTest, StagedWriteInterruptedByAnExceptionRemovesItsTemporaryFile) {
  write_text(root_ / "state.json", "old");
  StagedWriteOptions options;
  options.temporary_name = "state.json.tmp";
  options.before_rename_for_testing = [] { throw std::runtime_error("stop"); };
  EXPECT_THROW((void)write_file_staged(root_ / "state.json", "new", options), std::runtime_error);
  EXPECT_EQ(read_text(root_ / "state.json"), "old");
  EXPECT_THAT(entry_names(root_), ElementsAre("state.json"));
}

TEST_F(FilesTest, StagedWriteIntoAMissingOrImpossibleFolderCreatesNothing) {
  auto missing = write_file_staged(root_ / "absent" / "file", "new");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "folder_missing");

  write_text(root_ / "plain", "x");
  // Only the failure is checked here, not its code; what matters is that the plain file and the
  // folder stay as they were.
  auto below_file = write_file_staged(root_ / "plain" / "file", "new");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(read_text(root_ / "plain"), "x");
  EXPECT_THAT(entry_names(root_), ElementsAre("plain"));
}

TEST_F(FilesTest, StagedWriteIntoAnUnwritableFolderLeavesTheTargetAlone) {
  fs::path folder = root_ / "locked";
  fs::create_directory(folder);
  write_text(folder / "target", "old");
  // Read and execute without write: the entries can still be listed and read, but none can be
  // added. A staged write needs to add its temporary file, so it fails even though "target" itself
  // may be writable.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  {
    // Whoever can write here anyway (root) cannot see this failure.
    std::ofstream probe(folder / "probe");
    if (probe.good()) {
      // Closed and removed before skipping, so the probe is not left in the folder.
      probe.close();
      fs::remove(folder / "probe");
      GTEST_SKIP() << "folder permissions do not bind this user";
    }
  }
  auto status = write_file_staged(folder / "target", "new");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().code, "file_io");
  EXPECT_EQ(read_text(folder / "target"), "old");
  EXPECT_THAT(entry_names(folder), ElementsAre("target"));
}

// ---- moving without replacing, chunked reading and copying -----------------------------

TEST_F(FilesTest, RenameNoReplaceMovesToAFreeNameButNeverOverAnything) {
  fs::create_directory(root_ / "staging");
  write_text(root_ / "staging" / "inner", "kept");
  ASSERT_TRUE(rename_no_replace(root_ / "staging", root_ / "home").has_value());
  EXPECT_EQ(read_text(root_ / "home" / "inner"), "kept");

  // Plain rename() would silently replace the empty folder.
  fs::create_directory(root_ / "moving");
  fs::create_directory(root_ / "empty");
  write_text(root_ / "file", "x");
  // The three names cover an empty folder, a file and a folder with content. The empty one matters
  // most, since the others would stop a plain rename of a folder anyway.
  for (const char* taken : {"empty", "file", "home"}) {
    auto status = rename_no_replace(root_ / "moving", root_ / taken);
    ASSERT_FALSE(status.has_value()) << taken;
    EXPECT_EQ(status.error().code, "file_exists") << taken;
  }
  EXPECT_THAT(entry_names(root_), ElementsAre("empty", "file", "home", "moving"));
  EXPECT_THAT(entry_names(root_ / "empty"), IsEmpty());
  EXPECT_EQ(read_text(root_ / "file"), "x");

  // Here the source is missing, so the failure is reported as file_io with the system's message in
  // the context, not as file_exists.
  auto missing = rename_no_replace(root_ / "absent", root_ / "elsewhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "file_io");
  EXPECT_THAT(missing.error().context, ::testing::HasSubstr("No such file"));
}

TEST_F(FilesTest, ChunkedReadAndCopyStreamThroughOneBoundedBuffer) {
  std::string content(10, 'a');
  content += "0123456789";
  write_text(root_ / "source", content);
  std::vector<std::size_t> sizes;
  std::string seen;
  auto copied = copy_to_new_file(root_ / "source", root_ / "copy", 8, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    seen += piece;
  });
  ASSERT_TRUE(copied.has_value());
  // The source has 20 bytes, so a buffer of 8 gives pieces of 8, 8 and 4; the last piece must be
  // cut to what was read.
  EXPECT_THAT(sizes, ElementsAre(8u, 8u, 4u));
  EXPECT_EQ(seen, content);
  EXPECT_EQ(read_text(root_ / "copy"), content);
  EXPECT_EQ(permission_bits(root_ / "copy") & fs::perms::group_all, fs::perms::none);

  std::string read_back;
  // 7 does not divide 20, so reading back also ends in a short piece.
  ASSERT_TRUE(read_file_chunked(root_ / "copy", 7, [&](std::string_view piece) {
                read_back += piece;
              }).has_value());
  EXPECT_EQ(read_back, content);
}

TEST_F(FilesTest, CopyToNewFileRefusesLinksAndExistingTargetsLeavingNothingHalfMade) {
  write_text(root_ / "source", "bytes");
  fs::create_symlink(root_ / "source", root_ / "link");
  write_text(root_ / "taken", "old");

  auto from_link = copy_to_new_file(root_ / "link", root_ / "out", 4);
  ASSERT_FALSE(from_link.has_value());
  // at_destination tells which side failed: false for the source here, true below where the target
  // is taken.
  EXPECT_FALSE(from_link.error().at_destination);
  EXPECT_EQ(from_link.error().error.code, "file_is_link");
  auto read_link = read_file_chunked(root_ / "link", 4, {});
  ASSERT_FALSE(read_link.has_value());
  EXPECT_EQ(read_link.error().code, "file_is_link");

  auto over_file = copy_to_new_file(root_ / "source", root_ / "taken", 4);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_TRUE(over_file.error().at_destination);
  EXPECT_EQ(over_file.error().error.code, "file_exists");
  EXPECT_EQ(read_text(root_ / "taken"), "old");

  // A link at the target is neither followed nor replaced.
  fs::create_symlink(root_ / "elsewhere", root_ / "dangling");
  auto through_link = copy_to_new_file(root_ / "source", root_ / "dangling", 4);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_TRUE(through_link.error().at_destination);
  EXPECT_EQ(inspect_entry(root_ / "elsewhere"), EntryKind::missing);

  // The callback throws on the first piece, when the target may already exist, so the copy must
  // remove its own half-made file before the exception leaves.
  EXPECT_THROW((void)copy_to_new_file(root_ / "source", root_ / "out", 2,
                                      [](std::string_view) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(inspect_entry(root_ / "out"), EntryKind::missing);
}

}  // namespace
}  // namespace tesselin::platform

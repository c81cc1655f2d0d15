/*
 * Runs the resolver, the inspection and the opener against a real folder tree that the base
 * fixture builds for each test: a home, a work folder and an outside folder under one temporary
 * root. Tables pair a reference with its expected answer, and expect_resolution compares the two.
 * The derived fixture puts a small script named xdg-open first on PATH, which records its
 * arguments in a file. The opener runs without being waited for, so a test polls for that file to
 * learn what was launched, and must delete it before awaiting another launch.
 */
#include "attachments/local_references.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/eventually.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::ScopedEnvironment;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// The header exports no constant for this message or the next, so both are spelled out here and
// must change together with the resolver's wording.
constexpr std::string_view kBadComponents =
    "Home-relative reference contains unsupported path components.";
constexpr std::string_view kSymlinkInHome =
    "Symbolic-link home-relative references are unsupported.";

// What a resolution should answer: the path, an exact message, or a message's start (the
// system's own words follow it).
struct Exact {
  std::string text;
};
struct StartsWith {
  std::string text;
};
using Expected = std::variant<fs::path, Exact, StartsWith>;

// Must return void because the ASSERT macros leave by a plain return. A failed ASSERT ends only
// this call, so a caller's loop goes on to its next row, and the label tells which row failed.
void expect_resolution(const support::Result<fs::path, std::string>& got, const Expected& want,
                       const std::string& label) {
  if (const auto* path = std::get_if<fs::path>(&want)) {
    // Stops here on a refusal, since the dereference below is valid only when a path is held.
    ASSERT_TRUE(got) << label << ": " << got.error();
    EXPECT_EQ(*got, *path) << label;
    return;
  }
  // The error may be read only once the result is known to hold no path.
  ASSERT_FALSE(got) << label << " resolved to " << got->string();
  if (const auto* exact = std::get_if<Exact>(&want)) {
    EXPECT_EQ(got.error(), exact->text) << label;
  } else {
    // The other two alternatives are ruled out by now, so std::get cannot throw.
    EXPECT_TRUE(got.error().starts_with(std::get<StartsWith>(want).text))
        << label << ": " << got.error();
  }
}

// A home with notes, a folder, a link inside it and a link out of it; a project outside the
// home; and a secret next to both.
class LocalReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolution answers canonical paths and the tests compare them with paths built from root_.
    // If the temporary folder were itself reached through a link, uncanonical expectations would
    // not match.
    root_ = fs::canonical(temp_.path());
    fs::create_directories(home() / "notes");
    fs::create_directories(home() / "a");
    fs::create_directories(home() / "dir");
    fs::create_directories(work() / "src");
    fs::create_directories(root_ / "outside");
    write_text(home() / "notes" / "plan.md", "plan");
    write_text(home() / "a" / "b.txt", "b");
    write_text(work() / "src" / "main.ts", "main");
    write_text(root_ / "outside" / "secret.txt", "secret");
    // This link stays inside the home and the next one leaves it. Home-relative references must
    // refuse both, while absolute ones follow them.
    fs::create_directory_symlink(home() / "a", home() / "link");
    fs::create_directory_symlink(root_ / "outside", home() / "out");
  }

  // Built from root_, so this and work() are meaningful only after SetUp has filled it; before
  // that they would be bare relative names.
  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }

  TempFolder temp_{"tesselin-local-references"};
  fs::path root_;
};

TEST_F(LocalReferencesTest, HomeRelativeReferencesStayInsideTheHomeAndPassNoLink) {
  // A "." is tolerated after a first name ("~/a/./b.txt") but refused directly after "~/". A ".."
  // is refused even where it would come back inside, as in "~/a/../a/b.txt". The prefix must be
  // "~" and a forward slash, so "~\x" is unsupported although "\" separates components later on.
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"  ~/notes/plan.md \t", home() / "notes" / "plan.md"},
      {"~/a/./b.txt", home() / "a" / "b.txt"},
      {"~/a//b.txt", home() / "a" / "b.txt"},
      {"~/a\\b.txt", home() / "a" / "b.txt"},
      {"~", Exact{std::string(kUnsupportedLocalReference)}},
      {"~user/x", Exact{std::string(kUnsupportedLocalReference)}},
      {"~\\x", Exact{std::string(kUnsupportedLocalReference)}},
      {"~/", Exact{std::string(kBadComponents)}},
      {"~//", Exact{std::string(kBadComponents)}},
      {"~/../outside/secret.txt", Exact{std::string(kBadComponents)}},
      {"~/./a/b.txt", Exact{std::string(kBadComponents)}},
      {"~/a/../a/b.txt", Exact{std::string(kBadComponents)}},
      {"~/a\\..\\..\\outside\\secret.txt", Exact{std::string(kBadComponents)}},
      // A link is refused even when what it names is inside the home.
      {"~/link/b.txt", Exact{std::string(kSymlinkInHome)}},
      {"~/out/secret.txt", Exact{std::string(kSymlinkInHome)}},
      {"~/missing.md", StartsWith{"Could not inspect home-relative reference: "}},
      {"~/dir", Exact{std::string(kNotAFile)}},
  };
  for (const auto& [reference, want] : cases) {
    // A usable base goes with every row, so a form such as "~user/x" has to be refused for itself
    // and not for want of a base.
    expect_resolution(resolve_local_reference(reference, work().string(), home()), want, reference);
  }
  // The file part is good and only the home is missing, so the failure must come from resolving
  // the home and carry its own message.
  expect_resolution(resolve_local_reference("~/notes/plan.md", std::nullopt, root_ / "gone"),
                    StartsWith{"Could not resolve current-user home directory: "}, "no home");
}

TEST_F(LocalReferencesTest, OtherReferencesFollowLinksAndNeedABaseWhenRelative) {
  const std::string base = work().string();
  const std::vector<std::tuple<std::string, std::optional<std::string>, Expected>> cases = {
      // Absolute references are not confined: ".." and links lead where they lead.
      {(home() / ".." / "outside" / "secret.txt").string(), std::nullopt,
       root_ / "outside" / "secret.txt"},
      {(home() / "out" / "secret.txt").string(), std::nullopt, root_ / "outside" / "secret.txt"},
      {"src/main.ts", base, work() / "src" / "main.ts"},
      {" src\\main.ts ", base, work() / "src" / "main.ts"},
      {"./src/../src/main.ts", base, work() / "src" / "main.ts"},
      {"src", base, Exact{std::string(kNotAFile)}},
      {(home() / "dir").string(), std::nullopt, Exact{std::string(kNotAFile)}},
      // No folder of the program stands in for a missing base.
      {"src/main.ts", std::string("   "), Exact{std::string(kUnsupportedLocalReference)}},
      {"src/main.ts", std::nullopt, Exact{std::string(kUnsupportedLocalReference)}},
      {"src/main.ts", (root_ / "gone").string(),
       StartsWith{"Could not resolve local reference base path: "}},
      {"src/missing.ts", base, StartsWith{"Could not open local reference: "}},
      {"http://x.test/a", base, Exact{std::string(kUnsupportedLocalReference)}},
      {"https://", base, Exact{std::string(kUnsupportedLocalReference)}},
      {"http://", base, Exact{std::string(kUnsupportedLocalReference)}},
      {"HTTP://x.test/a", base, StartsWith{"Could not open local reference: "}},
      {"", base, Exact{std::string(kUnsupportedLocalReference)}},
      {" \n ", base, Exact{std::string(kUnsupportedLocalReference)}},
      {std::string("src/main.ts\0", 12), base, Exact{std::string(kUnsupportedLocalReference)}},
  };
  for (const auto& [reference, case_base, want] : cases) {
    expect_resolution(resolve_local_reference(reference, case_base, home()), want, reference);
  }
}

TEST_F(LocalReferencesTest, TheHomeComesFromTheEnvironmentOnlyForHomeRelativeReferences) {
  ScopedEnvironment environment;
  environment.unset("HOME");
  environment.unset("USERPROFILE");
  expect_resolution(resolve_reference_path("~/notes/plan.md", std::nullopt),
                    Exact{std::string(kHomeUnavailable)}, "no home");
  // A relative reference must not fail for want of a home that it does not use.
  expect_resolution(resolve_reference_path("src/main.ts", work().string()),
                    work() / "src" / "main.ts", "relative without a home");
  // An empty HOME counts as unset, so the lookup goes on to USERPROFILE.
  environment.set("HOME", "");
  environment.set("USERPROFILE", home().string());
  expect_resolution(resolve_reference_path(" ~/notes/plan.md", std::nullopt),
                    home() / "notes" / "plan.md", "USERPROFILE");
}

TEST_F(LocalReferencesTest, InspectionKeepsWhatResolvesAsSentWithinItsBounds) {
  ScopedEnvironment environment;
  environment.set("HOME", home().string());
  // Seven distinct references, topped up below with 57 unresolvable ones to reach exactly 64, the
  // largest list accepted.
  std::vector<std::string> references = {" ~/notes/plan.md", "src/main.ts", "nonsense",     "~x",
                                         "http://x.test/",   "src",         "src\\main.ts "};
  while (references.size() < kMaxInspectedReferences) references.push_back("missing");
  auto kept = inspect_local_references(references, work().string());
  ASSERT_TRUE(kept) << kept.error();
  // The kept texts still have their spaces and backslash: trimming and separator handling serve
  // resolution only. "src" is dropped because it names a folder.
  EXPECT_EQ(*kept, (std::vector<std::string>{" ~/notes/plan.md", "src/main.ts", "src\\main.ts "}));

  constexpr std::string_view kBounded = "Local reference inspection exceeds its bounded input.";
  // The 65th entry would resolve, yet the whole call is refused; the list is not cut down to 64.
  references.push_back("src/main.ts");
  EXPECT_EQ(inspect_local_references(references, work().string()).error(), kBounded);
  // The bound is on the text as sent, white space included.
  const std::string longest = std::string(kMaxInspectedReferenceBytes - 11, ' ') + "src/main.ts";
  // 4,085 spaces and the 11 characters of "src/main.ts" make exactly 4,096 bytes, so the one added
  // "x" further down crosses the bound.
  ASSERT_EQ(longest.size(), kMaxInspectedReferenceBytes);
  EXPECT_EQ(*inspect_local_references({longest}, work().string()),
            std::vector<std::string>{longest});
  EXPECT_EQ(inspect_local_references({longest + "x"}, work().string()).error(), kBounded);
}

// A desktop opener on PATH that writes its argument count and arguments beside itself, and a
// program "x" that leaves a mark if anything ever runs it.
class OpenTest : public LocalReferencesTest {
 protected:
  void SetUp() override {
    // Has to come first: bin() and home() depend on the root_ it sets.
    LocalReferencesTest::SetUp();
    fs::create_directory(bin());
    // Prints the argument count, then one argument per line, into a ".tmp" file that is renamed to
    // ".out" when complete. The rename keeps a polling test from reading a half-written record.
    write_text(
        bin() / "xdg-open",
        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    write_text(bin() / "x", "#!/bin/sh\necho ran > \"$0.ran\"\n");
    for (const char* name : {"xdg-open", "x"}) {
      fs::permissions(bin() / name, fs::perms::owner_all);
    }
    // The fixture's bin comes first so that its xdg-open is found before an installed one; the
    // system folders stay because the script needs mv.
    environment_.set("PATH", bin().string() + ":/usr/bin:/bin");
    environment_.set("HOME", home().string());
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path recorded() const { return bin() / "xdg-open.out"; }

  // On a timeout it answers a marker text instead of failing, so the caller's comparison fails and
  // prints the marker.
  std::string wait_for_opener() const {
    if (!platform::for_testing::eventually([this] { return fs::exists(recorded()); })) {
      return "<opener never ran>";
    }
    return read_text(recorded());
  }

  ScopedEnvironment environment_;
};

TEST_F(OpenTest, AFileNameWithShellCharactersIsTheOpenersOneArgument) {
  // A shell would split this name at "&" and ";" and run x for "$(x)". With x on PATH, that would
  // leave the x.ran file checked for below.
  const fs::path file = home() / "notes" / "a&b%PATH%;$(x)";
  write_text(file, "tricky");
  auto opened = open_local_reference("~/notes/a&b%PATH%;$(x)", std::nullopt);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_opener(), "1\n" + file.string() + "\n");
  EXPECT_FALSE(fs::exists(bin() / "x.ran"));
}

TEST_F(OpenTest, OnlyFilesInTheHomeOrTheBaseAreOpened) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, fs::path>> opened_cases = {
      {"src/main.ts", work().string(), work() / "src" / "main.ts"},
      {(work() / "src" / "main.ts").string(), work().string(), work() / "src" / "main.ts"},
      {(home() / "a" / "b.txt").string(), std::nullopt, home() / "a" / "b.txt"},
  };
  for (const auto& [reference, base, file] : opened_cases) {
    // Without this, the wait below would return at once with the previous row's record. Removing a
    // file that is not there is no error.
    fs::remove(recorded());
    auto opened = open_local_reference(reference, base);
    ASSERT_TRUE(opened) << reference << ": " << opened.error();
    EXPECT_EQ(wait_for_opener(), "1\n" + file.string() + "\n") << reference;
  }

  // Clears the last successful launch, so that a record found at the end can only come from a
  // reference that should have been refused.
  fs::remove(recorded());
  // The work file that opened above with work() as base is refused here without one, as it lies
  // outside the home. "../outside/secret.txt" does resolve from the base, and is refused for where
  // it ends up.
  const std::vector<std::pair<std::string, std::optional<std::string>>> refused_cases = {
      {(root_ / "outside" / "secret.txt").string(), std::nullopt},
      {(root_ / "outside" / "secret.txt").string(), work().string()},
      // A link in the home leads out of it: what counts is where the file is.
      {(home() / "out" / "secret.txt").string(), std::nullopt},
      {(work() / "src" / "main.ts").string(), std::nullopt},
      {"../outside/secret.txt", work().string()},
  };
  for (const auto& [reference, base] : refused_cases) {
    auto opened = open_local_reference(reference, base);
    ASSERT_FALSE(opened) << reference;
    EXPECT_EQ(opened.error(), kOutsideOpenableFolders) << reference;
  }
  // Resolution's own refusals come first.
  EXPECT_EQ(open_local_reference("~/dir", std::nullopt).error(), kNotAFile);
  EXPECT_FALSE(fs::exists(recorded()));
}

TEST_F(OpenTest, ProgramsScriptsLaunchersAndInstallersAreNeverOpened) {
  // Has no execute bit, so rows using it can be refused only for their name or content. kPlain
  // likewise keeps content from being the reason in the name rows.
  constexpr auto kReadable = fs::perms::owner_read | fs::perms::owner_write;
  constexpr std::string_view kPlain = "just some notes\n";
  const struct {
    const char* name;
    std::string_view content;
    fs::perms perms;
  } cases[] = {
      // An execute bit, whatever the file says it is.
      {"run.sh", kPlain, kReadable | fs::perms::owner_exec},
      {"tool", kPlain, fs::perms::owner_read | fs::perms::others_exec},
      {"group-tool", kPlain, fs::perms::owner_read | fs::perms::group_exec},
      // By the name the desktop's MIME database knows.
      {"app.desktop", kPlain, kReadable},
      {"viewer.DESKTOP", kPlain, kReadable},
      {"launcher.kdelnk", kPlain, kReadable},
      {"start.jnlp", kPlain, kReadable},
      {"App.AppImage", kPlain, kReadable},
      {"archive.jar", kPlain, kReadable},
      {"plan.py", kPlain, kReadable},
      {"build.sh", kPlain, kReadable},
      {"tool.deb", kPlain, kReadable},
      {"app.flatpakref", kPlain, kReadable},
      {"package.msi", kPlain, kReadable},
      // Windows programs, scripts and launchers, which Wine or a Windows opener would run,
      // known or not to the database here (none of the launchers has a type here).
      {"setup.EXE", kPlain, kReadable},
      {"start.bat", kPlain, kReadable},
      {"tool.appref-ms", kPlain, kReadable},
      {"Deploy.Application", kPlain, kReadable},
      {"site.website", kPlain, kReadable},
      {"panel.SettingContent-ms", kPlain, kReadable},
      {"run.scf", kPlain, kReadable},
      {"job.wsf", kPlain, kReadable},
      {"task.ps1", kPlain, kReadable},
      // By what the file holds, whatever its name.
      {"notes", "#!/bin/sh\necho ran\n", kReadable},
      {"entry.txt", "[Desktop Entry]\nType=Application\nExec=xterm\n", kReadable},
  };
  for (const auto& c : cases) {
    const fs::path file = home() / "notes" / c.name;
    write_text(file, std::string(c.content));
    // Set after writing, since some rows take away the owner's write permission.
    fs::permissions(file, c.perms);
    auto opened = open_local_reference(std::string("~/notes/") + c.name, std::nullopt);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), kProgramRefused) << c.name;
    // The same file given directly as a path shows that the program check does not depend on going
    // through a chat reference.
    EXPECT_EQ(open_with_system_shell(file).error(), kProgramRefused) << c.name;
  }
  EXPECT_FALSE(fs::exists(recorded()));

  // A folder has execute bits and still opens, in the file manager.
  auto folder = open_with_system_shell(home() / "dir");
  ASSERT_TRUE(folder) << folder.error();
  // No record existed before this launch, as checked above, so what is read here belongs to the
  // folder.
  EXPECT_EQ(wait_for_opener(), "1\n" + (home() / "dir").string() + "\n");
}

TEST_F(OpenTest, TheOpenerMustBeThereAndThePathFull) {
  EXPECT_EQ(open_with_system_shell("notes/plan.md").error(),
            "Could not open local reference: the path is not a full path.");
  EXPECT_TRUE(open_with_system_shell(root_ / "gone")
                  .error()
                  .starts_with("Could not open local reference: "));
  // Replaces the whole PATH, so an xdg-open installed on the machine cannot be found either.
  environment_.set("PATH", (root_ / "nothing-here").string());
  // The file exists inside the home, so neither resolution nor confinement refuses it and the
  // missing opener is what gets reported.
  EXPECT_EQ(open_local_reference("~/notes/plan.md", std::nullopt).error(),
            "Could not open local reference: xdg-open was not found.");
}

}  // namespace
}  // namespace tesselin::attachments

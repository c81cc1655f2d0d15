/*
 * Runs the artifact checks and the chat classification against a real folder tree in a temporary
 * place. One plain test covers the name rule alone; the others share a fixture that builds the
 * tree and points HOME into it. Most tests are tables of input and expected answer, and the
 * failure tables compare messages, which also shows which check answered first.
 */
#include "attachments/journey_artifacts.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::ScopedEnvironment;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using Kind = ChatLocalReferenceClass::Kind;

// The messages are spelled out again here, so a changed wording in the code shows up as a failing
// test.
constexpr std::string_view kOutsideVisible =
    "Artifact path is outside the visible Journey workspace.";
constexpr std::string_view kUnresolved = "Could not resolve the selected Journey artifact.";
constexpr std::string_view kSymlinkArtifact =
    "Symbolic-link artifacts are outside the Artifacts boundary.";
constexpr std::string_view kNotLinkedFile = "Linked Journey artifact is not a file.";
// The tests pass this one in as the lookup's failure and expect it back unchanged.
constexpr std::string_view kNoWorkspace = "The selected Journey has no configured workspace path.";

TEST(ExcludedWorkspacePath, NamesUnderHiddenOrBuildFolders) {
  // Names match by case, so "Build" is not "build". A backslash does not separate here:
  // "docs\.git" is one segment that begins with "d".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"node_modules/pkg/index.js", true},
      {".git/config", true},
      {"docs/.drafts/a.md", true},
      {"src/build", true},
      {"__pycache__/x", true},
      {"docs/plan.md", false},
      {"Build/x", false},
      {"docs\\.git", false},
      {"", false},
      // Refused later by the artifact checks, not here.
      {"docs//node_modules/x", false},
      {"./.git/config", false},
      {"../node_modules/x", false},
  };
  for (const auto& [path, excluded] : cases) {
    EXPECT_EQ(is_excluded_workspace_path(path), excluded) << path;
  }
}

// A home holding a Journey workspace W ("proj") with documents, a linked folder, hidden and
// package folders, a link to W itself and files elsewhere in and out of the home.
class JourneyArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code answers with canonical paths. If the temporary folder were itself reached through a
    // link, comparing with its plain path would fail.
    root_ = fs::canonical(temp_.path());
    for (const fs::path& folder : {w() / "docs" / "sub", w() / "node_modules" / "pkg", w() / ".git",
                                   home() / "elsewhere", root_ / "outside"}) {
      fs::create_directories(folder);
    }
    write_text(w() / "docs" / "plan.md", "plan");
    write_text(w() / "docs" / "sub" / "a.md", "a");
    write_text(w() / "node_modules" / "pkg" / "index.js", "js");
    write_text(w() / ".git" / "config", "config");
    write_text(home() / "elsewhere" / "a.md", "a");
    write_text(root_ / "outside" / "x.md", "x");
    // The target lies inside W, so a refusal of this link comes from its being a link and not from
    // leaving the workspace.
    fs::create_directory_symlink(w() / "docs" / "sub", w() / "docs" / "link");
    // A second way to W from outside it, used both as a workspace path and inside an absolute
    // reference.
    fs::create_directory_symlink(w(), home() / "alias");
    // Makes "~/" references resolve inside the temporary tree.
    environment_.set("HOME", home().string());
  }

  // Both paths build on root_, so they hold only once SetUp has set it.
  fs::path home() const { return root_ / "home"; }
  fs::path w() const { return home() / "proj"; }

  // The plain path converts to a successful Result, as if the registry lookup had found W.
  support::Result<ChatLocalReferenceClass, std::string> classify(std::string_view reference) {
    return classify_chat_local_reference(w(), reference);
  }

  TempFolder temp_{"tesselin-journey-artifacts"};
  fs::path root_;
  ScopedEnvironment environment_;
};

TEST_F(JourneyArtifactsTest, ArtifactsAreFilesOrFoldersReachedByVisibleNames) {
  // A folder is a valid artifact but not a valid linked one, so the same path passes one function
  // and fails the other.
  auto folder = resolve_journey_artifact(w(), "docs");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->path, w() / "docs");
  EXPECT_EQ(folder->relative_path, "docs");
  EXPECT_EQ(check_linked_artifact_is_file(w(), "docs").error(), kNotLinkedFile);

  // Through a link to the workspace, the artifact is still the canonical file.
  auto file = check_linked_artifact_is_file(home() / "alias", "docs\\sub/a.md");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path, w() / "docs" / "sub" / "a.md");
  EXPECT_EQ(file->relative_path, "docs/sub/a.md");

  // A link is refused both in the middle of a path and at its end. The hidden name and the ".."
  // share one message, while blank text has its own.
  const std::vector<std::pair<std::string, std::string_view>> refused = {
      {"docs/link/a.md", kSymlinkArtifact}, {"docs/link", kSymlinkArtifact},
      {"docs/missing.md", kUnresolved},     {"../elsewhere/a.md", kOutsideVisible},
      {".git/config", kOutsideVisible},     {"  ", "Document relative path is required."},
  };
  for (const auto& [relative, message] : refused) {
    EXPECT_EQ(resolve_journey_artifact(w(), relative).error(), message) << relative;
  }
  // The workspace is resolved before the relative path is looked at, so "x", which does not exist,
  // plays no part in these two messages.
  EXPECT_EQ(resolve_journey_artifact(w() / "docs" / "plan.md", "x").error(),
            "The selected Journey workspace is not a directory.");
  EXPECT_EQ(resolve_journey_artifact(root_ / "gone", "x").error(),
            "Could not resolve the selected Journey workspace.");
}

TEST_F(JourneyArtifactsTest, ChatReferencesAreJourneyDocumentsOrExternalFiles) {
  const std::string docs_plan = (w() / "docs" / "plan.md").string();
  // Different spellings of the same document must give one relative path: backslashes, "."
  // segments, outer spaces, an absolute path and a home-relative one.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"docs/plan.md", "docs/plan.md"},        {"docs\\plan.md", "docs/plan.md"},
      {" ./docs/./plan.md ", "docs/plan.md"},  {docs_plan, "docs/plan.md"},
      {"~/proj/docs/plan.md", "docs/plan.md"}, {"~/proj/docs/sub/a.md", "docs/sub/a.md"},
  };
  for (const auto& [reference, relative] : documents) {
    auto sorted = classify(reference);
    // ASSERT ends the test here, so the lines below never read the value of a failed Result.
    ASSERT_TRUE(sorted) << reference << ": " << sorted.error();
    EXPECT_EQ(sorted->kind, Kind::journey_document) << reference;
    EXPECT_EQ(sorted->relative_path, relative) << reference;
  }

  // The first three lie in W under excluded names, the third through the home-relative branch; the
  // next two lie outside W.
  const std::vector<std::string> external = {
      "node_modules/pkg/index.js",
      ".git/config",
      "~/proj/node_modules/pkg/index.js",
      "~/elsewhere/a.md",
      (root_ / "outside" / "x.md").string(),
      // Inside W, but not as typed: the workspace is compared with the text.
      (home() / "alias" / "docs" / "plan.md").string(),
  };
  for (const std::string& reference : external) {
    auto sorted = classify(reference);
    ASSERT_TRUE(sorted) << reference << ": " << sorted.error();
    EXPECT_EQ(sorted->kind, Kind::external_file) << reference;
    EXPECT_TRUE(sorted->relative_path.empty()) << reference;
  }

  // The absolute path with ".." begins with W as typed, so it counts as inside; its ".." then
  // survives into the relative path and is refused there. "docs//plan.md" keeps its empty segment
  // and ends the same way.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"docs", std::string(kNotLinkedFile)},
      {"docs/missing.md", std::string(kUnresolved)},
      {"../elsewhere/a.md", std::string(kOutsideVisible)},
      {"docs//plan.md", std::string(kOutsideVisible)},
      {(w() / "docs" / ".." / "docs" / "plan.md").string(), std::string(kOutsideVisible)},
      {"docs/link/a.md", std::string(kSymlinkArtifact)},
      {"http://x.test/docs/plan.md", "Unsupported local reference."},
      {"~proj/docs/plan.md", "Unsupported local reference."},
      {"  ", "Unsupported local reference."},
      {"~/../proj/docs/plan.md", "Home-relative reference contains unsupported path components."},
  };
  for (const auto& [reference, message] : refused) {
    EXPECT_EQ(classify(reference).error(), message) << reference;
  }
  // Hidden or package paths that do not exist get the resolution's own words.
  for (const std::string reference : {"node_modules/missing.js", ".git/missing"}) {
    // An excluded name is resolved as an external file, so a missing one fails there. Only the
    // start of the message is compared.
    EXPECT_TRUE(classify(reference).error().starts_with("Could not open local reference: "))
        << reference;
  }
}

TEST_F(JourneyArtifactsTest, WithoutAWorkspaceOnlyReferencesThatNeedNoneAreSorted) {
  const support::Result<fs::path, std::string> none = std::unexpected(std::string(kNoWorkspace));
  // The last reference names a document of W, yet it is external here because no workspace is
  // given to compare it with.
  for (const std::string& reference :
       {(root_ / "outside" / "x.md").string(), std::string("~/elsewhere/a.md"),
        std::string("~/proj/docs/plan.md")}) {
    auto sorted = classify_chat_local_reference(none, reference);
    ASSERT_TRUE(sorted) << reference << ": " << sorted.error();
    EXPECT_EQ(sorted->kind, Kind::external_file) << reference;
  }
  // A relative reference has no base without a workspace, so the lookup's failure is the answer.
  EXPECT_EQ(classify_chat_local_reference(none, "docs/plan.md").error(), kNoWorkspace);
  EXPECT_TRUE(classify_chat_local_reference(none, (root_ / "gone.md").string())
                  .error()
                  .starts_with("Could not open local reference: "));

  // Both variables go, as the fixture's HOME would otherwise still answer.
  environment_.unset("HOME");
  environment_.unset("USERPROFILE");
  EXPECT_EQ(classify_chat_local_reference(none, "~/elsewhere/a.md").error(),
            "Current-user home directory is unavailable.");
  // The home lookup comes before the workspace is used, so its failure wins even with a good
  // workspace.
  EXPECT_EQ(classify("~/proj/docs/plan.md").error(), "Current-user home directory is unavailable.");
  // This reference needs no home, so it gets as far as the workspace check with the variables
  // unset.
  EXPECT_EQ(classify_chat_local_reference(w() / "docs" / "plan.md", "docs/plan.md").error(),
            "The selected Journey workspace is not a directory.");
}

}  // namespace
}  // namespace tesselin::attachments

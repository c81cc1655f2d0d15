/*
 * Checks which folder is planned for a new Journey and which error text comes back when none can
 * be. Each test describes the registered Journeys as JSON, hands it with a slug and an optional
 * parent id to the fixture's plan(), and compares one line of text. The folders behind the paths
 * are real ones in a temporary root, so missing parents, links and plain files are met on disk and
 * not simulated.
 */
#include "journeys/new_journey_folder_plan.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// A profile folder, a home inside it, and two folders that hold Journey folders.
class NewJourneyFolderPlanTest : public ::testing::Test {
 protected:
  // work/a and work/b share the parent "work", while other/x has another parent, so adding it to a
  // registry breaks the sharing. "Ostrel Journeys" is not made here, which leaves the default root
  // absent unless a test puts something there.
  NewJourneyFolderPlanTest() {
    fs::create_directories(profile() / "home");
    fs::create_directories(work() / "a");
    fs::create_directories(work() / "b");
    fs::create_directories(root_ / "other" / "x");
  }

  fs::path profile() const { return root_.path() / "profile"; }
  fs::path work() const { return root_.path() / "work"; }
  JourneyFolderLimits limits() const { return {.ostrel_home = profile() / "home", .reserved = {}}; }

  // A missing path leaves "projectPath" out altogether, whereas a blank one is stored as given, so
  // the two cases stay distinct. The default json() is null, and then no "children" member is
  // written.
  static json node(std::string id, std::optional<std::string> path, json children = json()) {
    json n{{"id", std::move(id)}};
    if (path) n["projectPath"] = *path;
    if (!children.is_null()) n["children"] = std::move(children);
    return n;
  }

  // "<source> <folder relative to the temporary root> <existing>", or the error.
  std::string plan(std::string_view slug, const json& roots,
                   std::optional<std::string> parent = std::nullopt) {
    auto planned = plan_new_journey_folder(slug, parent, roots, limits(), profile());
    if (!planned) return planned.error();
    // Taking the folder relative to the temporary root keeps the expected texts free of that
    // root's own name. lexically_relative compares names alone, so it also works for a folder that
    // does not exist yet.
    return std::string(to_json_name(planned->source)) + " " +
           planned->folder.lexically_relative(root_.path()).string() + " " +
           std::string(to_json_name(planned->existing));
  }

  TempFolder root_{"journey-plan"};
};

TEST_F(NewJourneyFolderPlanTest, TopLevelJourneysShareTheirFoldersParentOrFallBack) {
  const std::string a = (work() / "a").string();
  const std::string b = (work() / "b").string();
  const std::string x = (root_.path() / "other" / "x").string();
  // Never created, but its parent exists, so this row turns on lying inside the home and not on a
  // missing parent.
  const std::string in_home = (profile() / "home" / "j").string();
  struct Case {
    const char* what;
    json roots;
    std::string expected;
  };
  // With a and b the common parent is work, giving work/new; adding x brings in a second parent,
  // giving the default root. A Journey with no folder or a blank one is passed over, but a
  // relative, home or parentless folder counts against sharing and sends the plan to the default
  // root.
  const Case cases[] = {
      {"no registry", json::array(), "default_root profile/Ostrel Journeys/new nothing"},
      {"not a list", json::object(), "default_root profile/Ostrel Journeys/new nothing"},
      {"two siblings", json::array({node("a", a), node("b", b)}), "shared_root work/new nothing"},
      {"one without a folder does not count", json::array({node("a", a), node("c", std::nullopt)}),
       "shared_root work/new nothing"},
      {"a blank folder does not count", json::array({node("a", a), node("c", "  ")}),
       "shared_root work/new nothing"},
      {"children are not looked at",
       json::array({node("a", a, json::array({node("k", x)})), node("b", b)}),
       "shared_root work/new nothing"},
      {"a third elsewhere", json::array({node("a", a), node("b", b), node("x", x)}),
       "default_root profile/Ostrel Journeys/new nothing"},
      {"a relative folder", json::array({node("a", a), node("r", "work/b")}),
       "default_root profile/Ostrel Journeys/new nothing"},
      {"a folder inside the home", json::array({node("a", a), node("h", in_home)}),
       "default_root profile/Ostrel Journeys/new nothing"},
      {"a folder whose parent is missing", json::array({node("m", "/nowhere/at/all")}),
       "default_root profile/Ostrel Journeys/new nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan("new", c.roots), c.expected) << c.what;
}

TEST_F(NewJourneyFolderPlanTest, AChildGoesInsideItsParentsFolderOrItsDefaultFolder) {
  // Here "top" has a usable folder and its two children do not, so the checks below can tell a
  // parent's own folder from its default one.
  const json roots =
      json::array({node("top", (work() / "a").string(),
                        json::array({node("mid", "~/nowhere"), node("home", "~/home/x")}))});
  // The child lands in work/a itself, not beside it in work as a new top-level Journey would.
  EXPECT_EQ(plan("kid", roots, "top"), "inside_parent work/a/kid nothing");
  // A parent without a usable folder: its default folder, though that does not exist yet.
  EXPECT_EQ(plan("kid", roots, "mid"), "inside_parent profile/Ostrel Journeys/mid/kid nothing");
  EXPECT_EQ(plan("kid", roots, "home"), "inside_parent profile/Ostrel Journeys/home/kid nothing");
  // An id that is not in the registry is no error: it still names a default folder, just as "mid"
  // does.
  EXPECT_EQ(plan("kid", roots, "absent"),
            "inside_parent profile/Ostrel Journeys/absent/kid nothing");
  // An empty parent id is looked up, found nowhere, and cannot name its default folder.
  EXPECT_EQ(plan("kid", roots, ""), "Journey id \"\" cannot name a folder.");
}

TEST_F(NewJourneyFolderPlanTest, SaysWhatIsAlreadyThereAndRefusesABadBase) {
  // One Journey in work/a is enough to make work the shared root, so the slug alone picks which
  // prepared entry the plan lands on.
  const json roots = json::array({node("a", (work() / "a").string())});
  fs::create_directories(work() / "empty");
  fs::create_directories(work() / "full");
  write_text(work() / "full" / "notes.md", "x");
  write_text(work() / "file", "x");
  fs::create_directory_symlink(work() / "a", work() / "linked");
  // Something already standing at the planned place does not fail the plan; it is reported as the
  // third word, and acting on it is left to the caller.
  EXPECT_EQ(plan("empty", roots), "shared_root work/empty empty_folder");
  EXPECT_EQ(plan("full", roots), "shared_root work/full folder_with_files");
  EXPECT_EQ(plan("file", roots), "shared_root work/file not_a_folder");
  // The link leads to a real, empty folder, yet the answer is "link": the entry itself is looked
  // at, not its target.
  EXPECT_EQ(plan("linked", roots), "shared_root work/linked link");

  EXPECT_EQ(plan(".hidden", roots), "Journey id \".hidden\" cannot name a folder.");

  // The default root itself: a link or a file there is refused, never followed.
  fs::create_directory_symlink(work(), profile() / "Ostrel Journeys");
  EXPECT_EQ(plan("new", json::array()), (profile() / "Ostrel Journeys").string() +
                                            " is a link, and a Journey's folder is not made "
                                            "through a link.");
  // fs::remove takes away the link and not the folder it leads to, which frees the name for the
  // plain file below.
  fs::remove(profile() / "Ostrel Journeys");
  write_text(profile() / "Ostrel Journeys", "x");
  EXPECT_EQ(plan("new", json::array()),
            (profile() / "Ostrel Journeys").string() + " is not a folder.");
}

}  // namespace
}  // namespace tesselin::journeys

/*
 * Checks how a Journey id becomes a folder name, how a chosen folder is accepted or refused, and
 * how resolve_journey_folder settles on a working folder, all against real temporary directories.
 * The fixture lays out a profile, a bound home and two reserved folders. Tests that need registry
 * data call publish first, and resolving then reads it through the context built by context().
 * Results are compared as whole messages, so a change in wording fails here too.
 */
#include "journeys/journey_folders.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journeys/journey_registry.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::entry_names;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Folds success into "ok" and a refusal into its message, so one string comparison covers both the
// outcome and the exact wording.
std::string name_outcome(std::string_view id) {
  auto checked = check_journey_folder_name(id);
  return checked ? std::string("ok") : checked.error();
}

TEST(JourneyFolderName, TakesUnicodeLettersAndDigitsUpTo128Bytes) {
  // The limit counts bytes, not characters: 128 bytes pass here and 129 are refused below.
  EXPECT_EQ(name_outcome(std::string(128, 'a')), "ok");
  EXPECT_EQ(name_outcome("caf\xC3\xA9-2.x_y"), "ok");
  EXPECT_EQ(name_outcome("\xD9\xA3"), "ok");  // an Arabic-Indic digit
  // A dot is refused only at the start, since "caf\xC3\xA9-2.x_y" passes above. The last entry is
  // the first byte of a two-byte UTF-8 sequence with nothing after it, so it is not valid text.
  for (std::string_view refused : {"", ".hidden", "a b", "a/b", "a\\b", "a:b", "\xC3"}) {
    EXPECT_NE(name_outcome(refused), "ok") << refused;
  }
  EXPECT_EQ(name_outcome(std::string(129, 'a')),
            "Journey id \"" + std::string(129, 'a') + "\" cannot name a folder.");
  // The id is quoted with escapes in the message, so a newline in it cannot break the sentence
  // over two lines.
  EXPECT_EQ(name_outcome("a\"b\\c\n"), R"(Journey id "a\"b\\c\n" cannot name a folder.)");
}

TEST(JourneyFolderCanonicalPath, DropsAVerbatimPrefixOnly) {
  // The UNC form loses more than the prefix: `UNC\` goes as well and the leading `\\` of a network
  // path comes back.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\UNC\srv\share\a)"), R"(\\srv\share\a)");
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C:\a)"), R"(C:\a)");
  EXPECT_EQ(strip_verbatim_prefix("/home/ana"), "/home/ana");
  // Without its closing backslash this is not a complete prefix, so the text is returned
  // untouched.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?)"), R"(\\?)");
}

class JourneyFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(profile);
    fs::create_directories(limits.ostrel_home);
    for (const auto& folder : limits.reserved) fs::create_directories(folder);
    ostrel_host::for_testing::bind_fixture_home(app_data.path(), limits.ostrel_home);
  }

  // The "ok:" mark keeps an accepted path apart from a refusal, and the path after it is the one
  // the check returned, not the one passed in.
  std::string reason(const fs::path& path) const {
    auto checked = check_chosen_journey_folder(path, limits);
    return checked ? "ok:" + checked->string() : std::string(checked.error());
  }

  // A failed ASSERT in a helper returns from the helper only, so the calling test would still run
  // on to its own checks.
  void publish(const json& roots) {
    const json document = {{"schemaVersion", "0.1.0"},
                           {"source", "ostrel"},
                           {"syncedAt", "2026-01-01T00:00:00.000Z"},
                           {"roots", roots}};
    auto published = publish_journey_registry(app_data / "homes" / "home-0001",
                                              support::write_json_compact(document));
    ASSERT_TRUE(published.has_value()) << published.error();
  }

  JourneyFolderContext context(std::function<bool()> refresh = {}) const {
    return JourneyFolderContext{app_data.path(), profile, limits, std::move(refresh)};
  }

  // Declaration order matters: profile and limits are initialised from root, so root has to stay
  // above them.
  TempFolder root{"journey-folders"};
  TempFolder app_data{"journey-folders-app-data"};
  fs::path profile = root / "profile";
  // The second reserved folder lies inside the profile, which lets the tests tell a folder within
  // a reserved one from a folder that merely contains one.
  JourneyFolderLimits limits{root / "ostrel" / "ana",
                             {root / "runtime", root / "profile" / ".pi" / "agent"}};
};

TEST_F(JourneyFolderTest, AChosenFolderMustBeARealFullPathOutsideTheHomeAndOwnFolders) {
  const fs::path work = root / "work";
  fs::create_directories(work / "inner");
  write_text(root / "file", "x");
  fs::create_directory_symlink(work, root / "link-to-work");
  // The name "ana2" starts with the home's own name "ana". Its acceptance below shows that the
  // home is matched by whole path components, not by leading text.
  fs::create_directories(root / "ostrel" / "ana2");

  EXPECT_EQ(reason(work), "ok:" + work.string());
  // Links and ".." are resolved before the answer is given: both spellings come back as the plain
  // path of work.
  EXPECT_EQ(reason(root / "link-to-work"), "ok:" + work.string());
  EXPECT_EQ(reason(work / "inner" / ".."), "ok:" + work.string());
  EXPECT_EQ(reason("work"), kNotAbsolute);
  EXPECT_EQ(reason(root / "missing"), kDoesNotExist);
  EXPECT_EQ(reason(root / "file"), kNotAFolder);
  EXPECT_EQ(reason(limits.ostrel_home), kInsideOstrelHome);
  EXPECT_EQ(reason(limits.ostrel_home / ".ostrel-desktop"), kInsideOstrelHome);
  EXPECT_EQ(reason(root / "ostrel" / "ana2"), "ok:" + (root / "ostrel" / "ana2").string());
  EXPECT_EQ(reason(root / "runtime"), kInsideReservedFolder);
  EXPECT_EQ(reason(profile / ".pi" / "agent"), kInsideReservedFolder);
  fs::create_directories(profile / ".pi" / "agent" / "sessions");
  EXPECT_EQ(reason(profile / ".pi" / "agent" / "sessions"), kInsideReservedFolder);
  // Holding a reserved folder somewhere below is no reason for refusal; only being one or lying in
  // one is.
  EXPECT_EQ(reason(profile), "ok:" + profile.string());
}

TEST_F(JourneyFolderTest, ARefusedFolderFallsBackToTheDefaultWithAWarningMadeOnlyWhenAsked) {
  publish(json::array({{{"id", "trip"}, {"name", "Trip"}, {"projectPath", "relative/x"}},
                       {{"id", "plain"}, {"name", "Plain"}}}));
  const fs::path fallback = profile / "Ostrel Journeys" / "trip";
  // The warning quotes the configured path as it was written and names the full path of the folder
  // used instead.
  const std::string warning =
      "This Journey's folder relative/x is not an absolute path, so the "
      "agent works in " +
      fallback.string() + " for this turn.";

  // The look comes before the making call, because the check that nothing exists would mean
  // nothing once the folder had been made.
  auto looked = resolve_journey_folder(context(), "trip", false);
  ASSERT_TRUE(looked.has_value()) << looked.error();
  EXPECT_EQ(looked->folder, fallback);
  EXPECT_EQ(looked->warning, warning);
  EXPECT_FALSE(fs::exists(profile / "Ostrel Journeys")) << "a look makes nothing";

  auto made = resolve_journey_folder(context(), "trip", true);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->folder, fallback);
  EXPECT_EQ(made->warning, warning);
  EXPECT_TRUE(fs::is_directory(fallback));

  // No folder configured at all is no reason to warn.
  auto plain = resolve_journey_folder(context(), "plain", true);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->warning, std::nullopt);
  EXPECT_EQ(plain->folder, profile / "Ostrel Journeys" / "plain");
}

// Two levels are blocked in turn: the shared "Ostrel Journeys" folder, first by a file and then by
// a link, and after that the Journey's own folder by a link. Each message names the level that was
// blocked.
TEST_F(JourneyFolderTest, TheDefaultFolderIsNeverMadeThroughALinkOrAFile) {
  write_text(profile / "Ostrel Journeys", "not a folder");
  EXPECT_EQ(resolve_journey_folder(context(), "trip", true).error(),
            (profile / "Ostrel Journeys").string() + " is not a folder Tesselin can work in.");
  fs::remove(profile / "Ostrel Journeys");
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, profile / "Ostrel Journeys");
  EXPECT_EQ(resolve_journey_folder(context(), "trip", true).error(),
            (profile / "Ostrel Journeys").string() + " is not a folder Tesselin can work in.");
  // An empty target shows that "trip" was not created on the far side of the link before the
  // refusal.
  EXPECT_TRUE(entry_names(elsewhere).empty());
  fs::remove(profile / "Ostrel Journeys");
  fs::create_directories(profile / "Ostrel Journeys");
  fs::create_directory_symlink(elsewhere, profile / "Ostrel Journeys" / "trip");
  EXPECT_EQ(
      resolve_journey_folder(context(), "trip", true).error(),
      (profile / "Ostrel Journeys" / "trip").string() + " is not a folder Tesselin can work in.");
}

TEST_F(JourneyFolderTest, AGoodConfiguredFolderIsUsedAsItIsEvenForAnIdNoFolderCanBeNamedAfter) {
  const fs::path work = root / "work";
  fs::create_directory(work);
  // At 200 bytes this id is over the 128-byte limit for a folder name, yet it resolves, because a
  // usable configured folder means no name has to be made from the id.
  const std::string long_id(200, 'j');
  publish(json::array({{{"id", long_id}, {"name", "Long"}, {"projectPath", work.string()}},
                       {{"id", std::string(129, 'k')}, {"name", "No folder"}}}));
  auto resolved = resolve_journey_folder(context(), long_id, true);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->folder, work);
  EXPECT_EQ(resolved->warning, std::nullopt);
  EXPECT_FALSE(fs::exists(profile / "Ostrel Journeys"));
  // This entry has no projectPath, so the default folder is needed and the 129-byte id is refused.
  EXPECT_THAT(resolve_journey_folder(context(), std::string(129, 'k'), true).error(),
              ::testing::EndsWith("cannot name a folder."));
}

TEST_F(JourneyFolderTest, AJourneyWithoutAUsableFolderAsksForAFresherRegistryOnce) {
  const fs::path work = root / "work";
  fs::create_directory(work);
  publish(json::array({{{"id", "trip"}, {"name", "Trip"}}}));
  int refreshes = 0;
  // The callback stands in for a sync: it publishes a registry that now holds the projectPath, and
  // its true result makes the resolver read the registry again.
  auto refreshed = context([&] {
    ++refreshes;
    publish(json::array({{{"id", "trip"}, {"name", "Trip"}, {"projectPath", work.string()}}}));
    return true;
  });
  auto resolved = resolve_journey_folder(refreshed, "trip", true);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->folder, work);
  EXPECT_EQ(refreshes, 1);
  // Now the registry has it: no further request.
  ASSERT_TRUE(resolve_journey_folder(refreshed, "trip", true).has_value());
  EXPECT_EQ(refreshes, 1);

  // A failed refresh is silent: the default folder.
  auto failing = context([&] {
    ++refreshes;
    return false;
  });
  // The id "other" is in no published registry and still gets a default folder. The count rises
  // from 1 to 2, so the failed refresh was tried once and not repeated.
  auto fallback = resolve_journey_folder(failing, "other", true);
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(fallback->folder, profile / "Ostrel Journeys" / "other");
  EXPECT_EQ(refreshes, 2);

  // The registry still gives "trip" a usable folder at this point, so the error shows that an
  // unknown profile folder stops the resolver even when the default would not be needed.
  JourneyFolderContext no_profile = context();
  no_profile.profile_folder = std::unexpected(std::string("unknown path"));
  EXPECT_EQ(resolve_journey_folder(no_profile, "trip", true).error(),
            "Could not resolve your home folder: unknown path");
}

}  // namespace
}  // namespace tesselin::journeys

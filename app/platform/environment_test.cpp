/*
 * Checks the environment lookups against the real process environment, which the tests that depend
 * on variables first put into a known state through ScopedEnvironment. The tests climb from single
 * variables and the whole snapshot to the home and data folders, then to the application folder
 * built from them. The fallback order is therefore tested at each level and again in the combined
 * result.
 */
#include "platform/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/testing/scoped_environment.h"
#include "support/check.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Pair;

using for_testing::ScopedEnvironment;

TEST(EnvironmentTest, EnvVarTellsUnsetFromEmpty) {
  ScopedEnvironment env;
  // The value holds an equals sign of its own, so a lookup or snapshot must split an entry at the
  // first one only.
  env.set("TESSELIN_TEST_VALUE", "a=b c");
  env.set("TESSELIN_TEST_EMPTY", "");
  env.unset("TESSELIN_TEST_UNSET");
  EXPECT_EQ(env_var("TESSELIN_TEST_VALUE"), "a=b c");
  EXPECT_EQ(env_var("TESSELIN_TEST_EMPTY"), "");
  EXPECT_EQ(env_var("TESSELIN_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(env_var(""), std::nullopt);
  // The entry reads "TESSELIN_TEST_VALUE=a=b c", so a plain prefix match on this name plus "="
  // would succeed and answer "b c". A name holding an equals sign must find nothing.
  EXPECT_EQ(env_var("TESSELIN_TEST_VALUE=a"), std::nullopt);
}

TEST(EnvironmentTest, SnapshotHoldsTheWholeEnvironmentOnceEach) {
  ScopedEnvironment env;
  env.set("TESSELIN_TEST_VALUE", "a=b c");
  env.set("TESSELIN_TEST_EMPTY", "");
  env.unset("TESSELIN_TEST_UNSET");
  auto snapshot = environment_snapshot();
  EXPECT_THAT(snapshot, Contains(Pair("TESSELIN_TEST_VALUE", "a=b c")));
  EXPECT_THAT(snapshot, Contains(Pair("TESSELIN_TEST_EMPTY", "")));
  std::map<std::string, std::string> by_name;
  for (const auto& [name, value] : snapshot) {
    // emplace answers false for a name already in the map, which is how a duplicate shows up. The
    // next check ties each pair to env_var, so both must pick the same occurrence.
    EXPECT_TRUE(by_name.emplace(name, value).second) << name << " appears twice";
    EXPECT_EQ(env_var(name), value) << name;
  }
  EXPECT_FALSE(by_name.contains("TESSELIN_TEST_UNSET"));
}

TEST(EnvironmentTest, HomeFolderPrefersAnAbsoluteHome) {
  ScopedEnvironment env;
  env.set("HOME", "/srv/people/ada");
  EXPECT_EQ(home_folder(), fs::path("/srv/people/ada"));

  // Empty or relative: the password database answers instead.
  for (const std::string home : {"", "relative/home"}) {
    SCOPED_TRACE(home);
    env.set("HOME", home);
    auto fallback = home_folder();
    // No answer is accepted too, since the account running the tests may have no entry in the
    // password database. An answer that echoed "relative/home" would fail here.
    if (fallback) {
      EXPECT_TRUE(fallback->is_absolute()) << *fallback;
    }
  }
}

TEST(EnvironmentTest, DataHomeFollowsTheXdgRule) {
  ScopedEnvironment env;
  const fs::path home = "/home/ada";
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // Unset, empty and relative values all fall back to the folder below home; only the absolute one
  // is taken, and then home plays no part.
  const std::vector<Case> cases = {
      {std::nullopt, "/home/ada/.local/share"},
      {"", "/home/ada/.local/share"},
      {"relative/data", "/home/ada/.local/share"},
      {"/var/data/ada", "/var/data/ada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    if (c.xdg) {
      env.set("XDG_DATA_HOME", *c.xdg);
    } else {
      env.unset("XDG_DATA_HOME");
    }
    EXPECT_EQ(data_home(home), c.expected);
  }
}

TEST(EnvironmentTest, ApplicationDataFolderIsDataHomeAndIdentifier) {
  ScopedEnvironment env;
  env.set("HOME", "/home/ada");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(application_data_folder("com.example.app"),
            fs::path("/home/ada/.local/share/com.example.app"));
  env.set("XDG_DATA_HOME", "relative");
  EXPECT_EQ(application_data_folder("com.example.app"),
            fs::path("/home/ada/.local/share/com.example.app"));
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(application_data_folder("com.example.app"), fs::path("/data/com.example.app"));
  // An absolute XDG_DATA_HOME needs no home at all.
  env.set("HOME", "");
  EXPECT_EQ(application_data_folder("com.example.app"), fs::path("/data/com.example.app"));
}

TEST(EnvironmentTest, ApplicationDataFolderTakesOnlyAPlainIdentifier) {
  for (const std::string identifier : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(identifier);
    // Joined to the data folder, "" and "." would name that folder itself, ".." its parent and
    // "a/b" two levels, so each must panic before a path is answered.
    EXPECT_THROW((void)application_data_folder(identifier), support::Panic);
  }
}

TEST(EnvironmentTest, ExecutablePathNamesThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().context;
  EXPECT_TRUE(path->is_absolute());
  // This is the file name of the test binary, so renaming that binary means changing it here.
  EXPECT_EQ(path->filename(), "tesselin_platform_tests");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace tesselin::platform

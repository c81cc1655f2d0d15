#include "shell/child_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::shell {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::ScopedEnvironment;
using platform::for_testing::TempFolder;
using ::testing::ElementsAre;

TEST(UserHomeDirTest, PrefersNonEmptyHomeThenProfile) {
  struct Case {
    std::optional<std::string> home, profile, expected;
  };
  const Case cases[] = {
      {"/home/a", "/profile/b", "/home/a"},       {"", "/profile/b", "/profile/b"},
      {std::nullopt, "/profile/b", "/profile/b"}, {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.profile ? env.set("USERPROFILE", *c.profile) : env.unset("USERPROFILE");
    auto got = user_home_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected)
        << "HOME=" << c.home.value_or("(unset)")
        << " USERPROFILE=" << c.profile.value_or("(unset)");
  }
}

TEST(RoamingAppDataPathTest, FollowsTheDataHomeRule) {
  ScopedEnvironment env;
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(roaming_app_data_path("/home/a", "tesselin"),
            fs::path("/home/a/.local/share/tesselin"));
  env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(roaming_app_data_path("/home/a", "tesselin"),
            fs::path("/home/a/.local/share/tesselin"));
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(roaming_app_data_path("/home/a", "tesselin"), fs::path("/data/tesselin"));
}

TEST(IsPlainFileTest, OnlyARegularFileItself) {
  TempFolder tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link-to-file");
  EXPECT_TRUE(is_plain_file(dir / "file"));
  EXPECT_FALSE(is_plain_file(dir / "link-to-file"));
  EXPECT_FALSE(is_plain_file(dir / "folder"));
  EXPECT_FALSE(is_plain_file(dir / "missing"));
}

TEST(RuntimePathsTest, NodeAndRoot) {
  EXPECT_EQ(runtime_node_exe_path("/opt/t/ostrel-host"),
            fs::path("/opt/t/ostrel-host/node/bin/node"));
  EXPECT_EQ(runtime_root_from_exe("/opt/t/tesselin"), fs::path("/opt/t"));
  EXPECT_EQ(runtime_root_from_exe("/tesselin"), fs::path("/"));
  EXPECT_EQ(runtime_root_from_exe("tesselin"), std::nullopt);
  EXPECT_EQ(runtime_root_from_exe("/"), std::nullopt);
}

TEST(PassSystemRootEnvTest, CopiesEachVariableOnlyWhenSet) {
  ScopedEnvironment env;
  env.unset("SYSTEMROOT");
  env.set("SYSTEMDRIVE", "");
  platform::ChildSpec child;
  child.environment = {"A=1"};
  pass_system_root_env(child);
  EXPECT_THAT(child.environment, ElementsAre("A=1", "SYSTEMDRIVE="));

  env.set("SYSTEMROOT", "C:\\Windows");
  env.unset("SYSTEMDRIVE");
  platform::ChildSpec other;
  pass_system_root_env(other);
  EXPECT_THAT(other.environment, ElementsAre("SYSTEMROOT=C:\\Windows"));
}

TEST(ToolPathListTest, HomeFoldersAndNpmPrefix) {
  ScopedEnvironment env;
  env.unset("npm_config_prefix");
  env.unset("NPM_CONFIG_PREFIX");
  EXPECT_THAT(home_tool_path_list("/home/a"),
              ElementsAre(fs::path("/home/a/.ostrel/bin"), fs::path("/home/a/.local/bin")));
  env.set("NPM_CONFIG_PREFIX", "/home/a/.npm-global");
  EXPECT_THAT(home_tool_path_list("/home/a"),
              ElementsAre(fs::path("/home/a/.ostrel/bin"), fs::path("/home/a/.npm-global/bin"),
                          fs::path("/home/a/.local/bin")));
  EXPECT_THAT(windows_tool_path_list(),
              ElementsAre(fs::path("/usr/local/bin"), fs::path("/usr/bin"), fs::path("/bin")));
}

}  // namespace
}  // namespace tesselin::shell

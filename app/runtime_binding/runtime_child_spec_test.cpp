/*
 * Covers the search for Node version folders, the order and merging of the PATH, and the finished
 * child command. Most tests build a binding by hand over a temporary folder and inspect the
 * returned list, text or spec without starting anything. One test does start a small program that
 * prints its arguments and environment, to show what a child really receives. Tests that depend on
 * inherited variables change them through ScopedEnvironment.
 */
#include "runtime_binding/runtime_child_spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::runtime_binding {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::ScopedEnvironment;
using platform::for_testing::TempFolder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Only fills in paths and creates nothing on disk, so a test makes the folders it needs. node_bin
// equals the parent of node, which gives the PATH its adjacent duplicate, and the command shim
// folder is left unset.
RuntimeChannelBinding binding_at(const fs::path& root) {
  RuntimeChannelBinding binding;
  binding.ostrel_home = root / "homes" / "ana";
  binding.home_id = "ana";
  binding.db_path = binding.ostrel_home / "memory.db";
  binding.node = root / "runtime" / "node" / "bin" / "node";
  binding.node_bin = binding.node.parent_path();
  binding.pi_cli = root / "pi" / "cli.js";
  binding.home_dir = root / "user";
  return binding;
}

void make_folder(const fs::path& path) { fs::create_directories(path); }

// The root holds valid versions mixed with one example of each thing to be skipped. Most of the
// skipped entries carry higher numbers than the valid ones, so accepting one by mistake would put
// it at the front of the result.
TEST(NodeVersionFolders, NewestFirstSkippingWhatIsNoVersionFolder) {
  TempFolder temp;
  const fs::path root = temp / "versions";
  for (const char* name : {"v18.19.0", "v20.11.1", "v21.0.0-rc.1", "default", "v22.0.0", "20.11",
                           "vv20.1.0", "linked"}) {
    make_folder(root / name);
  }
  // "default" and "20.11" get a bin folder too, so their names alone are the reason they are
  // skipped: the second has two numbers where a semantic version needs three.
  for (const char* name :
       {"v18.19.0", "v20.11.1", "v21.0.0-rc.1", "default", "20.11", "vv20.1.0"}) {
    make_folder(root / name / "bin");
  }
  // v22.0.0 has no bin folder; a link to a version folder and a bin that is a link are
  // not followed.
  fs::remove(root / "linked");
  // The target is a valid version folder with a bin, so only the link itself can exclude it.
  fs::create_directory_symlink(root / "v20.11.1", root / "v23.0.0");
  make_folder(temp / "elsewhere" / "bin");
  make_folder(root / "v24.0.0");
  // Here the version folder is real and its bin is the link, the second place where links are
  // refused.
  fs::create_directory_symlink(temp / "elsewhere" / "bin", root / "v24.0.0" / "bin");
  platform::for_testing::write_text(root / "v25.0.0", "a file");

  // A pre-release ranks below its own release but above older versions, so 21.0.0-rc.1 leads
  // 20.11.1. Numbers are compared as numbers, which puts 20.11.1 ahead of 20.1.0.
  EXPECT_THAT(node_version_bin_folders(root, "bin"),
              ElementsAre(root / "v21.0.0-rc.1" / "bin", root / "v20.11.1" / "bin",
                          root / "vv20.1.0" / "bin", root / "v18.19.0" / "bin"));
  EXPECT_TRUE(node_version_bin_folders(temp / "missing", "bin").empty());
  // A root that is a plain file cannot be listed and gives an empty result, as a missing one does.
  EXPECT_TRUE(node_version_bin_folders(root / "v25.0.0", "bin").empty());
}

// Plain semantic version precedence ignores build metadata and would tie +b with +a; the
// comparison used here orders them, with the pre-release behind both.
TEST(NodeVersionFolders, BuildMetadataBreaksTiesAndFnmUsesItsInstallationFolder) {
  TempFolder temp;
  const fs::path root = temp / "fnm";
  for (const char* name : {"v1.0.0+b", "v1.0.0+a", "v1.0.0-beta"}) {
    make_folder(root / name / "installation" / "bin");
  }
  make_folder(root / "v2.0.0" / "bin");  // not where fnm puts it
  EXPECT_THAT(
      node_version_bin_folders(root, "installation/bin"),
      ElementsAre(root / "v1.0.0+b" / "installation/bin", root / "v1.0.0+a" / "installation/bin",
                  root / "v1.0.0-beta" / "installation/bin"));
}

TEST(RuntimePath, ListsTheRuntimeFirstAndTheVersionFoldersInTheirPlace) {
  TempFolder temp;
  ScopedEnvironment environment;
  // Both spellings are cleared so that an npm prefix set on the machine running the test cannot
  // influence the result.
  environment.unset("npm_config_prefix");
  environment.unset("NPM_CONFIG_PREFIX");
  RuntimeChannelBinding binding = binding_at(temp.path());
  binding.ostrel_cli_bin = temp / "runtime" / "bin";
  const fs::path home = binding.home_dir;
  // Version folders are listed only when found on disk, so these two are created; the fixed
  // entries need no folder.
  make_folder(home / ".nvm/versions/node/v20.11.1/bin");
  make_folder(home / ".local/share/fnm/node-versions/v22.1.0/installation/bin");

  const auto list = runtime_path_list(binding);
  // Stops the test here if the list is too short, as the next lines index into it.
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], *binding.ostrel_cli_bin);
  EXPECT_EQ(list[1], binding.node_bin);
  EXPECT_EQ(list[2], binding.node.parent_path());
  const auto nvm = std::ranges::find(list, home / ".nvm/versions/node/v20.11.1/bin");
  const auto fnm =
      std::ranges::find(list, home / ".local/share/fnm/node-versions/v22.1.0/installation/bin");
  const auto cargo = std::ranges::find(list, home / ".cargo/bin");
  const auto ostrel_bin = std::ranges::find(list, home / ".ostrel" / "bin");
  ASSERT_NE(nvm, list.end());
  ASSERT_NE(fnm, list.end());
  // The iterators point into one vector, so comparing them compares search positions: cargo, then
  // nvm, then fnm, then the home tool folders.
  EXPECT_TRUE(cargo < nvm && nvm < fnm && fnm < ostrel_bin);
  EXPECT_THAT(list, Contains(fs::path("/usr/bin")));

  auto value = runtime_path_value(binding);
  ASSERT_TRUE(value) << value.error();
  std::vector<std::string> entries;
  std::stringstream stream(*value);
  // Splits the value the way a PATH is read, to check the merged entries rather than the raw list.
  for (std::string entry; std::getline(stream, entry, ':');) entries.push_back(entry);
  // The runtime's Node folder is named once; the two .local/bin entries are not next to
  // each other and both stay.
  EXPECT_EQ(std::ranges::count(entries, binding.node_bin.string()), 1);
  EXPECT_EQ(entries[0], binding.ostrel_cli_bin->string());
  EXPECT_EQ(entries[1], binding.node_bin.string());
  EXPECT_EQ(std::ranges::count(entries, (home / ".local/bin").string()), 2);
}

// Components are compared exactly, so letter case matters while doubled and trailing separators do
// not.
TEST(RuntimePath, AdjacentDuplicatesMergeByComponents) {
  EXPECT_TRUE(same_path_entry("/a/b/", "/a/b"));
  EXPECT_TRUE(same_path_entry("/a//b", "/a/b"));
  EXPECT_FALSE(same_path_entry("/a/B", "/a/b"));
  // The second "/a" joins the first despite its separator, and the last two join each other, but
  // "/b" stands between the groups, so "/a" remains twice.
  EXPECT_THAT(merge_adjacent_duplicates({"/a", "/a/", "/b", "/a", "/a"}),
              ElementsAre(fs::path("/a"), fs::path("/b"), fs::path("/a")));
}

TEST(RuntimePath, AFolderWithAColonRefusesTheStart) {
  TempFolder temp;
  RuntimeChannelBinding binding = binding_at(temp.path());
  // The runtime folders come earlier in the list and hold no colon from this name, so the first
  // folder under the home, .pi/agent/bin, is the one the sentence names.
  binding.home_dir = temp / "odd:home";
  auto value = runtime_path_value(binding);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "Tesselin cannot start the program: the folder " +
                               (temp / "odd:home" / ".pi/agent/bin").string() +
                               " has a \":\" in its name, which a PATH cannot hold.");
  // The command passes the same sentence on unchanged.
  auto command = runtime_channel_command(binding, "pi");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), value.error());
}

// "node" is refused even though Node is the program that gets started: callers name the tool, and
// the binding decides how it runs.
TEST(RuntimeChannelCommand, OnlyPiIsStarted) {
  TempFolder temp;
  const RuntimeChannelBinding binding = binding_at(temp.path());
  struct Case {
    const char* program;
    const char* refusal;
  };
  for (const Case& c : {
           Case{"uv",
                "Tesselin never runs the Python Ostrel; this Ostrel operation is not available "
                "in it yet."},
           Case{"PI", "Runtime channel rejects unsupported program PI."},
           Case{"node", "Runtime channel rejects unsupported program node."},
           Case{"", "Runtime channel rejects unsupported program ."},
       }) {
    auto command = runtime_channel_command(binding, c.program);
    ASSERT_FALSE(command) << c.program;
    EXPECT_EQ(command.error(), c.refusal);
  }
  auto pi = runtime_channel_command(binding, "pi");
  ASSERT_TRUE(pi) << pi.error();
  EXPECT_EQ(pi->program, binding.node);
  // The script is the only argument at this point; Pi's own come from the caller.
  EXPECT_THAT(pi->args, ElementsAre(binding.pi_cli.string()));
  EXPECT_EQ(pi->working_folder, binding.ostrel_home);
}

TEST(RuntimeChannelCommand, TheChildSeesTheRuntimeEnvironment) {
  TempFolder temp;
  ScopedEnvironment environment;
  // These go into this process's own environment, so their absence in the child shows that
  // inherited values are removed.
  for (auto name : kRemovedRuntimeVariables) environment.set(std::string(name), "stale");
  environment.set("OSTREL_HOME", "/somewhere/else");
  environment.set("TESSELIN_INHERITED_FOR_TEST", "kept");
  RuntimeChannelBinding binding = binding_at(temp.path());
  // A helper that prints what it was given takes Node's place. It gets the Pi script's path as an
  // ordinary argument, so that file does not have to exist.
  binding.node = TESSELIN_TEST_BIN_DIR "/print_environment";
  binding.node_bin = binding.node.parent_path();
  // The child starts in this folder, so it has to exist before the launch.
  make_folder(binding.ostrel_home);

  auto command = runtime_channel_command(binding, "pi");
  ASSERT_TRUE(command) << command.error();
  command->args.push_back("--mode");
  command->args.push_back("rpc");
  auto ran = platform::run_and_capture(*command, {});
  ASSERT_TRUE(ran) << ran.error().code << " " << ran.error().context;
  ASSERT_TRUE(ran->exit.success()) << ran->stderr_text;

  std::vector<std::string> lines;
  std::stringstream stream(ran->stdout_text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  auto path = runtime_path_value(binding);
  ASSERT_TRUE(path);
  // A process sees its working folder with links resolved, so the expected path is made canonical
  // as well.
  EXPECT_THAT(lines, Contains("cwd=" + fs::canonical(binding.ostrel_home).string()));
  EXPECT_THAT(lines, Contains("arg=" + binding.pi_cli.string()));
  EXPECT_THAT(lines, Contains("arg=rpc"));
  EXPECT_THAT(lines, Contains("OSTREL_HOME=" + binding.ostrel_home.string()));
  EXPECT_THAT(lines, Contains("OSTREL_USER=ana"));
  EXPECT_THAT(lines, Contains("DB_PATH=" + binding.db_path.string()));
  EXPECT_THAT(lines, Contains("PATH=" + *path));
  EXPECT_THAT(lines, Contains("TESSELIN_INHERITED_FOR_TEST=kept"));
  // Seeing the right value is not enough: a second entry with the inherited value would leave it
  // open which one the child uses.
  EXPECT_THAT(lines, Not(Contains("OSTREL_HOME=/somewhere/else")));
  for (auto name : kRemovedRuntimeVariables) {
    // With the "=" included, a longer variable name that merely begins the same way does not count
    // as a match.
    const std::string prefix = std::string(name) + "=";
    EXPECT_TRUE(std::ranges::none_of(lines, [&](const std::string& line) {
      return line.starts_with(prefix);
    })) << name;
  }
}

// "/" has no last name, so OSTREL_USER is still set but empty. The caller's own entry survives,
// while its PYTHONPATH goes because the removal applies to caller entries too. Only the spec is
// built, so nothing runs in "/".
TEST(RuntimeChannelCommand, EntriesTheCallerSetAreKeptAndAHomeWithoutANameGivesAnEmptyUser) {
  TempFolder temp;
  RuntimeChannelBinding binding = binding_at(temp.path());
  binding.ostrel_home = "/";
  platform::ChildSpec child;
  child.environment = {"PI_CODING_AGENT_DIR=/x", "PYTHONPATH=/y"};
  auto applied = apply_runtime_channel_env(binding, child);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_THAT(child.environment, Contains("PI_CODING_AGENT_DIR=/x"));
  EXPECT_THAT(child.environment, Contains("OSTREL_USER="));
  EXPECT_THAT(child.environment, Not(Contains("PYTHONPATH=/y")));
}

}  // namespace
}  // namespace tesselin::runtime_binding

#include "toolchain/global_pi_extensions.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An agent folder laid out the way Pi leaves it: settings.json, npm/node_modules and
// the user extensions folder.
class GlobalPiExtensionsTest : public ::testing::Test {
 public:
  GlobalPiExtensionsTest() { fs::create_directories(agent()); }

  fs::path agent() const { return temp_ / "home" / ".pi" / "agent"; }

  // Writes a file, making its folders; answers its canonical path.
  fs::path put(const fs::path& path, const std::string& content = "export default () => {};") {
    fs::create_directories(path.parent_path());
    platform::for_testing::write_text(path, content);
    return fs::canonical(path);
  }
  void settings(const nlohmann::json& document) { put(agent() / "settings.json", document.dump()); }
  fs::path package_folder(const std::string& spec) const {
    return agent() / "npm" / "node_modules" / spec;
  }
  void package(const std::string& spec, const nlohmann::json& manifest) {
    put(package_folder(spec) / "package.json", manifest.dump());
  }
  fs::path user_extension(const std::string& relative,
                          const std::string& content = "export default () => {};") {
    return put(agent() / "extensions" / relative, content);
  }

  TempFolder temp_;
};

nlohmann::json pi_extensions(nlohmann::json entries) {
  return {{"name", "x"}, {"pi", {{"extensions", std::move(entries)}}}};
}

TEST_F(GlobalPiExtensionsTest, AgentFolderIsBelowTheHome) {
  EXPECT_EQ(pi_agent_folder("/home/ada"), fs::path("/home/ada/.pi/agent"));
}

TEST_F(GlobalPiExtensionsTest, NoSettingsStillReadsTheUserExtensions) {
  const fs::path mine = user_extension("mine.ts");
  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, ElementsAre(mine));
  EXPECT_THAT(loaded.warnings, IsEmpty());

  // Nothing at all: a folder that does not exist is not an error either.
  auto nothing = load_global_pi_extension_packages(temp_ / "nowhere", std::nullopt);
  EXPECT_THAT(nothing.entries, IsEmpty());
  EXPECT_THAT(nothing.warnings, IsEmpty());
}

TEST_F(GlobalPiExtensionsTest, UnreadableSettingsWarnOnceAndKeepTheUserExtensions) {
  const std::string kWarning =
      "Global Pi settings could not be read; installed extension packages were not loaded.";
  const fs::path mine = user_extension("mine.ts");
  package("good", pi_extensions({"index.ts"}));
  put(package_folder("good") / "index.ts");
  const fs::path real_settings =
      put(temp_ / "dotfiles" / "settings.json", R"({"packages":["npm:good"]})");

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"invalid json", [&] { put(agent() / "settings.json", "{\"packages\": ["); }},
      {"duplicate key", [&] { put(agent() / "settings.json", R"({"a":1,"a":2})"); }},
      {"byte-order mark", [&] { put(agent() / "settings.json", "\xEF\xBB\xBF{}"); }},
      // The bounded reader does not follow a link at the file itself.
      {"link", [&] { fs::create_symlink(real_settings, agent() / "settings.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(agent() / "settings.json");
    c.make();
    auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
    EXPECT_THAT(loaded.entries, ElementsAre(mine));
    EXPECT_THAT(loaded.warnings, ElementsAre(kWarning));
  }
}

TEST_F(GlobalPiExtensionsTest, SettingsWithoutAPackagesArrayLoadNoPackagesSilently) {
  for (const char* document : {"[]", "{}", R"({"packages":"npm:x"})", "null"}) {
    SCOPED_TRACE(document);
    put(agent() / "settings.json", document);
    auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
    EXPECT_THAT(loaded.entries, IsEmpty());
    EXPECT_THAT(loaded.warnings, IsEmpty());
  }
}

TEST_F(GlobalPiExtensionsTest, EachPackageIsResolvedOrWarnedInOrder) {
  package("first", pi_extensions({"src/a.ts", "src/gone.ts", 7}));
  const fs::path a = put(package_folder("first") / "src" / "a.ts");
  package("@scope/pkg", pi_extensions({"main.js", "../../first/src/a.ts"}));
  const fs::path scoped = put(package_folder("@scope/pkg") / "main.js");
  package("calven-wood-tools", pi_extensions({"t.ts"}));
  const fs::path tools = put(package_folder("calven-wood-tools") / "t.ts");
  package("calven-wood", pi_extensions({"c.ts"}));
  put(package_folder("calven-wood") / "c.ts");
  package("no-pi", {{"name", "no-pi"}});
  package("pi-not-array", {{"pi", {{"extensions", "x.ts"}}}});
  package("empty", pi_extensions(nlohmann::json::array()));
  put(package_folder("broken") / "package.json", "{");
  package("writer", pi_extensions({"node_modules/ostrel-logger/w.ts"}));
  put(package_folder("writer") / "node_modules" / "ostrel-logger" / "w.ts");
  // Something outside node_modules that a climbing spec would reach.
  put(agent() / "npm" / "package.json", pi_extensions({"escape.ts"}).dump());
  put(agent() / "npm" / "escape.ts");

  settings({{"packages",
             {"npm:first", 42, "git:github.com/x/y", "npm:@scope/pkg", "npm:calven-wood",
              "npm:calven-wood-tools", "npm:my-ostrel-logger", "npm:no-pi", "npm:pi-not-array",
              "npm:empty", "npm:broken", "npm:absent", "npm:..", "npm:/etc", "npm:writer"}}});

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  // The second package naming a.ts again adds nothing and warns nothing.
  EXPECT_THAT(loaded.entries, ElementsAre(a, scoped, tools));
  const std::string gone = (package_folder("first") / "src" / "gone.ts").string();
  EXPECT_THAT(
      loaded.warnings,
      ElementsAre(
          "Extension entry '" + gone +
              "' from package 'npm:first' does not exist and was not loaded.",
          "Global Pi package 'npm:first' declares a non-string extension entry that was not "
          "loaded.",
          "A global Pi package entry is not a string and was not loaded.",
          "Global Pi package 'git:github.com/x/y' uses an unsupported source and was not loaded.",
          "Global Pi package 'npm:calven-wood' was refused: Tesselin reaches Ostrel only through "
          "its own host.",
          "Global Pi package 'npm:my-ostrel-logger' was refused: conversation writers stay "
          "excluded from Desktop invocations.",
          "Global Pi package 'npm:no-pi' declares no pi.extensions entries and was not loaded.",
          "Global Pi package 'npm:pi-not-array' declares no pi.extensions entries and was not "
          "loaded.",
          "Global Pi package 'npm:broken' has no readable package.json and was not loaded.",
          "Global Pi package 'npm:absent' has no readable package.json and was not loaded.",
          "Global Pi package 'npm:..' has no readable package.json and was not loaded.",
          "Global Pi package 'npm:/etc' has no readable package.json and was not loaded.",
          "Extension entry from package 'npm:writer' was refused: conversation writers stay "
          "excluded from Desktop invocations."));
}

TEST_F(GlobalPiExtensionsTest, ALinkedManifestIsNotFollowed) {
  const fs::path real = put(temp_ / "elsewhere" / "package.json", pi_extensions({"x.ts"}).dump());
  put(package_folder("linked") / "x.ts");
  fs::create_symlink(real, package_folder("linked") / "package.json");
  settings({{"packages", {"npm:linked"}}});

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, IsEmpty());
  EXPECT_THAT(loaded.warnings,
              ElementsAre("Global Pi package 'npm:linked' has no readable package.json and was "
                          "not loaded."));
}

TEST_F(GlobalPiExtensionsTest, TheExcludedPackageIsLeftOutWithAWarning) {
  package("pi-claude-bridge", pi_extensions({"index.ts"}));
  const fs::path bridge = put(package_folder("pi-claude-bridge") / "index.ts");
  package("other", pi_extensions({"index.ts"}));
  const fs::path other = put(package_folder("other") / "index.ts");
  settings({{"packages", {"npm:pi-claude-bridge", "npm:other"}}});

  auto all = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(all.entries, ElementsAre(bridge, other));
  EXPECT_THAT(all.warnings, IsEmpty());

  auto without = load_global_pi_extension_packages(agent(), "pi-claude-bridge");
  EXPECT_THAT(without.entries, ElementsAre(other));
  EXPECT_THAT(without.warnings, ElementsAre("Global Pi package 'npm:pi-claude-bridge' was not "
                                            "loaded: Tesselin runs its own copy."));
}

TEST_F(GlobalPiExtensionsTest, UserExtensionsAreTakenInByteOrder) {
  const fs::path upper = user_extension("Zed.mjs");
  const fs::path cjs = user_extension("a.cjs");
  const fs::path js = user_extension("b.js");
  user_extension("c.txt");
  user_extension("ts");
  // A manifest with an empty list is the folder's answer: its index file is not looked for.
  user_extension("d-empty/package.json", pi_extensions(nlohmann::json::array()).dump());
  user_extension("d-empty/index.ts");
  const fs::path listed = user_extension("e-listed/lib/main.ts");
  user_extension("e-listed/package.json", pi_extensions({"lib/main.ts", 3, "gone.ts"}).dump());
  user_extension("f-bad-manifest/package.json", "{");
  const fs::path fallback_js = user_extension("f-bad-manifest/index.js");
  const fs::path index_ts = user_extension("g-both/index.ts");
  user_extension("g-both/index.js");
  fs::create_directories(agent() / "extensions" / "h-nothing");
  // A link is followed, but what it reaches is judged by its canonical path.
  const fs::path writer = put(temp_ / "ostrel-logger" / "w.ts");
  fs::create_symlink(writer, agent() / "extensions" / "i-linked.ts");
  const fs::path kept = put(temp_ / "kept" / "k.ts");
  fs::create_symlink(kept, agent() / "extensions" / "j-linked.ts");

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, ElementsAre(upper, cjs, js, listed, fallback_js, index_ts, kept));
  const std::string gone = (agent() / "extensions" / "e-listed" / "gone.ts").string();
  EXPECT_THAT(
      loaded.warnings,
      ElementsAre(
          "Global Pi user extension 'c.txt' is not an extension file and was not loaded.",
          "Extension entry '" + gone +
              "' from user extension 'e-listed' does not exist and was not loaded.",
          "Global Pi user extension 'h-nothing' has no resolvable extension entry and was not "
          "loaded.",
          "Extension entry from user extension 'i-linked.ts' was refused: conversation writers "
          "stay excluded from Desktop invocations.",
          "Global Pi user extension 'ts' is not an extension file and was not loaded."));
}

TEST_F(GlobalPiExtensionsTest, PackagesComeBeforeUserExtensionsAndShareTheDuplicateTest) {
  package("pkg", pi_extensions({"../../../extensions/shared.ts"}));
  fs::create_directories(package_folder("pkg"));
  const fs::path shared = user_extension("shared.ts");
  const fs::path own = user_extension("own.ts");
  settings({{"packages", {"npm:pkg"}}});

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, ElementsAre(shared, own));
  EXPECT_THAT(loaded.warnings, IsEmpty());
}

TEST_F(GlobalPiExtensionsTest, OurBridgeGoesFirstWhileInstalled) {
  package("pi-claude-bridge", pi_extensions({"index.ts"}));
  const fs::path global_bridge = put(package_folder("pi-claude-bridge") / "index.ts");
  package("other", pi_extensions({"index.ts"}));
  const fs::path other = put(package_folder("other") / "index.ts");
  const fs::path mine = user_extension("mine.ts");
  settings({{"packages", {"npm:pi-claude-bridge", "npm:other"}}});
  const fs::path ours = put(temp_ / "anthropic" / "provider" / "src" / "index.ts");
  const std::string borrowed_warning =
      "Global Pi package 'npm:pi-claude-bridge' was not loaded: Tesselin runs its own copy.";

  AnthropicProviderStatus installed{AnthropicProviderStatus::Kind::installed,
                                    AnthropicProvider{ours, ours.parent_path()}};
  auto with_ours = collect_global_pi_extensions(agent(), installed);
  EXPECT_THAT(with_ours.entries, ElementsAre(ours, other, mine));
  EXPECT_THAT(with_ours.warnings, ElementsAre(borrowed_warning));

  auto outdated = collect_global_pi_extensions(
      agent(), AnthropicProviderStatus{AnthropicProviderStatus::Kind::outdated, std::nullopt});
  EXPECT_THAT(outdated.entries, ElementsAre(other, mine));
  EXPECT_THAT(outdated.warnings, ElementsAre(borrowed_warning));

  auto none = collect_global_pi_extensions(agent(), AnthropicProviderStatus::not_installed());
  EXPECT_THAT(none.entries, ElementsAre(global_bridge, other, mine));
  EXPECT_THAT(none.warnings, IsEmpty());

  EXPECT_THAT(pi_extension_args(with_ours.entries),
              ElementsAre("--extension", ours.string(), "--extension", other.string(),
                          "--extension", mine.string()));
}

TEST_F(GlobalPiExtensionsTest, BuiltinExtensionsFollowTheSettingsSwitches) {
  const std::vector<std::string> all = {"builtin:mcp", "builtin:codemode", "builtin:tool-search"};
  auto missing = collect_builtin_pi_extensions(agent());
  EXPECT_EQ(missing.extension_names, all);
  EXPECT_THAT(missing.warnings, IsEmpty());

  struct Case {
    const char* settings;
    std::vector<std::string> extension_names;
  };
  const std::vector<Case> cases = {
      {R"({"extensions":["-builtin:mcp"]})", {"builtin:codemode", "builtin:tool-search"}},
      {R"({"extensions":["-builtin:tool-search", 4, "-builtin:codemode"]})", {"builtin:mcp"}},
      {R"({"extensions":["builtin:mcp", "-builtin:MCP", "-builtin:mcp "]})", all},
      {R"({"extensions":"-builtin:mcp"})", all},
      {"{}", all},
      {"[]", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    put(agent() / "settings.json", c.settings);
    auto builtins = collect_builtin_pi_extensions(agent());
    EXPECT_EQ(builtins.extension_names, c.extension_names);
    EXPECT_THAT(builtins.warnings, IsEmpty());
  }

  put(agent() / "settings.json", "not json");
  auto broken = collect_builtin_pi_extensions(agent());
  EXPECT_THAT(broken.extension_names, IsEmpty());
  EXPECT_THAT(broken.warnings,
              ElementsAre("Global Pi settings could not be read; MCP servers were not loaded."));
}

TEST(PathOrderTest, ComparesComponentsByTheirBytes) {
  std::vector<fs::path> sorted;
  for (const char* path : {"/a/b/c", "/a/b", "/a/B", "/a/b-c", "/a/\xC3\xA9", "/a/z", "/A"}) {
    insert_sorted_by_path(sorted, path);
  }
  // "/a/b" sorts before "/a/b/c" though "-" is a smaller byte than "/" would be.
  EXPECT_THAT(sorted, ElementsAre("/A", "/a/B", "/a/b", "/a/b/c", "/a/b-c", "/a/z", "/a/\xC3\xA9"));
}

}  // namespace
}  // namespace tesselin::toolchain

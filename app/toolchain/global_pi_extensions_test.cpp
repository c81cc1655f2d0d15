/*
 * Runs the extension loader against real files in a temporary home and compares the entries and
 * warnings it answers, order included. The fixture lays out an agent folder with settings,
 * installed packages and user extensions; a test puts the files it needs, calls a loading function
 * and checks both lists. Expected entries mostly come from put(), which answers canonical paths,
 * because the loader keeps canonical paths too. The npm spec parser and the path order are tested
 * on plain values without files. Warning texts are compared whole, so a change of wording in the
 * loader has to be made here as well.
 */
#include "toolchain/global_pi_extensions.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/scoped_environment.h"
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
  // The folder exists before a test body runs, so a test can link settings.json straight into it;
  // fs::create_symlink makes no parent folders.
  GlobalPiExtensionsTest() { fs::create_directories(agent()); }

  // Has the shape of the default agent folder, but the tests pass it to the loader as an argument
  // and need no environment variable for it.
  fs::path agent() const { return temp_ / "home" / ".pi" / "agent"; }

  // Writes a file, making its folders; answers its canonical path.
  fs::path put(const fs::path& path, const std::string& content = "export default () => {};") {
    // Makes the whole chain of parents, so a test can name a deep path in one call. Folders that
    // exist already are left as they are.
    fs::create_directories(path.parent_path());
    platform::for_testing::write_text(path, content);
    // fs::canonical needs an existing path, so it comes after the write. If the temporary folder
    // is itself reached through a link, the path as given would differ from the one the loader
    // reports.
    return fs::canonical(path);
  }
  // Takes parsed JSON, so it cannot express broken text or a repeated key; tests that need those
  // write settings.json through put().
  void settings(const nlohmann::json& document) { put(agent() / "settings.json", document.dump()); }
  // The spec must be a bare name, since a version is not cut off here. A scoped name such as
  // "@scope/pkg" holds a slash and so becomes two nested folders.
  fs::path package_folder(const std::string& spec) const {
    return agent() / "npm" / "node_modules" / spec;
  }
  // Writes the manifest alone. The entry files it declares are put separately, which lets a test
  // leave one missing on purpose.
  void package(const std::string& spec, const nlohmann::json& manifest) {
    put(package_folder(spec) / "package.json", manifest.dump());
  }
  // The relative path may be a lone file or reach into a folder, as both forms count as user
  // extensions.
  fs::path user_extension(const std::string& relative,
                          const std::string& content = "export default () => {};") {
    return put(agent() / "extensions" / relative, content);
  }

  // Holds what the tests write, link targets outside the agent folder included. GoogleTest builds
  // a new fixture for each test, so no layout carries over.
  TempFolder temp_;
};

// A braced list of strings arrives here as a JSON array, while the nested pairs below become
// objects: nlohmann::json makes an object only when every element is a two-element list that
// starts with a string. Plain empty braces would arrive as null, so tests pass
// nlohmann::json::array() for an empty list.
nlohmann::json pi_extensions(nlohmann::json entries) {
  return {{"name", "x"}, {"pi", {{"extensions", std::move(entries)}}}};
}

// The home folder named here is never created, so the answers have to follow from the variable and
// the given home alone.
TEST_F(GlobalPiExtensionsTest, TheAgentFolderIsFoundAsPiFindsIt) {
  platform::for_testing::ScopedEnvironment environment;
  // The optional keeps an unset variable apart from an empty one; both must lead to the default
  // folder.
  struct Case {
    std::optional<std::string> variable;
    fs::path folder;
  };
  // In "~//work" the text after "~/" is "/work". Joining that to the home as a path would give
  // "/work", since an absolute right side replaces the left, so the extra slash has to go first.
  // "~work" has no slash after the tilde and stays as it is.
  const std::vector<Case> cases = {
      {std::nullopt, "/home/ada/.pi/agent"},
      // Pi takes an empty variable for none.
      {"", "/home/ada/.pi/agent"},
      {"/srv/pi-agent", "/srv/pi-agent"},
      {"~", "/home/ada"},
      {"~/profiles/work", "/home/ada/profiles/work"},
      {"~//work", "/home/ada/work"},
      {"~work", "~work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // Each case sets or clears the variable itself, so neither the case before it nor the
    // environment of the test run can decide the result.
    if (c.variable) {
      environment.set("PI_CODING_AGENT_DIR", *c.variable);
    } else {
      environment.unset("PI_CODING_AGENT_DIR");
    }
    EXPECT_EQ(pi_agent_folder("/home/ada"), c.folder);
  }
  // An empty home matters only to a value that needs it: "~/x" has nothing to expand to, while
  // "/abs" passes through.
  EXPECT_EQ(expand_pi_home_path("~/x", ""), std::nullopt);
  EXPECT_EQ(expand_pi_home_path("/abs", ""), fs::path("/abs"));
}

// A missing settings.json means nothing was configured and gives no warning, unlike a file that is
// there but cannot be read.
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
  // The same text is expected for all the cases below; it does not tell the causes apart.
  const std::string kWarning =
      "Global Pi settings could not be read; installed extension packages were not loaded.";
  const fs::path mine = user_extension("mine.ts");
  package("good", pi_extensions({"index.ts"}));
  put(package_folder("good") / "index.ts");
  // These settings are valid and name an installed package. If the link were followed, the
  // package's index.ts would appear among the entries and the warning would be gone.
  const fs::path real_settings =
      put(temp_ / "dotfiles" / "settings.json", R"({"packages":["npm:good"]})");

  // The file is made by a callback because one case is a link, which a table of texts could not
  // hold.
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // A default nlohmann parse would accept the repeated key and skip the byte-order mark, so these
  // two cases hold the loader to a stricter read.
  const std::vector<Case> cases = {
      {"invalid json", [&] { put(agent() / "settings.json", "{\"packages\": ["); }},
      {"duplicate key", [&] { put(agent() / "settings.json", R"({"a":1,"a":2})"); }},
      {"byte-order mark", [&] { put(agent() / "settings.json", "\xEF\xBB\xBF{}"); }},
      // The bounded reader does not follow a link at the file itself.
      {"link", [&] { fs::create_symlink(real_settings, agent() / "settings.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name must be free, as fs::create_symlink fails on an existing one. On the first pass
    // there is nothing to remove, which fs::remove answers with false and no exception.
    fs::remove(agent() / "settings.json");
    c.make();
    auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
    EXPECT_THAT(loaded.entries, ElementsAre(mine));
    EXPECT_THAT(loaded.warnings, ElementsAre(kWarning));
  }
}

TEST_F(GlobalPiExtensionsTest, SettingsWithoutAPackagesArrayLoadNoPackagesSilently) {
  // All four are valid JSON of the wrong shape, which is silent. Were the bare string "npm:x"
  // taken as a list of one, a warning about that absent package would show it.
  for (const char* document : {"[]", "{}", R"({"packages":"npm:x"})", "null"}) {
    SCOPED_TRACE(document);
    put(agent() / "settings.json", document);
    auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
    EXPECT_THAT(loaded.entries, IsEmpty());
    EXPECT_THAT(loaded.warnings, IsEmpty());
  }
}

// Entries and warnings each follow the order of the packages array and, within a package, the
// order of its own list. A bad item stops neither its package nor the ones after it: "first" gives
// one entry and two warnings.
TEST_F(GlobalPiExtensionsTest, EachPackageIsResolvedOrWarnedInOrder) {
  package("first", pi_extensions({"src/a.ts", "src/gone.ts", 7}));
  const fs::path a = put(package_folder("first") / "src" / "a.ts");
  package("@scope/pkg", pi_extensions({"main.js"}));
  // The settings ask for "@scope/pkg@^2", where only the second "@" starts a version, so this
  // folder is the one that has to be found.
  const fs::path scoped = put(package_folder("@scope/pkg") / "main.js");
  package("calven-wood-tools", pi_extensions({"t.ts"}));
  // The name merely begins with the refused "calven-wood" and must load: names are compared whole,
  // not by prefix.
  const fs::path tools = put(package_folder("calven-wood-tools") / "t.ts");
  package("calven-wood", pi_extensions({"c.ts"}));
  // Installed and complete, so its absence from the entries comes from the refusal by name and not
  // from a missing file.
  put(package_folder("calven-wood") / "c.ts");
  package("my-ostrel-logger", pi_extensions({"m.ts"}));
  // Ends in the refused writer's name without being equal to it, the other side of the whole-name
  // rule.
  const fs::path not_the_writer = put(package_folder("my-ostrel-logger") / "m.ts");
  package("no-pi", {{"name", "no-pi"}});
  package("pi-not-array", {{"pi", {{"extensions", "x.ts"}}}});
  package("empty", pi_extensions(nlohmann::json::array()));
  // Exists but does not parse. It gets the same warning as "npm:absent", which has no folder at
  // all.
  put(package_folder("broken") / "package.json", "{");
  package("writer", pi_extensions({"node_modules/ostrel-logger/w.ts"}));
  // This file lies inside its package, so the containment rule lets it pass; what refuses it is
  // the folder "ostrel-logger" on its path.
  put(package_folder("writer") / "node_modules" / "ostrel-logger" / "w.ts");
  // Something outside node_modules that a climbing spec would reach.
  put(agent() / "npm" / "package.json", pi_extensions({"escape.ts"}).dump());
  // With the manifest and this entry in place, "npm:.." would load from here if its name were not
  // checked, because node_modules/.. is this folder.
  put(agent() / "npm" / "escape.ts");

  // Pi reads "name@version" as the package "name": the version names no folder of its own.
  settings(
      {{"packages",
        {"npm:first@1.2.3", 42, "git:github.com/x/y", "npm:@scope/pkg@^2", "npm:calven-wood@0.1.0",
         "npm:@other/calven-wood", "npm:calven-wood-tools", "npm:my-ostrel-logger",
         "npm:ostrel-logger@1", "npm:no-pi", "npm:pi-not-array", "npm:empty", "npm:broken",
         "npm:absent", "npm:..", "npm:/etc", "npm:a/b/c", "npm:writer"}}});

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  // "npm:empty" shows up in neither list: an empty array is a valid answer, whereas a missing or
  // non-array pi.extensions gets a warning.
  EXPECT_THAT(loaded.entries, ElementsAre(a, scoped, tools, not_the_writer));
  // Joined by hand and not taken from put(), as a file that does not exist has no canonical path.
  const std::string gone = (package_folder("first") / "src" / "gone.ts").string();
  // "@other/calven-wood" and "ostrel-logger" are not installed at the top of node_modules, yet
  // they are refused and not reported as unreadable, so the name is judged before the manifest.
  EXPECT_THAT(
      loaded.warnings,
      ElementsAre(
          "Extension entry '" + gone +
              "' from package 'npm:first@1.2.3' does not exist and was not loaded.",
          "Global Pi package 'npm:first@1.2.3' declares a non-string extension entry that was "
          "not loaded.",
          "A global Pi package entry is not a string and was not loaded.",
          "Global Pi package 'git:github.com/x/y' uses an unsupported source and was not loaded.",
          "Global Pi package 'npm:calven-wood@0.1.0' was refused: Tesselin reaches Ostrel only "
          "through its own host.",
          "Global Pi package 'npm:@other/calven-wood' was refused: Tesselin reaches Ostrel only "
          "through its own host.",
          "Global Pi package 'npm:ostrel-logger@1' was refused: conversation writers stay "
          "excluded from Desktop invocations.",
          "Global Pi package 'npm:no-pi' declares no pi.extensions entries and was not loaded.",
          "Global Pi package 'npm:pi-not-array' declares no pi.extensions entries and was not "
          "loaded.",
          "Global Pi package 'npm:broken' has no readable package.json and was not loaded.",
          "Global Pi package 'npm:absent' has no readable package.json and was not loaded.",
          "Global Pi package 'npm:..' does not name an npm package and was not loaded.",
          "Global Pi package 'npm:/etc' does not name an npm package and was not loaded.",
          "Global Pi package 'npm:a/b/c' does not name an npm package and was not loaded.",
          "Extension entry from package 'npm:writer' was refused: conversation writers stay "
          "excluded from Desktop invocations."));
}

TEST_F(GlobalPiExtensionsTest, AnEntryMustStayInsideItsPackageFolder) {
  // A real file in a neighbouring package, so "../first/a.ts" is refused for where it lies and not
  // for being missing.
  put(package_folder("first") / "a.ts");
  const fs::path outside = put(temp_ / "elsewhere" / "x.ts");
  fs::create_directories(package_folder("climber"));
  // The link itself is inside the package and only its target is outside. A check of the declared
  // path would let it through.
  fs::create_symlink(outside, package_folder("climber") / "linked.ts");
  package("climber", pi_extensions({"../first/a.ts", outside.string(), "linked.ts", "own.ts"}));
  // Declared last, so it also shows that three refusals before it do not end the list.
  const fs::path own = put(package_folder("climber") / "own.ts");
  // The same rule for a folder of the user's extensions that declares its entries.
  user_extension("folder/package.json", pi_extensions({"../loose.ts", "in.ts"}).dump());
  const fs::path in = user_extension("folder/in.ts");
  // Refused as an entry of "folder", yet loaded in its own right as a file directly in the
  // extensions folder. A refusal must therefore not mark the file as already seen.
  user_extension("loose.ts");
  settings({{"packages", {"npm:climber"}}});

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, ElementsAre(own, in, agent() / "extensions" / "loose.ts"));
  // The path is printed as declared, with its ".." and before links are resolved. An absolute
  // entry replaces the package folder when joined to it, so it stands alone.
  const auto outside_text = [](const fs::path& path, const std::string& label) {
    return "Extension entry '" + path.string() + "' from " + label +
           " lies outside its package folder and was not loaded.";
  };
  EXPECT_THAT(
      loaded.warnings,
      ElementsAre(
          outside_text(package_folder("climber") / "../first/a.ts", "package 'npm:climber'"),
          outside_text(outside, "package 'npm:climber'"),
          outside_text(package_folder("climber") / "linked.ts", "package 'npm:climber'"),
          outside_text(agent() / "extensions" / "folder" / "../loose.ts",
                       "user extension 'folder'")));
}

TEST_F(GlobalPiExtensionsTest, OnlyAFolderNamedAsTheWriterIsRefused) {
  // The folder's name only begins with the writer's, so a search for that text anywhere in the
  // path would wrongly refuse this file.
  const fs::path kept = put(temp_ / "ostrel-logger-notes" / "k.ts");
  fs::create_directories(agent() / "extensions");
  fs::create_symlink(kept, agent() / "extensions" / "a.ts");
  const fs::path writer = put(temp_ / "ostrel-logger" / "w.ts");
  // The link's own path holds no refused folder; only its canonical target does. The warning still
  // names "b.ts", the name the user knows it by.
  fs::create_symlink(writer, agent() / "extensions" / "b.ts");

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, ElementsAre(kept));
  EXPECT_THAT(loaded.warnings,
              ElementsAre("Extension entry from user extension 'b.ts' was refused: conversation "
                          "writers stay excluded from Desktop invocations."));
}

// Works on strings alone and so needs no agent folder.
TEST(NpmSpecTest, TheNameIsWhatPiReadsBeforeTheVersion) {
  // An "@" at the front opens a scope and not a version: "@scope/pkg@^1 || 2" is cut at the second
  // "@" and gives "@scope/pkg", while "@1.0" is a scope without a package and gives none. An empty
  // version, as in "pkg@", is accepted.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pkg", "pkg"},
      {"pkg@1.2.3", "pkg"},
      {"pkg@", "pkg"},
      {"@scope/pkg", "@scope/pkg"},
      {"@scope/pkg@^1 || 2", "@scope/pkg"},
      {"Legacy.Name_x~y", "Legacy.Name_x~y"},
      {"", std::nullopt},
      {"@scope", std::nullopt},
      {"@scope/", std::nullopt},
      {"@/pkg", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {".hidden", std::nullopt},
      {"_private", std::nullopt},
      {"/etc", std::nullopt},
      {"a/b", std::nullopt},
      {"@s/a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"@1.0", std::nullopt},
  };
  for (const auto& [spec, name] : cases) {
    // The spec is streamed because the two compared optionals alone would not tell which row
    // failed.
    EXPECT_EQ(npm_spec_package_name(spec), name) << spec;
  }
}

TEST_F(GlobalPiExtensionsTest, ALinkedManifestIsNotFollowed) {
  const fs::path real = put(temp_ / "elsewhere" / "package.json", pi_extensions({"x.ts"}).dump());
  // The entry file is real and in place and the link's target is a valid manifest, so the link is
  // the only reason for the empty result.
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

  // Loading without an exclusion first proves that the package is otherwise fit to load, so its
  // later absence is due to the exclusion.
  auto all = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(all.entries, ElementsAre(bridge, other));
  EXPECT_THAT(all.warnings, IsEmpty());

  auto without = load_global_pi_extension_packages(agent(), "pi-claude-bridge");
  EXPECT_THAT(without.entries, ElementsAre(other));
  EXPECT_THAT(without.warnings, ElementsAre("Global Pi package 'npm:pi-claude-bridge' was not "
                                            "loaded: Tesselin runs its own copy."));

  // A version pinned in the settings names the same package.
  settings({{"packages", {"npm:pi-claude-bridge@0.4.1", "npm:other"}}});
  // The exclusion is given as a bare name and still matches, while the warning quotes the spec as
  // the settings write it, version included.
  auto pinned = load_global_pi_extension_packages(agent(), "pi-claude-bridge");
  EXPECT_THAT(pinned.entries, ElementsAre(other));
  EXPECT_THAT(pinned.warnings, ElementsAre("Global Pi package 'npm:pi-claude-bridge@0.4.1' was "
                                           "not loaded: Tesselin runs its own copy."));
}

TEST_F(GlobalPiExtensionsTest, UserExtensionsAreTakenInByteOrder) {
  // "Z" is byte 0x5A and "a" is 0x61, so this file comes first. An order that ignores case would
  // put it last.
  const fs::path upper = user_extension("Zed.mjs");
  const fs::path cjs = user_extension("a.cjs");
  const fs::path js = user_extension("b.js");
  user_extension("c.txt");
  // A file named just "ts" has no extension; a test of the name's last letters without the dot
  // would take it.
  user_extension("ts");
  // A manifest with an empty list is the folder's answer: its index file is not looked for.
  user_extension("d-empty/package.json", pi_extensions(nlohmann::json::array()).dump());
  user_extension("d-empty/index.ts");
  const fs::path listed = user_extension("e-listed/lib/main.ts");
  // The 3 is skipped without a warning here, unlike a non-string entry in a package's manifest.
  // The missing gone.ts is warned about in both.
  user_extension("e-listed/package.json", pi_extensions({"lib/main.ts", 3, "gone.ts"}).dump());
  user_extension("f-bad-manifest/package.json", "{");
  // A manifest that does not parse counts as none: the index file is used instead, with no
  // warning.
  const fs::path fallback_js = user_extension("f-bad-manifest/index.js");
  // Where both index files exist, index.ts is taken and index.js is left alone.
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
  // The warnings follow the same byte order of names, whichever check produced them.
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
  package("pkg", pi_extensions({"index.ts"}));
  const fs::path index = put(package_folder("pkg") / "index.ts");
  // The user folder links to the same file: it is loaded once, where it came first.
  fs::create_directories(agent() / "extensions");
  fs::create_symlink(index, agent() / "extensions" / "again.ts");
  const fs::path own = user_extension("own.ts");
  // The second spec differs only in its version and leads to the same folder, so its entry is a
  // duplicate and is dropped without a warning.
  settings({{"packages", {"npm:pkg", "npm:pkg@2.0.0"}}});

  auto loaded = load_global_pi_extension_packages(agent(), std::nullopt);
  EXPECT_THAT(loaded.entries, ElementsAre(index, own));
  EXPECT_THAT(loaded.warnings, IsEmpty());
}

TEST_F(GlobalPiExtensionsTest, OurBridgeGoesFirstWhileInstalled) {
  package("pi-claude-bridge", pi_extensions({"index.ts"}));
  const fs::path global_bridge = put(package_folder("pi-claude-bridge") / "index.ts");
  package("other", pi_extensions({"index.ts"}));
  const fs::path other = put(package_folder("other") / "index.ts");
  const fs::path mine = user_extension("mine.ts");
  settings({{"packages", {"npm:pi-claude-bridge", "npm:other"}}});
  // Lies outside the agent folder: this entry reaches the result through the provider status and
  // not through the settings.
  const fs::path ours = put(temp_ / "anthropic" / "provider" / "src" / "index.ts");
  const std::string borrowed_warning =
      "Global Pi package 'npm:pi-claude-bridge' was not loaded: Tesselin runs its own copy.";

  AnthropicProviderStatus installed{AnthropicProviderStatus::Kind::installed,
                                    AnthropicProvider{ours, ours.parent_path()}};
  auto with_ours = collect_global_pi_extensions(agent(), installed);
  EXPECT_THAT(with_ours.entries, ElementsAre(ours, other, mine));
  EXPECT_THAT(with_ours.warnings, ElementsAre(borrowed_warning));

  // An outdated status carries no provider, so there is no entry of ours to put first, yet the
  // global copy is still left out.
  auto outdated = collect_global_pi_extensions(
      agent(), AnthropicProviderStatus{AnthropicProviderStatus::Kind::outdated, std::nullopt});
  EXPECT_THAT(outdated.entries, ElementsAre(other, mine));
  EXPECT_THAT(outdated.warnings, ElementsAre(borrowed_warning));

  // With nothing of ours installed, the global copy loads at its own place in the settings order
  // and without a warning.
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
  // A switch needs the leading "-" and the exact name: without the "-", in other case or with a
  // trailing space it changes nothing. The 4 is passed over, and the names left on keep their
  // order.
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
  // Unreadable settings give no extensions at all, while missing ones leave all on: a switch
  // inside them cannot be seen, so leaving any on might go against it.
  EXPECT_THAT(broken.extension_names, IsEmpty());
  EXPECT_THAT(broken.warnings,
              ElementsAre("Global Pi settings could not be read; MCP servers were not loaded."));
}

TEST(PathOrderTest, ComparesComponentsByTheirBytes) {
  std::vector<fs::path> sorted;
  // The last byte pair starts with 0xC3, which is negative where char is signed. Its place after
  // "z" (0x7A) therefore needs a comparison of unsigned bytes.
  for (const char* path : {"/a/b/c", "/a/b", "/a/B", "/a/b-c", "/a/\xC3\xA9", "/a/z", "/A"}) {
    insert_sorted_by_path(sorted, path);
  }
  // "/a/b" sorts before "/a/b/c" though "-" is a smaller byte than "/" would be.
  EXPECT_THAT(sorted, ElementsAre("/A", "/a/B", "/a/b", "/a/b/c", "/a/b-c", "/a/z", "/a/\xC3\xA9"));
}

}  // namespace
}  // namespace tesselin::toolchain

/*
 * Works out which extension entry files and built-in extensions to pass on, from the agent
 * folder's settings.json, its npm packages and its extensions folder. Packages are handled first,
 * then user extensions, and both send their candidates through add_global_pi_extension_entry,
 * which resolves, filters and deduplicates them. Results gather in one GlobalPiExtensions passed
 * by reference: accepted paths in entries, explanations in warnings. A bad package or entry adds a
 * warning and the rest still load. Built-in names are collected separately from the same settings
 * file, and pi_extension_args turns entry paths into command arguments.
 */
#include "toolchain/global_pi_extensions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/files.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "toolchain/pi_toolchain.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Settings and manifests are small hand-edited files; anything larger is not one.
constexpr std::uint64_t kMaxManifestBytes = 4 << 20;

constexpr std::string_view kNpmPrefix = "npm:";
constexpr std::string_view kRefusedPackage = "calven-wood";
// Checked in two places: against package names from the settings, and against each component of a
// resolved entry path.
constexpr std::string_view kConversationWriter = "ostrel-logger";
constexpr std::array<std::string_view, 3> kBuiltinExtensions = {"mcp", "codemode", "tool-search"};
// Applied to files lying directly in the extensions folder; entries named by a manifest are not
// tested against this list.
constexpr std::array<std::string_view, 4> kExtensionFileEndings = {".ts", ".js", ".mjs", ".cjs"};

// For messages only: bytes that are not valid UTF-8 are replaced, so the result may no longer name
// the file and must not be used to open it.
std::string text_of(const fs::path& path) { return support::to_valid_utf8_lossy(path.string()); }

// A failed look counts as false, as do a folder and a link with no target.
bool is_regular_following_links(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Absent and unreadable are kept apart so that callers can pass over a settings file that isn't
// there, yet warn about one that is there and can't be used.
enum class Document { absent, unreadable, read };

// A settings file or manifest: a link at the path itself is refused by the bounded reader,
// so it counts as unreadable rather than being followed.
Document read_json_document(const fs::path& path, json& out) {
  // A folder at this path, or a link that leads to no regular file, is reported as absent. The out
  // value is changed only when the result is read.
  if (!is_regular_following_links(path)) return Document::absent;
  auto text = platform::read_file_bounded(path, kMaxManifestBytes);
  if (!text) return Document::unreadable;
  auto parsed = support::parse_json_strict(*text);
  if (!parsed) return Document::unreadable;
  out = std::move(*parsed);
  return Document::read;
}

// The pointer refers into the manifest passed in, so that json must outlive it and stay unchanged.
// Null means that no usable array was found at pi.extensions.
const json* pi_extensions_array(const json& manifest) {
  if (!manifest.is_object()) return nullptr;
  auto pi = manifest.find("pi");
  if (pi == manifest.end() || !pi->is_object()) return nullptr;
  auto extensions = pi->find("extensions");
  if (extensions == pi->end() || !extensions->is_array()) return nullptr;
  return &*extensions;
}

// The refused names are compared with the package's own name, with or without a scope.
bool is_named(std::string_view package, std::string_view name) {
  // With the name "b", both "b" and "@a/b" match. "a/b" does not, since a slash counts as a scope
  // separator only after a leading "@".
  if (package == name) return true;
  const auto slash = package.find('/');
  return package.starts_with('@') && slash != std::string_view::npos &&
         package.substr(slash + 1) == name;
}

// Compares whole path components, so "/p/ab" is not inside "/p/a", while "/p/a/x" and "/p/a"
// itself are. Both paths must already be canonical, because a ".." would be compared as an
// ordinary component.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [end, unused] = std::ranges::mismatch(folder, path);
  return end == folder.end();
}

// A package without a readable manifest or a pi.extensions array ends here with a warning. A
// non-string element costs only itself, and the remaining elements are still tried.
void load_package(const fs::path& agent_folder, const std::string& entry, std::string_view name,
                  GlobalPiExtensions& result) {
  const std::string quoted = "'" + entry + "'";
  json manifest;
  // A scoped name such as "@a/b" spans two folder levels below node_modules.
  const fs::path folder = agent_folder / "npm" / "node_modules" / fs::path(name);
  if (read_json_document(folder / "package.json", manifest) != Document::read) {
    result.warnings.push_back("Global Pi package " + quoted +
                              " has no readable package.json and was not loaded.");
    return;
  }
  const json* extensions = pi_extensions_array(manifest);
  if (extensions == nullptr) {
    result.warnings.push_back("Global Pi package " + quoted +
                              " declares no pi.extensions entries and was not loaded.");
    return;
  }
  const std::string label = "package " + quoted;
  for (const json& element : *extensions) {
    if (element.is_string()) {
      // Joining an absolute string discards the folder on the left, so the package folder is
      // passed along as well for the callee to check the resolved path against.
      add_global_pi_extension_entry(folder / element.get<std::string>(), label, result, folder);
    } else {
      result.warnings.push_back("Global Pi package " + quoted +
                                " declares a non-string extension entry that was not loaded.");
    }
  }
}

// Goes through the packages array in order and hands each accepted npm entry to load_package. The
// excluded name is compared in full, scope included, whereas the two fixed names also match under
// any scope. Settings that are absent, not an object or without a packages array give neither
// entries nor warnings.
void load_packages(const fs::path& agent_folder, const std::optional<std::string>& excluded,
                   GlobalPiExtensions& result) {
  json settings;
  switch (read_json_document(agent_folder / "settings.json", settings)) {
    case Document::absent:
      return;
    case Document::unreadable:
      result.warnings.emplace_back(
          "Global Pi settings could not be read; installed extension packages were not loaded.");
      return;
    case Document::read:
      break;
  }
  if (!settings.is_object()) return;
  auto packages = settings.find("packages");
  if (packages == settings.end() || !packages->is_array()) return;

  for (const json& element : *packages) {
    if (!element.is_string()) {
      result.warnings.emplace_back("A global Pi package entry is not a string and was not loaded.");
      continue;
    }
    const std::string entry = support::to_valid_utf8_lossy(element.get<std::string>());
    const std::string quoted = "'" + entry + "'";
    if (!entry.starts_with(kNpmPrefix)) {
      result.warnings.push_back("Global Pi package " + quoted +
                                " uses an unsupported source and was not loaded.");
      continue;
    }
    const auto name = npm_spec_package_name(std::string_view(entry).substr(kNpmPrefix.size()));
    if (!name) {
      result.warnings.push_back("Global Pi package " + quoted +
                                " does not name an npm package and was not loaded.");
    } else if (is_named(*name, kRefusedPackage)) {
      result.warnings.push_back("Global Pi package " + quoted +
                                " was refused: Tesselin reaches Ostrel only through its own host.");
    } else if (excluded && *name == *excluded) {
      result.warnings.push_back("Global Pi package " + quoted +
                                " was not loaded: Tesselin runs its own copy.");
    } else if (is_named(*name, kConversationWriter)) {
      result.warnings.push_back(
          "Global Pi package " + quoted +
          " was refused: conversation writers stay excluded from Desktop invocations.");
    } else {
      load_package(agent_folder, entry, *name, result);
    }
  }
}

// Case matters: "x.ts" passes and "x.TS" does not.
bool has_extension_ending(const std::string& name) {
  return std::ranges::any_of(kExtensionFileEndings,
                             [&](std::string_view ending) { return name.ends_with(ending); });
}

// Handles one item of the extensions folder. A file is its own entry; anything else is treated as
// a folder, where a manifest's list is preferred to index.ts, and index.ts to index.js.
void load_user_extension(const fs::path& path, GlobalPiExtensions& result) {
  const std::string name = text_of(path.filename());
  const std::string label = "user extension '" + name + "'";
  // Links are followed, and no package folder is passed for a single file, so an item linked in
  // from elsewhere can load. Its resolved path still goes through the shared filters.
  if (is_regular_following_links(path)) {
    if (has_extension_ending(path.filename().string())) {
      add_global_pi_extension_entry(path, label, result);
    } else {
      result.warnings.push_back("Global Pi user extension '" + name +
                                "' is not an extension file and was not loaded.");
    }
    return;
  }
  json manifest;
  if (read_json_document(path / "package.json", manifest) == Document::read) {
    // Once the manifest has a pi.extensions array, it decides alone: even an empty one returns
    // without trying the index files. A manifest without that array falls through to them, as does
    // a missing or unreadable one.
    if (const json* extensions = pi_extensions_array(manifest)) {
      for (const json& element : *extensions) {
        if (element.is_string()) {
          add_global_pi_extension_entry(path / element.get<std::string>(), label, result, path);
        }
      }
      return;
    }
  }
  for (const char* index : {"index.ts", "index.js"}) {
    if (is_regular_following_links(path / index)) {
      add_global_pi_extension_entry(path / index, label, result);
      return;
    }
  }
  result.warnings.push_back("Global Pi user extension '" + name +
                            "' has no resolvable extension entry and was not loaded.");
}

void load_user_extensions(const fs::path& agent_folder, GlobalPiExtensions& result) {
  std::error_code error;
  fs::directory_iterator listing(agent_folder / "extensions", error);
  // A folder that is missing or can't be opened gives no user extensions and no warning.
  if (error) return;
  std::vector<fs::path> found;
  for (auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
    if (error) break;
    // Directory iteration has no specified order. Sorting first gives entries and warnings the
    // same order from run to run.
    insert_sorted_by_path(found, listing->path());
  }
  for (const fs::path& path : found) load_user_extension(path, result);
}

}  // namespace

// Only "~" alone and a leading "~/" are expanded; "~x/y" and other values come back as they are.
// Nothing is returned when the home is needed but empty.
std::optional<fs::path> expand_pi_home_path(std::string_view value, const fs::path& home_dir) {
  if (value != "~" && !value.starts_with("~/")) return fs::path(value);
  if (home_dir.empty()) return std::nullopt;
  if (value == "~") return home_dir;
  // Joined as Pi joins it: "~//x" is still below the home, never the root's "/x".
  std::string_view rest = value.substr(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return home_dir / rest;
}

fs::path pi_agent_folder(const fs::path& home_dir) {
  // Pi ignores an empty variable, and so must we, or the two would read different folders.
  if (auto configured = platform::env_var("PI_CODING_AGENT_DIR");
      configured && !configured->empty()) {
    // A configured value that needs an unknown home can't be expanded, and control then falls
    // through to the default below.
    if (auto expanded = expand_pi_home_path(*configured, home_dir)) return *expanded;
  }
  return home_dir / ".pi" / "agent";
}

std::optional<std::string> npm_spec_package_name(std::string_view spec) {
  // Pi's reading: the name runs to the first "@" after a scope's own; the rest is a version.
  const std::size_t from = spec.starts_with('@') ? 1 : 0;
  // In "@a/b@2" the search starts at index 1, finds the second "@" at 4 and keeps "@a/b". In "b@2"
  // it starts at 0 and keeps "b". With no version, find returns npos and substr keeps the whole
  // text.
  const std::string_view name = spec.substr(0, spec.find('@', from));
  if (!is_npm_package_name(name)) return std::nullopt;
  return std::string(name);
}

// The single way into result.entries for packages and user extensions. The order matters: the
// candidate is resolved first, so that the folder, name and duplicate tests all judge the real
// file and not the spelling or link that led to it. Every refusal adds a warning; a duplicate is
// dropped without one.
void add_global_pi_extension_entry(const fs::path& candidate, std::string_view label,
                                   GlobalPiExtensions& result,
                                   const std::optional<fs::path>& package_folder) {
  auto canonical = platform::canonical_path(candidate);
  if (!canonical) {
    result.warnings.push_back("Extension entry '" + text_of(candidate) + "' from " +
                              std::string(label) + " does not exist and was not loaded.");
    return;
  }
  if (package_folder) {
    // A manifest names files of its own package; "../x", "/x" or a link out of the folder
    // would load code from anywhere under the package's name.
    auto folder = platform::canonical_path(*package_folder);
    // The folder is resolved too. If it were itself reached through a link, comparing its
    // unresolved path with a canonical entry would reject the package's own files. A folder that
    // can't be resolved refuses the entry.
    if (!folder || !is_inside(*canonical, *folder)) {
      result.warnings.push_back("Extension entry '" + text_of(candidate) + "' from " +
                                std::string(label) +
                                " lies outside its package folder and was not loaded.");
      return;
    }
  }
  // A component must equal the name exactly: "/x/ostrel-logger/i.js" is refused, while
  // "/x/ostrel-logger-2/i.js" is not. This also catches entries whose package or link has a
  // different name.
  if (std::ranges::any_of(*canonical,
                          [](const fs::path& part) { return part == kConversationWriter; })) {
    result.warnings.push_back(
        "Extension entry from " + std::string(label) +
        " was refused: conversation writers stay excluded from Desktop invocations.");
    return;
  }
  // The first occurrence keeps its place, so the list stays in discovery order.
  if (std::ranges::find(result.entries, *canonical) != result.entries.end()) return;
  result.entries.push_back(std::move(*canonical));
}

GlobalPiExtensions load_global_pi_extension_packages(const fs::path& agent_folder,
                                                     std::optional<std::string> excluded_package) {
  GlobalPiExtensions result;
  // Packages come before user extensions, so a file reachable both ways holds the position its
  // package gave it.
  load_packages(agent_folder, excluded_package, result);
  load_user_extensions(agent_folder, result);
  return result;
}

// When the provider is not installed, nothing is excluded, and a global copy of
// kClaudeBridgePackage may load like any other package. In every other state that copy is
// excluded, even if no provider entry is there to be added.
GlobalPiExtensions collect_global_pi_extensions(const fs::path& agent_folder,
                                                const AnthropicProviderStatus& provider) {
  using Kind = AnthropicProviderStatus::Kind;
  if (provider.kind == Kind::not_installed) {
    return load_global_pi_extension_packages(agent_folder, std::nullopt);
  }
  GlobalPiExtensions result =
      load_global_pi_extension_packages(agent_folder, std::string(kClaudeBridgePackage));
  if (provider.kind == Kind::installed && provider.provider) {
    // Ours goes first, even when a global entry happens to name the same file.
    result.entries.insert(result.entries.begin(), provider.provider->entry);
  }
  return result;
}

// Each built-in is on unless the settings switch it off. Absent settings therefore give the full
// list, while unreadable ones give an empty list and a warning, since a switch in them could not
// be seen.
BuiltinPiExtensions collect_builtin_pi_extensions(const fs::path& agent_folder) {
  BuiltinPiExtensions result;
  std::vector<std::string> switches;
  json settings;
  switch (read_json_document(agent_folder / "settings.json", settings)) {
    case Document::absent:
      break;
    case Document::unreadable:
      result.warnings.emplace_back(
          "Global Pi settings could not be read; MCP servers were not loaded.");
      return result;
    case Document::read:
      if (settings.is_object()) {
        auto extensions = settings.find("extensions");
        if (extensions != settings.end() && extensions->is_array()) {
          for (const json& element : *extensions) {
            if (element.is_string()) switches.push_back(element.get<std::string>());
          }
        }
      }
      break;
  }
  for (std::string_view name : kBuiltinExtensions) {
    // The switch must match as a whole string: "-builtin:mcp" in the extensions array leaves out
    // "builtin:mcp" and keeps the other two.
    const std::string off = "-builtin:" + std::string(name);
    if (std::ranges::find(switches, off) != switches.end()) continue;
    result.extension_names.push_back("builtin:" + std::string(name));
  }
  return result;
}

// Each entry becomes two arguments, hence the doubled reserve: "/a/x.ts" gives "--extension"
// followed by "/a/x.ts". The order of entries is kept.
std::vector<std::string> pi_extension_args(const std::vector<fs::path>& entries) {
  std::vector<std::string> args;
  args.reserve(entries.size() * 2);
  for (const fs::path& entry : entries) {
    args.emplace_back("--extension");
    args.push_back(entry.string());
  }
  return args;
}

// Orders by component rather than by whole string. "a/b" sorts before "a-b" because "a" is a
// prefix of "a-b"; as plain strings they would go the other way, since "-" is a lower byte than
// "/".
bool path_order_less(const fs::path& a, const fs::path& b) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  return std::ranges::lexicographical_compare(
      a, b, [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The vector must already be in path_order_less order, or the binary search may pick a wrong
// place. A path equal to one already there is inserted after it, not dropped.
void insert_sorted_by_path(std::vector<fs::path>& sorted, fs::path path) {
  auto at = std::ranges::upper_bound(sorted, path, path_order_less);
  sorted.insert(at, std::move(path));
}

}  // namespace tesselin::toolchain

// The extensions a Pi child started with "--no-extensions" is given: the user's global packages and
// extensions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/anthropic_provider.h"

namespace tesselin::toolchain {

// The package the application supplies itself; a global copy of it is left out while ours
// is installed.
inline constexpr std::string_view kClaudeBridgePackage = "pi-claude-bridge";

// Canonical entry files in the order found, and one text per package or entry not loaded.
struct GlobalPiExtensions {
  std::vector<std::filesystem::path> entries;
  std::vector<std::string> warnings;
};

// A Pi folder variable's value with "~" expanded as Pi expands it: "~" alone is the home
// folder, a leading "~/" stands for it; anything else is used as it is. None when the value
// needs a home folder and home_dir is empty.
std::optional<std::filesystem::path> expand_pi_home_path(std::string_view value,
                                                         const std::filesystem::path& home_dir);

// The user's Pi agent folder, found as Pi finds it: PI_CODING_AGENT_DIR when it is set and
// not empty ("~" expanded), else <home>/.pi/agent. Every reader of the agent folder uses this.
std::filesystem::path pi_agent_folder(const std::filesystem::path& home_dir);

// The npm packages named by the agent folder's settings.json, then the user extensions
// folder. Never fails: whatever cannot be loaded is a warning, or skipped where nothing
// was configured. A package whose name equals excluded_package is left out with a warning.
GlobalPiExtensions load_global_pi_extension_packages(const std::filesystem::path& agent_folder,
                                                     std::optional<std::string> excluded_package);

// The common last step for every candidate entry: canonicalize, refuse an entry that leaves
// the package folder it was declared in (when one is given), refuse conversation writers (a
// folder on the way named "ostrel-logger"), drop a duplicate silently, else append. label
// names where it came from.
void add_global_pi_extension_entry(
    const std::filesystem::path& candidate, std::string_view label, GlobalPiExtensions& result,
    const std::optional<std::filesystem::path>& package_folder = std::nullopt);

// The package name of an npm spec as Pi reads it: the text before the version ("name@1.2",
// "@scope/name@^1"). None unless that is an npm name ("name" or "@scope/name"), so a spec
// cannot name a folder outside node_modules.
std::optional<std::string> npm_spec_package_name(std::string_view spec);

// What a Pi child is given: our own Claude models bridge first while it is installed (and a
// global copy then left out; also while only an older install is present), then the
// global packages and user extensions.
GlobalPiExtensions collect_global_pi_extensions(const std::filesystem::path& agent_folder,
                                                const AnthropicProviderStatus& provider);

// "builtin:<name>" for each built-in extension the settings' "extensions" switches leave on.
struct BuiltinPiExtensions {
  std::vector<std::string> extension_names;
  std::vector<std::string> warnings;
};
BuiltinPiExtensions collect_builtin_pi_extensions(const std::filesystem::path& agent_folder);

// "--extension", path, for each entry in order.
std::vector<std::string> pi_extension_args(const std::vector<std::filesystem::path>& entries);

// Ascending, component by component, each component by its bytes.
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);
void insert_sorted_by_path(std::vector<std::filesystem::path>& sorted, std::filesystem::path path);

}  // namespace tesselin::toolchain

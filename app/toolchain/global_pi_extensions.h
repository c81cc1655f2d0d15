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

// The user's Pi agent folder: <home>/.pi/agent.
std::filesystem::path pi_agent_folder(const std::filesystem::path& home_dir);

// The npm packages named by the agent folder's settings.json, then the user extensions
// folder. Never fails: whatever cannot be loaded is a warning, or skipped where nothing
// was configured. A package whose spec equals excluded_package is left out with a warning.
GlobalPiExtensions load_global_pi_extension_packages(const std::filesystem::path& agent_folder,
                                                     std::optional<std::string> excluded_package);

// The common last step for every candidate entry: canonicalize, refuse conversation
// writers, drop a duplicate silently, else append. label names where it came from.
void add_global_pi_extension_entry(const std::filesystem::path& candidate, std::string_view label,
                                   GlobalPiExtensions& result);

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

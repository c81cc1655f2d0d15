// The local copy of the bound home's Journey tree: its checks, its refresh from the host,
// its publish, and the lookup of a Journey's workspace folder in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_calls.h"
#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kJourneyRegistryFileName = "journey-registry.json";
inline constexpr std::uint64_t kJourneyRegistryMaxBytes = 2'097'152;
inline constexpr std::size_t kJourneyRegistryMaxNodes = 10'000;
inline constexpr std::size_t kJourneyRegistryMaxLevel = 16;

// <home data folder>/journey-registry.json, or "Could not resolve app data directory: ...".
support::Result<std::filesystem::path, std::string> journey_registry_path(
    const std::filesystem::path& app_data_root);

// The registry file's text, nothing when there is no file. A file that is there but cannot
// be read (a link, a folder, over the size bound, unreadable) is a failure, never absence.
support::Result<std::optional<std::string>, std::string> load_journey_registry(
    const std::filesystem::path& app_data_root);

// Asks the host for the tree ("readJourneyTree"), builds the registry from it and publishes
// it; answers the text read back from the published file.
support::Result<std::string, std::string> refresh_journey_registry_from_host(
    const ostrel_host::HostAccess& host);

// The registry text of a tree ({"roots", "findings"}) synced at `synced_at`, checked.
support::Result<std::string, std::string> journey_tree_to_registry(const nlohmann::json& tree,
                                                                   std::string_view synced_at);

// The document, or the sentence naming the first rule the text breaks.
support::Result<nlohmann::json, std::string> parse_refreshed_journey_registry(
    std::string_view text);

// Checks one list of nodes on `level`, counting into `count` and collecting ids in `seen`.
support::Result<void, std::string> check_journey_registry_tree(const nlohmann::json& nodes,
                                                               std::size_t level,
                                                               std::size_t& count,
                                                               std::set<std::string>& seen);

// Replaces the registry in `home_data_dir` with `text` once it passes the checks, and
// answers what the file holds afterwards. Publishes never overlap (a turn's worker may
// refresh while a command does), and each stages under a name of its own, synced before
// its rename, so a reader sees the old registry or the new one, whole.
support::Result<std::string, std::string> publish_journey_registry(
    const std::filesystem::path& home_data_dir, std::string_view text);

// The projectPath of the node with exactly this id, searched depth-first in document
// order; nothing when the node is absent or has no string projectPath.
std::optional<std::string> find_journey_project_path(const nlohmann::json& nodes,
                                                     std::string_view journey_id);

// "~" is the home folder and "~/x" x inside it; any other text is the path as written,
// trimmed. Nothing for a blank text.
std::optional<std::filesystem::path> expand_home_relative_path(std::string_view text,
                                                               const std::filesystem::path& home);

// The Journey's configured folder as the registry gives it, expanded but not checked: it
// may be relative. `profile_folder` is the user's profile folder or the reason it is
// unknown.
support::Result<std::filesystem::path, std::string> lookup_journey_project_path(
    const std::filesystem::path& app_data_root,
    const support::Result<std::filesystem::path, std::string>& profile_folder,
    std::string_view journey_id);

// The Journey's workspace folder: lookup_journey_project_path, and a full path only (a
// relative one would be read against the program's own working folder). Not checked
// against the disk.
support::Result<std::filesystem::path, std::string> resolve_journey_workspace_path(
    const std::filesystem::path& app_data_root,
    const support::Result<std::filesystem::path, std::string>& profile_folder,
    std::string_view journey_id);

}  // namespace tesselin::journeys

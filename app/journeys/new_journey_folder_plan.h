// Where the folder of a new Journey goes when the user chose none: inside its parent's
// folder, in the one folder that holds every top-level Journey's folder, or in the default
// Journeys root; and what is already at that place. Reads the disk, creates nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "journeys/journey_folders.h"
#include "support/result.h"

namespace tesselin::ostrel_host {
struct HostAccess;
}

namespace tesselin::journeys {

// The rule that chose the folder; "chosen" is the user's own choice, never the plan's.
enum class GroundFolderSource { chosen, inside_parent, shared_root, default_root };
// What is at the proposed folder.
enum class GroundFolderExisting { nothing, empty_folder, folder_with_files, not_a_folder, link };

std::string_view to_json_name(GroundFolderSource source);
std::string_view to_json_name(GroundFolderExisting existing);

struct NewJourneyFolderPlan {
  std::filesystem::path folder;
  GroundFolderSource source;
  GroundFolderExisting existing;
};

// The top-level nodes of the local registry after asking the host for a fresh one (its
// answer, success or not, is not waited on further); an empty list when the file is
// missing, unreadable, over its bound or not a registry. Never an error.
nlohmann::json load_ground_registry_roots(const ostrel_host::HostAccess& host);

// The plan for a Journey named `slug` (under `parent_id` when given), from the registry's
// top-level nodes. The slug must be able to name a folder. Registry folders that fail the
// checks never give an error: the plan then falls back to the default Journeys root.
support::Result<NewJourneyFolderPlan, std::string> plan_new_journey_folder(
    std::string_view slug, const std::optional<std::string>& parent_id, const nlohmann::json& roots,
    const JourneyFolderLimits& limits, const std::filesystem::path& profile_folder);

// What is at `path`, looked at without following a link; "Could not read {path}: {cause}"
// when that cannot be told.
support::Result<GroundFolderExisting, std::string> inspect_existing_folder(
    const std::filesystem::path& path);

}  // namespace tesselin::journeys

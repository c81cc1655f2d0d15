// The documentation ground of a new Journey: where its folder will be and which starting
// files it gets (preview), the folder reserved before the Journey is registered (prepare),
// and, once the registration has an outcome, the starting files laid or the folders made
// for it taken away again (settle). A file already there is never overwritten, and nothing
// is made or removed through a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "journeys/journey_folders.h"
#include "support/result.h"

namespace tesselin::ostrel_host {
struct HostAccess;
}

namespace tesselin::journeys {

struct JourneyGroundContext {
  const ostrel_host::HostAccess& host;
  // The bound home and the folders no Journey folder may lie in.
  JourneyFolderLimits limits;
  // The user's profile folder, or the reason it is unknown.
  support::Result<std::filesystem::path, std::string> profile_folder;
};

struct GroundFolderPlan {
  std::filesystem::path parent;
  bool parent_exists = false;
  bool folder_exists = false;
  std::vector<std::string> missing_top_folders;
};

// Exists (a real folder) or not; a link, anything else, or a failed look is the sentence.
support::Result<bool, std::string> inspect_ground_folder(const std::filesystem::path& path);

support::Result<GroundFolderPlan, std::string> plan_ground_folders(
    const std::filesystem::path& folder);

// The five starting files (relative name, content) in the order they are written.
std::vector<std::pair<std::string, std::string>> journey_ground_templates(
    bool portuguese, std::string_view name, std::string_view description, std::string_view date);

support::Result<nlohmann::json, std::string> preview_journey_ground(
    const JourneyGroundContext& context, std::string_view slug,
    const std::optional<std::string>& parent_id, const std::optional<std::string>& folder);

support::Result<nlohmann::json, std::string> prepare_journey_ground(
    const JourneyGroundContext& context, std::string_view slug,
    const std::optional<std::string>& parent_id, const std::optional<std::string>& folder);

// `home_data_folder`: where a folder that this program made and laid the ground in is
// recorded as its own (nothing: not recorded). `date`: today's local date, "%Y-%m-%d".
support::Result<nlohmann::json, std::string> settle_journey_ground(
    std::string_view folder, std::string_view name, std::string_view description,
    std::string_view outcome, const std::optional<std::string>& language,
    const std::optional<std::filesystem::path>& home_data_folder, std::string_view date);

// Today's date on the local clock, "%Y-%m-%d".
std::string local_date_today();

}  // namespace tesselin::journeys

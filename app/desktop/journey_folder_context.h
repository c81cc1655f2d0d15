#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "journeys/journey_folders.h"

namespace tesselin::desktop {

// Where a Journey's working folder is looked for and what it may not lie in: the
// application data folder, Pi's agent folder (when the user's home is known) and the bound
// Ostrel home (when one is known) are kept out of it. A turn and a paste find the folder
// the same way, so a pasted picture lands where the turn works.
journeys::JourneyFolderContext journey_folder_context(
    const std::filesystem::path& app_data_root,
    const std::optional<std::filesystem::path>& home_dir,
    const std::optional<std::filesystem::path>& ostrel_home,
    const std::optional<std::filesystem::path>& ostrel_root,
    std::function<bool()> refresh_registry);

}  // namespace tesselin::desktop

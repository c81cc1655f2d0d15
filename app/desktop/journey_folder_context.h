// The folders no Journey may use, and where a Journey's working folder is looked for.
#pragma once

#include <filesystem>
#include <functional>

#include "journeys/journey_folders.h"

namespace tesselin::desktop {

// The one list of the folders a Journey may not use: its working folder may not lie in
// any of them, and a project folder to be emptied may not be or hold one. The bound
// Ostrel home (when one is bound), the application data folder, the host runtime folder
// beside the program and Pi's agent folder (when the user's home is known). The turn, the
// paste, the ground and the deletion all take it from here.
journeys::JourneyFolderLimits journey_folder_limits(const std::filesystem::path& app_data_root);

// Where a Journey's working folder is looked for, within those limits. A turn and a paste
// find the folder the same way, so a pasted picture lands where the turn works.
journeys::JourneyFolderContext journey_folder_context(const std::filesystem::path& app_data_root,
                                                      std::function<bool()> refresh_registry);

}  // namespace tesselin::desktop

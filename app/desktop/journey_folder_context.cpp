#include "desktop/journey_folder_context.h"

#include <string>
#include <utility>

#include "toolchain/global_pi_extensions.h"

namespace tesselin::desktop {

namespace fs = std::filesystem;

journeys::JourneyFolderContext journey_folder_context(const fs::path& app_data_root,
                                                      const std::optional<fs::path>& home_dir,
                                                      const std::optional<fs::path>& ostrel_home,
                                                      const std::optional<fs::path>& ostrel_root,
                                                      std::function<bool()> refresh_registry) {
  journeys::JourneyFolderLimits limits;
  limits.reserved.push_back(app_data_root);
  if (ostrel_root) limits.reserved.push_back(*ostrel_root);
  if (home_dir) limits.reserved.push_back(toolchain::pi_agent_folder(*home_dir));
  if (ostrel_home) limits.ostrel_home = *ostrel_home;
  return journeys::JourneyFolderContext{
      .app_data_root = app_data_root,
      .profile_folder = home_dir ? support::Result<fs::path, std::string>(*home_dir)
                                 : support::Result<fs::path, std::string>(std::unexpected(
                                       std::string("the home folder is not known"))),
      .limits = std::move(limits),
      .refresh_registry = std::move(refresh_registry),
  };
}

}  // namespace tesselin::desktop

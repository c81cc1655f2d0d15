/*
 * Works out the folder limits from the present home binding, program place and user's home,
 * without keeping anything between calls. A place that cannot be found is left out of the limits
 * instead of failing the caller.
 */
#include "desktop/journey_folder_context.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop/app_config.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_home/host_runtime_location.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/child_environment.h"
#include "toolchain/global_pi_extensions.h"

namespace tesselin::desktop {

namespace fs = std::filesystem;

journeys::JourneyFolderLimits journey_folder_limits(const fs::path& app_data_root) {
  journeys::JourneyFolderLimits limits;
  // With no bound home, `ostrel_home` keeps its default and the error is dropped; the folders
  // below are still reserved.
  if (auto home = ostrel_home::resolve_bound_ostrel_home(app_data_root)) {
    limits.ostrel_home = home->home_path;
  }
  // The one folder reserved unconditionally, since the caller has to supply it.
  limits.reserved.push_back(app_data_root);
  if (auto place = runtime_binding::this_program_place(app_identifier())) {
    limits.reserved.push_back(place->program_folder / ostrel_home::kHostRuntimeFolderName);
  }
  if (auto home_dir = shell::user_home_dir()) {
    limits.reserved.push_back(toolchain::pi_agent_folder(*home_dir));
  }
  return limits;
}

journeys::JourneyFolderContext journey_folder_context(const fs::path& app_data_root,
                                                      std::function<bool()> refresh_registry) {
  const std::optional<fs::path> home_dir = shell::user_home_dir();
  return journeys::JourneyFolderContext{
      .app_data_root = app_data_root,
      .profile_folder = home_dir ? support::Result<fs::path, std::string>(*home_dir)
                                 : support::Result<fs::path, std::string>(std::unexpected(
                                       std::string("the home folder is not known"))),
      .limits = journey_folder_limits(app_data_root),
      .refresh_registry = std::move(refresh_registry),
  };
}

}  // namespace tesselin::desktop

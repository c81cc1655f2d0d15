/*
 * Chooses between the update values built into the program and those of a settings file, with
 * update_settings_file_allowed() deciding for both the reading and the start-up note.
 */
#include "desktop/maker_settings.h"

#include <cstdio>

#include "desktop/app_config.h"

namespace tesselin::desktop {

updater::UpdateSettings built_in_update_settings() {
  const BuiltInUpdateValues values = built_in_update_values();
  updater::UpdateSettings settings;
  // The built-in values are views, so each is copied into a string that the settings own.
  settings.server = std::string(values.server);
  settings.public_key = std::string(values.public_key);
  settings.authorities.pem = std::string(values.ca_pem);
  return settings;
}

support::Result<updater::UpdateSettings, std::string> effective_update_settings(
    const std::filesystem::path& app_data) {
  if (!update_settings_file_allowed()) return built_in_update_settings();
  // The built-in settings go along as the second argument, for the reader to work from.
  return updater::read_update_settings_for_testing(app_data, built_in_update_settings());
}

void note_ignored_update_settings(const std::filesystem::path& app_data) {
  if (update_settings_file_allowed() || !updater::update_settings_file_present(app_data)) return;
  std::fprintf(stderr, "%s\n", updater::ignored_update_settings_text(app_data).c_str());
}

}  // namespace tesselin::desktop

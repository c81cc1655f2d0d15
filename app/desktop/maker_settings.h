// The maker's update server, signing key and authorities as this program has them: fixed
// when it was built. In a build made for the tests, "update-settings.json" in the
// application data folder may name others; every other build ignores that file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"
#include "updater/update_settings.h"

namespace tesselin::desktop {

// The values the build was given (TESSELIN_UPDATE_SERVER, TESSELIN_UPDATE_PUBLIC_KEY and
// the text of TESSELIN_UPDATE_CA_FILE), each empty when it was given none.
struct BuiltInUpdateValues {
  std::string_view server;
  std::string_view public_key;
  std::string_view ca_pem;
};
BuiltInUpdateValues built_in_update_values();

updater::UpdateSettings built_in_update_settings();

// What the updater and the voice install use: the built-in settings, or, in a build made for
// the tests, those of the file (kUpdateSettingsInvalid when it is broken).
support::Result<updater::UpdateSettings, std::string> effective_update_settings(
    const std::filesystem::path& app_data);

// At start-up: a build that takes nothing from the file says in its log that it found one.
void note_ignored_update_settings(const std::filesystem::path& app_data);

}  // namespace tesselin::desktop

// Where the program looks for updates and whose key signs them: built in, and changed by
// the user's "update-settings.json" in the application data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::updater {

inline constexpr std::string_view kUpdateSettingsFileName = "update-settings.json";

struct UpdateSettings {
  // The release manifest's address, with "{{target}}" and "{{current_version}}" in it.
  std::string endpoint;
  // The key that signs the release archives: minisign's key line or its key file in Base64.
  std::string public_key;
  // The certificate authorities to trust for the update server instead of the system's.
  std::optional<std::filesystem::path> ca_file;

  // A program with no endpoint or no key does not update itself.
  bool enabled() const { return !endpoint.empty() && !public_key.empty(); }
};

// The built-in settings with the file's own values in their place. The file is
// {"schemaVersion": "1.0.0", "endpoint"?, "publicKey"?, "caFile"?} (caFile an absolute
// path), at most 64 KiB; no file means the built-in settings. A file that breaks this
// fails with kUpdateSettingsInvalid and is left as it is.
support::Result<UpdateSettings, std::string> read_update_settings(
    const std::filesystem::path& app_data_folder, const UpdateSettings& built_in);

inline constexpr std::string_view kUpdateSettingsInvalid =
    "The update settings in update-settings.json are invalid, so Tesselin did not look for "
    "updates.";

}  // namespace tesselin::updater

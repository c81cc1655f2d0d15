// Where the program looks for updates and the voice component, and whose key signs them:
// fixed when the program is built. Only a build made for the tests lets the file
// "update-settings.json" in the application data folder name others.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/https_download.h"
#include "support/result.h"

namespace tesselin::updater {

inline constexpr std::string_view kUpdateSettingsFileName = "update-settings.json";
// Where the release manifest of a target and a running version is on the update server.
inline constexpr std::string_view kReleaseManifestPath =
    "/tesselin/{{target}}/{{current_version}}/latest.json";

struct UpdateSettings {
  // The maker's update server, "https://host" with an optional port and nothing after it:
  // the release manifests and the voice component are both there. Empty for a build that
  // has none.
  std::string server;
  // The key that signs the release archives and the voice component's manifest: minisign's
  // key line or its key file in Base64.
  std::string public_key;
  // The authorities that vouch for the server (the system's when none is given).
  platform::TrustedAuthorities authorities;
  // How slowly and for how long a download from the server may run.
  platform::DownloadPolicy download_policy;

  // A build with no server or no key does not update itself and installs no voice.
  bool enabled() const { return !server.empty() && !public_key.empty(); }
  // The release manifest's address template, with "{{target}}" and "{{current_version}}".
  std::string release_manifest_endpoint() const;
};

// A build made for the tests: the built-in settings with those of the file in their place.
// The file is {"schemaVersion": "1.0.0", "server"?, "publicKey"?, "caFile"? (an absolute
// path), "downloadPolicy"? {"floorBytesPerSecond"?, "floorWindowSeconds"?,
// "deadlineGraceSeconds"?, "deadlineBytesPerSecond"?}}, at most 64 KiB; no file means the
// built-in settings. A file that breaks this fails with kUpdateSettingsInvalid and is left as
// it is.
support::Result<UpdateSettings, std::string> read_update_settings_for_testing(
    const std::filesystem::path& app_data_folder, const UpdateSettings& built_in);

// Whether the file is there to be ignored, by a build that takes no settings from it.
bool update_settings_file_present(const std::filesystem::path& app_data_folder);

// What such a build writes to its log when it finds the file.
std::string ignored_update_settings_text(const std::filesystem::path& app_data_folder);

inline constexpr std::string_view kUpdateSettingsInvalid =
    "The update settings in update-settings.json are invalid, so Tesselin did not look for "
    "updates.";

}  // namespace tesselin::updater

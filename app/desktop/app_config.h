// The application's configuration, compiled in: names, version, identifier, the window.
#pragma once

#include <string>
#include <string_view>

#include "platform/window_shell.h"

namespace tesselin::desktop {

inline constexpr std::string_view kProductName = "Tesselin for Ostrel";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kEntryPage = "index.html";

// Set when the program is built (TESSELIN_IDENTIFIER); the application data folder and the
// single-instance name come from it.
std::string_view app_identifier();

// The program's version, given to the build (TESSELIN_VERSION) and compiled into the
// executable on its own, so one build can make the same program under another version.
std::string_view app_version();

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view package_name;
  std::string_view authors;
};
const PackageInfo& package_info();

// Where updates come from and the key that signs them, as built in: the maker's update
// server and signing key unless the build was given others (TESSELIN_UPDATER_ENDPOINT,
// TESSELIN_UPDATER_PUBKEY). The user's "update-settings.json" may name others again.
struct UpdaterSettings {
  std::string_view endpoint;
  std::string_view public_key;
};
UpdaterSettings updater_settings();

// Where the voice component's manifest comes from and which authorities vouch for its
// server: the maker's address and the system's authorities unless the build was given
// others (an empty CA file means the system's).
struct VoiceManifestSettings {
  std::string_view manifest_url;
  std::string_view ca_file;
};
VoiceManifestSettings voice_manifest_settings();

// What the window shell is built from: the one hidden main window at 1100 x 760.
platform::AppSettings app_settings();

}  // namespace tesselin::desktop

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

// Whether this program takes its update settings from the data folder's
// "update-settings.json" (a build made for the tests only), compiled in on its own like the
// version (see desktop/maker_settings.h).
bool update_settings_file_allowed();

// What the window shell is built from: the one hidden main window at 1100 x 760.
platform::AppSettings app_settings();

}  // namespace tesselin::desktop

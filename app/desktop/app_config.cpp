/*
 * Gathers the program's names, version and window measures from constants and build-time values
 * into the two structures other code reads.
 */
#include "desktop/app_config.h"

namespace tesselin::desktop {

std::string_view app_identifier() { return TESSELIN_IDENTIFIER; }

// Built on the first call and shared from then on, so the reference stays valid while the program
// runs.
const PackageInfo& package_info() {
  static const PackageInfo kInfo{
      .name = kProductName,
      .version = app_version(),
      .description = "Ostrel Desktop application",
      .package_name = "ostrel-desktop",
      .authors = "The Tesselin developers",
  };
  return kInfo;
}

platform::AppSettings app_settings() {
  platform::AppSettings settings;
  settings.identifier = std::string(app_identifier());
  settings.product_name = std::string(kProductName);
  settings.version = std::string(app_version());
  settings.window.label = std::string(kMainWindowLabel);
  settings.window.title = std::string(kProductName);
  settings.window.url = std::string(kEntryPage);
  settings.window.width = 1100;
  settings.window.height = 760;
  settings.window.min_width = 860;
  settings.window.min_height = 620;
  // The window starts hidden and stays so until something shows it.
  settings.window.visible = false;
  return settings;
}

}  // namespace tesselin::desktop

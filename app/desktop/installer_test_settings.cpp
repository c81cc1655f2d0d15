/*
 * Copies settings from the process environment into the options of an installer run when
 * TESSELIN_TEST_BUILD is defined, and does nothing otherwise.
 */
#include "desktop/installer_test_settings.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/environment.h"

namespace tesselin::desktop {

void apply_installer_test_settings([[maybe_unused]] toolchain::InstallerOptions& options,
                                   [[maybe_unused]] std::string_view script_variable) {
#ifdef TESSELIN_TEST_BUILD
  // Only a build for the tests runs another installer, and only one the test that started it
  // named.
  if (auto script = platform::env_var(script_variable); script && !script->empty()) {
    options.installer_for_testing = std::filesystem::path(*script);
  }
  // These are appended, so entries the options already hold stay in front.
  for (const auto& [name, value] : platform::environment_snapshot()) {
    if (name.starts_with("OSTREL_INSTALLER_TEST_") && !value.empty()) {
      options.test_environment.push_back(name + "=" + value);
    }
  }
  if (auto text = platform::env_var("TESSELIN_TEST_INSTALLER_IDLE_MS")) {
    long long milliseconds = 0;
    const auto [end, error] =
        std::from_chars(text->data(), text->data() + text->size(), milliseconds);
    // The whole text must be a positive number: "1500" sets 1500 ms, while "1500ms", "0", "-5" or
    // a number too large for the type leaves the limit as it was.
    if (error == std::errc() && end == text->data() + text->size() && milliseconds > 0) {
      options.limits.idle = std::chrono::milliseconds(milliseconds);
    }
  }
#endif
}

}  // namespace tesselin::desktop

#include "desktop/installer_test_settings.h"

#include <charconv>

#include "platform/environment.h"

namespace tesselin::desktop {

InstallerTestSettings installer_test_settings() {
  InstallerTestSettings settings;
#ifdef TESSELIN_TEST_BUILD
  for (const auto& [name, value] : platform::environment_snapshot()) {
    if (name.starts_with("OSTREL_INSTALLER_TEST_") && !value.empty()) {
      settings.environment.push_back(name + "=" + value);
    }
  }
  if (auto text = platform::env_var("TESSELIN_TEST_INSTALLER_IDLE_MS")) {
    long long milliseconds = 0;
    const auto [end, error] =
        std::from_chars(text->data(), text->data() + text->size(), milliseconds);
    if (error == std::errc() && end == text->data() + text->size() && milliseconds > 0) {
      settings.idle = std::chrono::milliseconds(milliseconds);
    }
  }
#endif
  return settings;
}

}  // namespace tesselin::desktop

/*
 * Copies the laid-out runtime into a temporary folder and builds configs that start a host from
 * that copy. The environment callback of each config shares the copy's mode string, so
 * set_test_mode reaches configs made earlier as well as later ones.
 */
#include "ostrel_host/testing/host_runtime_copy.h"

#include <chrono>
#include <string>

#include "platform/platform_names.h"

namespace tesselin::ostrel_host::for_testing {

namespace fs = std::filesystem;

fs::path laid_out_host_runtime() { return TESSELIN_HOST_RUNTIME_DIR; }

std::function<std::vector<std::string>()> test_mode_environment(
    std::shared_ptr<const std::string> modes) {
  // The string is read when the callback runs, not when it is made, and the shared pointer keeps
  // it alive for as long as the callback exists.
  return [modes = std::move(modes)] {
    std::vector<std::string> entries;
    if (!modes->empty()) entries.push_back("OSTREL_HOST_TEST_MODE=" + *modes);
    return entries;
  };
}

HostRuntimeCopy::HostRuntimeCopy() {
  for (const auto& entry : fs::directory_iterator(laid_out_host_runtime())) {
    // config() takes the executable from the laid-out folder, so this entry is not needed in the
    // copy.
    if (entry.path().filename() == "node") continue;
    fs::copy(entry.path(), folder_ / entry.path().filename(), fs::copy_options::recursive);
  }
}

// Assigns into the shared string and keeps the pointer, since callbacks already handed out hold
// that pointer.
void HostRuntimeCopy::set_test_mode(std::string_view modes) { *modes_ = std::string(modes); }

OstrelHostConfig HostRuntimeCopy::config(std::chrono::milliseconds request_deadline) const {
  const ostrel_home::HostRuntime runtime{folder_.path(),
                                         laid_out_host_runtime() / platform::kRuntimeNodeExecutable,
                                         folder_ / "host.mjs"};
  auto config = ostrel_host_config(
      [runtime] { return support::Result<ostrel_home::HostRuntime, std::string>(runtime); });
  config.default_request_deadline = request_deadline;
  config.test_environment = test_mode_environment(modes_);
  return config;
}

}  // namespace tesselin::ostrel_host::for_testing

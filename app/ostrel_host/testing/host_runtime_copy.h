// The runtime folder the build lays out, copied into a temporary folder for one test, with
// a config that starts it: tests may set its test mode without touching the shared one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_host/host_client.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host::for_testing {

// The laid-out runtime folder (the build's TESSELIN_HOST_RUNTIME_DIR).
std::filesystem::path laid_out_host_runtime();

// An OstrelHostConfig::test_environment that gives each host started the modes `modes`
// holds at that moment (none when it is empty).
std::function<std::vector<std::string>()> test_mode_environment(
    std::shared_ptr<const std::string> modes);

class HostRuntimeCopy {
 public:
  // Copies every script and the receipt; the Node executable is used where it lies.
  HostRuntimeCopy();

  // The test modes of every host started from now on, by a config of this copy made at
  // any time; empty for none.
  void set_test_mode(std::string_view modes);

  // Production settings, except that the runtime is this copy and requests wait at most
  // `request_deadline`.
  OstrelHostConfig config(
      std::chrono::milliseconds request_deadline = std::chrono::seconds(15)) const;

  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  platform::for_testing::TempFolder folder_{"ostrel-host-copy"};
  std::shared_ptr<std::string> modes_ = std::make_shared<std::string>();
};

}  // namespace tesselin::ostrel_host::for_testing

// The runtime folder the build lays out, copied into a temporary folder for one test, with
// a config that starts it: tests may set its test mode without touching the shared one.
#pragma once

#include <filesystem>
#include <string_view>

#include "ostrel_host/host_client.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host::for_testing {

// The laid-out runtime folder (the build's TESSELIN_HOST_RUNTIME_DIR).
std::filesystem::path laid_out_host_runtime();

class HostRuntimeCopy {
 public:
  // Copies every script and the receipt; the Node executable is used where it lies.
  HostRuntimeCopy();

  // Written to the "test-mode" file the host reads at its start; empty removes it.
  void set_test_mode(std::string_view modes);

  // Production settings, except that the runtime is this copy and requests wait at most
  // `request_deadline`.
  OstrelHostConfig config(
      std::chrono::milliseconds request_deadline = std::chrono::seconds(15)) const;

  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  platform::for_testing::TempFolder folder_{"ostrel-host-copy"};
};

}  // namespace tesselin::ostrel_host::for_testing

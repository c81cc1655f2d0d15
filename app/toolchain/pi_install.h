// Installing the pinned Pi for this user: one install at a time, run by the runtime's
// installer script and confirmed by resolving the toolchain it left.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"
#include "toolchain/installer_run.h"
#include "toolchain/pi_toolchain.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kPiAlreadyInstalling =
    "Pi is already being installed. Wait for it to finish.";

// The process-wide Pi install lock: held from the moment a claim is taken until it is
// destroyed, so every way out of an install (an exception included) lets it go. A claim
// is refused at once while another is held; installs never queue.
class PiInstallClaim {
 public:
  static std::optional<PiInstallClaim> take();

  PiInstallClaim(PiInstallClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
  PiInstallClaim(const PiInstallClaim&) = delete;
  PiInstallClaim& operator=(const PiInstallClaim&) = delete;
  PiInstallClaim& operator=(PiInstallClaim&&) = delete;
  ~PiInstallClaim();

 private:
  PiInstallClaim() = default;
  bool held_ = true;
};

struct PiInstallOptions {
  // A script run in place of the runtime's own, unchecked against the pin: only tests set
  // it, and only a build for the tests passes one on.
  std::optional<std::filesystem::path> installer_for_testing;
  // NAME=value entries the installer gets beyond the system root variables; only tests set
  // them, and only a build for the tests passes them on.
  std::vector<std::string> test_environment;
  InstallerLimits limits{};
};

// The 8 installer arguments of a Pi install, in their fixed order.
std::vector<std::string> pi_installer_arguments(const std::filesystem::path& runtime_root,
                                                const std::filesystem::path& app_data_root,
                                                const PiPin& pin);

// Checks the pin, the installer script and the lockfile against the pin before anything
// is made, prepares <app_data_root>/pi, runs the installer into the pin's install folder
// and then resolves the toolchain, which must now be the pinned one. The error is the
// sentence for the user. The caller holds a PiInstallClaim.
support::Result<void, std::string> install_pi_package(const std::filesystem::path& app_data_root,
                                                      const ostrel_home::HostRuntime& runtime,
                                                      const PiInstallOptions& options,
                                                      const InstallProgressSink& progress);

}  // namespace tesselin::toolchain

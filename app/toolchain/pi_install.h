// Installing the pinned Pi for this user: one install at a time, run by the runtime's
// installer script and confirmed by resolving the toolchain it left.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"
#include "toolchain/install_claim.h"
#include "toolchain/installer_run.h"
#include "toolchain/pi_toolchain.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kPiAlreadyInstalling =
    "Pi is already being installed. Wait for it to finish.";

// The process-wide Pi install lock: a claim is refused at once while another is held.
using PiInstallClaim = InstallClaim<struct PiInstallKind>;

using PiInstallOptions = InstallerOptions;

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

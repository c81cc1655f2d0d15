/*
 * Installs the Pi package that the runtime pins: reads the pin receipt, runs the installer with
 * arguments built from it, then looks the result up as a toolchain. The first step to fail ends
 * the install with its own error.
 */
#include "toolchain/pi_install.h"

#include <utility>

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

// The installer's lockfile field and its --lockfile argument both come from here, so they cannot
// name different files.
fs::path pi_lockfile(const fs::path& runtime_root) {
  return runtime_root / "pi" / "package-lock.json";
}

}  // namespace

// Flags and values alternate. The target folder follows from the pin, while --pi-root stays the
// same "pi" folder that install_pi_package passes as install_root.
std::vector<std::string> pi_installer_arguments(const fs::path& runtime_root,
                                                const fs::path& app_data_root, const PiPin& pin) {
  return {"--lockfile",    pi_lockfile(runtime_root).string(),
          "--lock-sha256", pin.lockfile_sha256,
          "--pi-root",     (app_data_root / "pi").string(),
          "--target",      pi_install_target_dir(app_data_root, pin).string()};
}

support::Result<void, std::string> install_pi_package(const fs::path& app_data_root,
                                                      const ostrel_home::HostRuntime& runtime,
                                                      const PiInstallOptions& options,
                                                      const InstallProgressSink& progress) {
  auto pin = read_runtime_pin_receipt(runtime.root);
  if (!pin) return std::unexpected(std::move(pin).error());

  if (auto ran = run_pinned_installer(
          runtime,
          {.lockfile = pi_lockfile(runtime.root),
           .lockfile_sha256 = pin->lockfile_sha256,
           .required_sources = {},
           .install_root = app_data_root / "pi",
           .arguments = pi_installer_arguments(runtime.root, app_data_root, *pin),
           .product = InstalledProduct::pi},
          options, progress);
      !ran) {
    return ran;
  }

  // The script's word is not enough: the install must resolve as the pinned one.
  auto toolchain = resolve_pi_toolchain(app_data_root, runtime);
  if (!toolchain) return std::unexpected(std::move(toolchain).error());
  return {};
}

}  // namespace tesselin::toolchain

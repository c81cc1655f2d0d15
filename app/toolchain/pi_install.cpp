#include "toolchain/pi_install.h"

#include <atomic>
#include <utility>

#include "platform/files.h"
#include "support/digest.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> pi_install_busy{false};

std::unexpected<std::string> runtime_missing() {
  return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
}

fs::path pi_lockfile(const fs::path& runtime_root) {
  return runtime_root / "pi" / "package-lock.json";
}

}  // namespace

std::optional<PiInstallClaim> PiInstallClaim::take() {
  bool expected = false;
  if (!pi_install_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  return PiInstallClaim();
}

PiInstallClaim::~PiInstallClaim() {
  if (held_) pi_install_busy.store(false);
}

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

  fs::path script;
  if (options.installer_for_testing) {
    if (!platform::is_plain_file(*options.installer_for_testing)) return runtime_missing();
    script = *options.installer_for_testing;
  } else {
    auto verified = verify_pi_installer_script(runtime.root);
    if (!verified) return std::unexpected(std::move(verified).error());
    script = std::move(*verified);
  }

  // Before anything is made: a lockfile that is not the pinned one would install a Pi
  // this build was not made with.
  const fs::path lockfile = pi_lockfile(runtime.root);
  if (!platform::is_plain_file(lockfile)) return runtime_missing();
  const auto lock_digest = support::sha256_file_hex(lockfile);
  if (!lock_digest || *lock_digest != pin->lockfile_sha256) return runtime_missing();

  const fs::path root = app_data_root / "pi";
  if (auto made = ensure_install_root_folder(root); !made) return made;

  const InstallerRun run{.node = runtime.node,
                         .script = script,
                         .arguments = pi_installer_arguments(runtime.root, app_data_root, *pin),
                         .install_root = root,
                         .product = InstalledProduct::pi,
                         .limits = options.limits,
                         .environment = options.test_environment};
  if (auto ran = run_installer(run, progress); !ran) return ran;

  // The script's word is not enough: the install must resolve as the pinned one.
  auto toolchain = resolve_pi_toolchain(app_data_root, runtime);
  if (!toolchain) return std::unexpected(std::move(toolchain).error());
  return {};
}

}  // namespace tesselin::toolchain

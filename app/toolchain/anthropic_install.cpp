#include "toolchain/anthropic_install.h"

#include <atomic>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "support/digest.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<bool> anthropic_install_busy{false};

std::unexpected<std::string> runtime_missing() {
  return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
}

fs::path anthropic_sources(const fs::path& runtime_root) { return runtime_root / "anthropic"; }

}  // namespace

std::optional<AnthropicInstallClaim> AnthropicInstallClaim::take() {
  bool expected = false;
  if (!anthropic_install_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  return AnthropicInstallClaim();
}

AnthropicInstallClaim::~AnthropicInstallClaim() {
  if (held_) anthropic_install_busy.store(false);
}

std::vector<std::string> anthropic_installer_arguments(const fs::path& runtime_root,
                                                       const fs::path& app_data_root,
                                                       const AnthropicProviderPin& pin) {
  const fs::path sources = anthropic_sources(runtime_root);
  return {"--kind",          "anthropic",
          "--source",        (sources / "provider").string(),
          "--source-sha256", pin.source_sha256,
          "--claude-code",   pin.claude_code,
          "--lockfile",      (sources / "package-lock.json").string(),
          "--lock-sha256",   pin.lockfile_sha256,
          "--pi-root",       (app_data_root / "anthropic").string(),
          "--target",        anthropic_provider_install_dir(app_data_root, pin).string()};
}

support::Result<void, std::string> install_anthropic_provider_package(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime,
    const AnthropicInstallOptions& options, const InstallProgressSink& progress) {
  auto pin = read_anthropic_provider_pin(runtime.root);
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

  // Before anything is made: another lockfile would install packages this build was not
  // made with, and a provider without its entry could never load.
  const fs::path lockfile = anthropic_sources(runtime.root) / "package-lock.json";
  if (!platform::is_plain_file(lockfile)) return runtime_missing();
  const auto lock_digest = support::sha256_file_hex(lockfile);
  if (!lock_digest || *lock_digest != pin->lockfile_sha256) return runtime_missing();
  if (!platform::is_plain_file(anthropic_sources(runtime.root) / "provider" / "src" / "index.ts")) {
    return runtime_missing();
  }

  const fs::path root = app_data_root / "anthropic";
  if (auto made = ensure_install_root_folder(root); !made) return made;

  InstallerRun run{.node = runtime.node,
                   .script = script,
                   .arguments = anthropic_installer_arguments(runtime.root, app_data_root, *pin),
                   .install_root = root,
                   .product = InstalledProduct::claude_code,
                   .limits = options.limits};
  run.environment = options.test_environment;
  if (auto ran = run_installer(run, progress); !ran) return ran;

  // The script's word is not enough: the install must resolve as the pinned one.
  auto provider = resolve_anthropic_provider(app_data_root, runtime);
  if (!provider) return std::unexpected(std::move(provider).error());
  return {};
}

support::Result<bool, std::string> update_anthropic_provider_package(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime,
    std::chrono::milliseconds wait, const AnthropicInstallOptions& options,
    const InstallProgressSink& progress) {
  using Kind = AnthropicProviderStatus::Kind;
  const Clock::time_point started = Clock::now();
  for (;;) {
    auto status = inspect_anthropic_provider(app_data_root, runtime);
    if (!status) return std::unexpected(std::move(status).error());
    if (status->kind != Kind::outdated) return false;
    if (auto claim = AnthropicInstallClaim::take()) {
      // The run that held the flag may have brought the install up to date.
      auto again = inspect_anthropic_provider(app_data_root, runtime);
      if (!again) return std::unexpected(std::move(again).error());
      if (again->kind != Kind::outdated) return false;
      if (auto installed =
              install_anthropic_provider_package(app_data_root, runtime, options, progress);
          !installed) {
        return std::unexpected(std::move(installed).error());
      }
      return true;
    }
    if (Clock::now() - started >= wait) {
      return std::unexpected(std::string(kClaudeModelsStillUpdating));
    }
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace tesselin::toolchain

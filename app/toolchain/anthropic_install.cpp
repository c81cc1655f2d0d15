/*
 * Builds the installer's argument list, runs the installer for the pinned provider and accepts the
 * outcome once the provider resolves from disk. An install reads the pin first, and the digests to
 * check, the arguments and the target folder follow from that one reading. An update loops: it
 * inspects, tries for the process-wide claim, inspects again under it and then installs while
 * still holding it. Failures travel up unchanged as sentences.
 */
#include "toolchain/anthropic_install.h"

#include <thread>
#include <utility>

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path anthropic_sources(const fs::path& runtime_root) { return runtime_root / "anthropic"; }

}  // namespace

std::vector<std::string> anthropic_installer_arguments(const fs::path& runtime_root,
                                                       const fs::path& app_data_root,
                                                       const AnthropicProviderPin& pin) {
  const fs::path sources = anthropic_sources(runtime_root);
  // Eight flags, each followed by its value. The target comes from the same pin as the two
  // digests, so the folder name matches the receipt that resolving later expects in it.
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

  const fs::path sources = anthropic_sources(runtime.root);
  // A provider without its entry could never load.
  if (auto ran = run_pinned_installer(
          runtime,
          {.lockfile = sources / "package-lock.json",
           .lockfile_sha256 = pin->lockfile_sha256,
           .required_sources = {sources / "provider" / "src" / "index.ts"},
           .install_root = app_data_root / "anthropic",
           .arguments = anthropic_installer_arguments(runtime.root, app_data_root, *pin),
           .product = InstalledProduct::claude_code},
          options, progress);
      !ran) {
    return ran;
  }

  // The script's word is not enough: the install must resolve as the pinned one.
  auto provider = resolve_anthropic_provider(app_data_root, runtime);
  // A script that ends well but leaves a receipt of another pin fails here with
  // kClaudeModelsNotInstalled.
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
    // Looked at without the claim: resolving may need to take it for a moment to restore an
    // interrupted install.
    auto status = inspect_anthropic_provider(app_data_root, runtime);
    if (!status) return std::unexpected(std::move(status).error());
    if (status->kind != Kind::outdated) return false;
    // The claim lives as long as this if statement, so it covers the second look and the whole
    // installer run, and each return lets it go.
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
    // Tested after a failed claim, so a wait of zero still gets one try. With a poll of 250 ms and
    // a wait of 1 s, the looks fall at about 0, 250, 500, 750 and 1000 ms, and the last one gives
    // up.
    if (Clock::now() - started >= wait) {
      return std::unexpected(std::string(kClaudeModelsStillUpdating));
    }
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace tesselin::toolchain

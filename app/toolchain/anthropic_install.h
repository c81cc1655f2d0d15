// Installing and updating the pinned Claude models provider: one installer run at a time,
// the runtime's installer in its Claude models form, confirmed by resolving the provider.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"
#include "toolchain/anthropic_provider.h"
#include "toolchain/install_claim.h"
#include "toolchain/installer_run.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kClaudeCodeAlreadyInstalling =
    "Claude Code is already being installed. Wait for it to finish.";
inline constexpr std::string_view kClaudeModelsStillUpdating =
    "Claude models are still being updated for this version of Tesselin. Try again in a moment.";

// The process-wide Claude models install flag, separate from Pi's: a claim is refused at once
// while another is held.
using AnthropicInstallClaim = InstallClaim<struct AnthropicInstallKind>;

struct AnthropicInstallOptions : InstallerOptions {
  // Between two looks at a busy flag while an update waits for another run.
  std::chrono::milliseconds poll{250};
};

// The 16 installer arguments of a Claude models install, in their fixed order.
std::vector<std::string> anthropic_installer_arguments(const std::filesystem::path& runtime_root,
                                                       const std::filesystem::path& app_data_root,
                                                       const AnthropicProviderPin& pin);

// Checks the pin, the installer script, the lockfile against its pin and the provider's
// entry before anything is made, prepares <app_data_root>/anthropic, runs the installer into
// the pinned install folder and then resolves the provider, which must now be the pinned
// one. The caller holds an AnthropicInstallClaim. The error is the sentence for the user.
support::Result<void, std::string> install_anthropic_provider_package(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime,
    const AnthropicInstallOptions& options, const InstallProgressSink& progress);

// Replaces an outdated install by the pinned one. Answers whether an installer ran: not when
// the pinned install is sound or nothing is installed (only the install command makes a
// first install). While another run holds the flag it looks again every `poll`, up to
// `wait`, and then gives up with kClaudeModelsStillUpdating; a run that made the install
// sound in the meantime ends the wait with false. Subsystems that need Claude models before
// a turn call this as they are (ensure_anthropic_provider_current is the same function).
support::Result<bool, std::string> update_anthropic_provider_package(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime,
    std::chrono::milliseconds wait, const AnthropicInstallOptions& options,
    const InstallProgressSink& progress);

inline support::Result<bool, std::string> ensure_anthropic_provider_current(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime,
    std::chrono::milliseconds wait, const AnthropicInstallOptions& options,
    const InstallProgressSink& progress) {
  return update_anthropic_provider_package(app_data_root, runtime, wait, options, progress);
}

}  // namespace tesselin::toolchain

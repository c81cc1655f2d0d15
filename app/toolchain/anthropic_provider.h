// The Claude models provider as far as the runtime binding needs it: is the pinned one installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"

namespace tesselin::toolchain {

// Both canonical.
struct AnthropicProvider {
  std::filesystem::path entry;
  std::filesystem::path folder;
};

struct AnthropicProviderStatus {
  enum class Kind { installed, outdated, not_installed };
  Kind kind = Kind::not_installed;
  std::optional<AnthropicProvider> provider;  // only when installed

  static AnthropicProviderStatus not_installed() { return {}; }
};

// Installed only when the runtime's receipt pins a provider and that pin's install folder,
// <app_data_root>/anthropic/anthropic-<source 12>-<lockfile 12>, holds a matching install
// receipt and the entry provider/src/index.ts as a plain file; otherwise not installed.
// Older installs are not told apart yet, so "outdated" is never answered. An unreadable
// pin receipt is the missing-runtime sentence.
support::Result<AnthropicProviderStatus, std::string> inspect_anthropic_provider(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime);

}  // namespace tesselin::toolchain

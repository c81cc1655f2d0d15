// The Claude models provider: its pin in the runtime's receipt, the install folder that pin
// names, and whether that install is present and sound, outdated or absent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kClaudeModelsNotInstalled =
    "Claude models are not installed for Tesselin yet. Install them from the setup screen.";

// The provider's entry inside an install folder, "/"-separated as the receipt names it.
inline constexpr std::string_view kAnthropicEntry = "provider/src/index.ts";

// The "anthropic" members of the pin receipt, verbatim.
struct AnthropicProviderPin {
  std::string source_sha256;    // 64 lowercase hex digits
  std::string lockfile_sha256;  // 64 lowercase hex digits
  std::string claude_code;      // not empty; handed to the installer as it is
};

// Both canonical; the folder is the entry's third ancestor.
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

// The string at "/anthropic/<key>" of a parsed receipt, or nothing.
std::optional<std::string> read_anthropic_pin_field(const nlohmann::json& receipt,
                                                    std::string_view key);

// The pin, read afresh from <runtime_root>/pin-receipt.json; any fault of the receipt or of
// a field's form is the missing-runtime sentence.
support::Result<AnthropicProviderPin, std::string> read_anthropic_provider_pin(
    const std::filesystem::path& runtime_root);

// <app_data_root>/anthropic/anthropic-<first 12 of the source digest>-<first 12 of the
// lockfile digest>. Touches no file.
std::filesystem::path anthropic_provider_install_dir(const std::filesystem::path& app_data_root,
                                                     const AnthropicProviderPin& pin);

// The pinned install, checked against its receipt, with its entry a plain file confined to
// the install folder. The error is the missing-runtime sentence (a bad pin) or
// kClaudeModelsNotInstalled (anything wrong with the install).
support::Result<AnthropicProvider, std::string> resolve_anthropic_provider(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime);

// Installed when the pinned install resolves; outdated when it does not but a folder of the
// install root still holds a Claude models install (of an earlier pin, or a damaged one
// whose receipt is intact); otherwise not installed. Only a bad pin is an error.
support::Result<AnthropicProviderStatus, std::string> inspect_anthropic_provider(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime);

}  // namespace tesselin::toolchain

// Reading the OpenRouter key the user keeps in the application, for the companion features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::toolchain {

inline constexpr std::string_view kOpenRouterKeyFileName = "openrouter-key.secret";
// Far above any key; a larger file is not a key file this program wrote.
inline constexpr std::uint64_t kOpenRouterKeyFileMaxBytes = 65'536;

// The key file in the application data folder: nothing when it is missing or holds only
// white space, else the key trimmed of white space at both ends, or the failure text.
// Reads only; a key kept as plain UTF-8 text is read as it is, and the protected form of
// the key store is recognised once the store writes one.
support::Result<std::optional<std::string>, std::string> read_openrouter_key_file(
    const std::filesystem::path& key_file);

// The kept key of this user: resolves (and makes) the application data folder first.
support::Result<std::optional<std::string>, std::string> read_kept_openrouter_key(
    platform::WindowShell& shell);

}  // namespace tesselin::toolchain

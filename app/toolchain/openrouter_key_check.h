// The check of an OpenRouter key, as pasted and with OpenRouter itself, and the five key
// commands built on the key store.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "toolchain/openrouter_key.h"

namespace tesselin::support {
class Clock;
}

namespace tesselin::toolchain {

inline constexpr std::string_view kOpenRouterKeyEndpoint = "https://openrouter.ai/api/v1/key";
inline constexpr std::string_view kOpenRouterKeysPage = "openrouter.ai/keys";
inline constexpr std::size_t kOpenRouterKeyMaxBytes = 512;

// Where and how the key is checked. Everything but the endpoint is for tests only.
struct OpenRouterCheckTarget {
  std::string endpoint{kOpenRouterKeyEndpoint};
  std::chrono::milliseconds time_limit{15'000};
  std::optional<std::filesystem::path> ca_file_for_testing;
  std::optional<std::string> connect_to_for_testing;
};

// The pasted text trimmed of white space, or "Paste your OpenRouter key." (nothing left)
// or "That does not look like an OpenRouter key. Paste it again, without spaces." (over
// 512 bytes, or white space or a control character inside).
support::Result<std::string, std::string> check_openrouter_key_text(std::string_view pasted);

// One GET of the key endpoint with the key as its bearer token: 2xx worked, 401 and 403
// refused, anything else (another status, a redirect, no answer in time, a key that cannot
// be sent in a header) unreachable. Never fails.
OpenRouterKeyCheckOutcome check_openrouter_key_with_provider(const OpenRouterCheckTarget& target,
                                                             std::string_view key);

// What the key commands work with.
struct OpenRouterKeyCommandContext {
  OpenRouterKeyPaths paths;
  platform::SecretKeyring& keyring;
  OpenRouterCheckTarget target;
  const support::Clock& clock;
};

support::Result<OpenRouterKeyStatus, std::string> openrouter_key_status(
    const OpenRouterKeyCommandContext& context);
support::Result<OpenRouterKeyStatus, std::string> decline_openrouter_key(
    const OpenRouterKeyCommandContext& context);
support::Result<OpenRouterKeyStatus, std::string> remove_openrouter_key(
    const OpenRouterKeyCommandContext& context);
// Records the check's outcome whatever it is; fails only when no key is kept
// ("No OpenRouter key is kept.") or the store fails.
support::Result<OpenRouterKeyStatus, std::string> test_openrouter_key(
    const OpenRouterKeyCommandContext& context);
// Keeps the key only once OpenRouter accepted it. A keyring that cannot protect it refuses
// the save before the key is sent anywhere.
support::Result<OpenRouterKeyStatus, std::string> save_openrouter_key(
    const OpenRouterKeyCommandContext& context, std::string_view pasted);

// The check's time as the state records it: milliseconds since 1970, 0 before then.
std::uint64_t check_time_ms(const support::Clock& clock);

}  // namespace tesselin::toolchain

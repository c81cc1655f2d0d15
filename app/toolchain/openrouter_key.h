// The OpenRouter key the user keeps in the application, for the companion features: the
// protected key file, the state of its last check and the status every key command answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::platform {
class SecretKeyring;
}

namespace tesselin::toolchain {

inline constexpr std::string_view kOpenRouterKeyFileName = "openrouter-key.secret";
inline constexpr std::string_view kOpenRouterKeyStagingName = "openrouter-key.secret.tmp";
inline constexpr std::string_view kOpenRouterKeyStateFileName = "openrouter-key.v1.json";
inline constexpr std::string_view kOpenRouterKeyStateStagingName = "openrouter-key.v1.json.tmp";
// Far above any key; a larger file is not a key file this program wrote.
inline constexpr std::uint64_t kOpenRouterKeyFileMaxBytes = 65'536;
inline constexpr std::uint64_t kOpenRouterKeyStateMaxBytes = 65'536;
// The keyring item that holds the key which seals the key file.
inline constexpr std::string_view kOpenRouterWrapKeyName = "openrouter-key-wrap";

// The schema of the program's keyring items: the application identifier and ".Secret".
std::string keyring_schema_name(std::string_view app_identifier);

struct OpenRouterKeyPaths {
  std::filesystem::path key_file;
  std::string app_identifier;
  std::filesystem::path state_file;
};

// The two files in the application data folder, which is made (0700) when missing.
// Fails with "Could not create app data directory: {}".
support::Result<OpenRouterKeyPaths, std::string> resolve_openrouter_key_paths(
    const std::filesystem::path& app_data_folder, std::string_view app_identifier);

enum class OpenRouterKeyCheckOutcome { worked, refused, unreachable };
std::string_view outcome_name(OpenRouterKeyCheckOutcome outcome);

struct LastCheck {
  std::uint64_t at_ms = 0;
  OpenRouterKeyCheckOutcome outcome = OpenRouterKeyCheckOutcome::unreachable;
  friend bool operator==(const LastCheck&, const LastCheck&) = default;
};

struct KeyState {
  std::optional<LastCheck> last_check;
  bool declined = false;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

struct OpenRouterKeyStatus {
  bool configured = false;
  std::optional<LastCheck> last_check;
  bool declined = false;
  friend bool operator==(const OpenRouterKeyStatus&, const OpenRouterKeyStatus&) = default;
};

// {"configured":..,"lastCheck":{"atMs":..,"outcome":".."}|null,"declined":..}
nlohmann::ordered_json status_to_json(const OpenRouterKeyStatus& status);

// The way the key commands reach a kept key.
class OpenRouterKeyKeeper {
 public:
  virtual ~OpenRouterKeyKeeper() = default;
  virtual support::Result<bool, std::string> is_present() = 0;
  virtual support::Result<std::optional<std::string>, std::string> read() = 0;
  virtual support::Result<void, std::string> write(std::string_view key) = 0;
  virtual support::Result<void, std::string> remove() = 0;
};

// The key in the key file, sealed (AES-256-GCM) under a key the user's keyring holds, so
// the file alone never gives the key away.
class OpenRouterKeyFileKeeper final : public OpenRouterKeyKeeper {
 public:
  OpenRouterKeyFileKeeper(std::filesystem::path key_file, platform::SecretKeyring& keyring)
      : key_file_(std::move(key_file)), keyring_(keyring) {}
  support::Result<bool, std::string> is_present() override;
  support::Result<std::optional<std::string>, std::string> read() override;
  support::Result<void, std::string> write(std::string_view key) override;
  support::Result<void, std::string> remove() override;

 private:
  std::filesystem::path key_file_;
  platform::SecretKeyring& keyring_;
};

// Where no keyring can protect the key: nothing is kept, and a save is refused with
// "Keeping the OpenRouter key is not available on this system ({identifier})." rather
// than the key being written in the clear.
class UnavailableOpenRouterKeyKeeper final : public OpenRouterKeyKeeper {
 public:
  explicit UnavailableOpenRouterKeyKeeper(std::string app_identifier)
      : app_identifier_(std::move(app_identifier)) {}
  support::Result<bool, std::string> is_present() override { return false; }
  support::Result<std::optional<std::string>, std::string> read() override {
    return std::optional<std::string>();
  }
  support::Result<void, std::string> write(std::string_view key) override;
  support::Result<void, std::string> remove() override { return {}; }

 private:
  std::string app_identifier_;
};

// What the user is told when the keyring cannot be used: that none runs (and which Debian
// package gives one) or that it is locked. The service's own words, which name D-Bus
// identifiers, never reach the page.
std::string keyring_failure_sentence(const support::Error& failure);

// Nothing when the key file is missing or holds only white space; else the key, trimmed.
// A sealed file needs the keyring (a locked or missing one is a failure, never "no key");
// a file of plain UTF-8 text, which older versions may have left, is read as the key and
// stays as it is until the next save seals it. Failures: "The key file could not be read
// ({})." with the reason, never with any of the file's bytes.
support::Result<std::optional<std::string>, std::string> read_openrouter_key_file(
    const std::filesystem::path& key_file, platform::SecretKeyring& keyring);
support::Result<bool, std::string> openrouter_key_file_present(
    const std::filesystem::path& key_file, platform::SecretKeyring& keyring);
// Seals the key and replaces the key file through "openrouter-key.secret.tmp" (0600); on
// any failure the previous file is left as it was: "The key could not be kept ({})."
support::Result<void, std::string> write_openrouter_key_file(const std::filesystem::path& key_file,
                                                             platform::SecretKeyring& keyring,
                                                             std::string_view key);
// A missing file counts as removed: "The key file could not be removed ({})."
support::Result<void, std::string> remove_openrouter_key_file(
    const std::filesystem::path& key_file);

// The default state for a missing, unreadable or malformed file; never fails.
KeyState read_openrouter_key_state(const std::filesystem::path& state_file);
// Two-space pretty JSON, "lastCheck" left out when there is none, no final newline.
std::string key_state_text(const KeyState& state);
// "Could not record the key's state: {}"
support::Result<void, std::string> write_openrouter_key_state(
    const std::filesystem::path& state_file, const KeyState& state);

// The presence the keeper answers and the state, the last check shown only while a key is
// kept and the declined flag only while none is.
support::Result<OpenRouterKeyStatus, std::string> openrouter_key_status_of(
    OpenRouterKeyKeeper& keeper, const std::filesystem::path& state_file);

// Removes the key through the secondary keeper (failures ignored) and the key file, resets
// the state and answers the status after it.
support::Result<OpenRouterKeyStatus, std::string> remove_kept_openrouter_key(
    const OpenRouterKeyPaths& paths, OpenRouterKeyKeeper& secondary,
    platform::SecretKeyring& keyring);

// The kept key for the companion's turns and learning passes; it looks neither at the
// state nor at the key's form.
support::Result<std::optional<std::string>, std::string> read_kept_openrouter_key(
    const std::filesystem::path& app_data_folder, std::string_view app_identifier,
    platform::SecretKeyring& keyring);

// Held by the key commands around each read-change-write of the two files, so two commands
// that overlap cannot leave one key with another's last check.
std::mutex& openrouter_key_store_mutex();

}  // namespace tesselin::toolchain

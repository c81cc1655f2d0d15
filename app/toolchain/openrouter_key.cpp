/*
 * Keeps one secret in a file that is sealed under a second key held by the system keyring, and
 * keeps a small JSON state beside it. Saving fetches or creates the keyring's key, seals the
 * secret and replaces the file; reading goes the other way and also accepts a plain text file. The
 * status joins the two files: whether a key can be read, and what the state says about it. The
 * functions here do not lock openrouter_key_store_mutex themselves, so a caller that reads,
 * changes and writes must hold it throughout.
 */
#include "toolchain/openrouter_key.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/secret_service.h"
#include "support/base64.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/sealed_box.h"
#include "support/unicode.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

// The start of a sealed key file. Its first byte can never begin UTF-8 text, so a sealed
// file is never taken for a key kept in plain text; it is also bound into the seal.
constexpr std::string_view kSealedKeyMagic = "\x89TKEY1\r\n";
constexpr std::string_view kWrapKeyLabel = "Tesselin: protects the kept OpenRouter key";

std::string read_failure(std::string_view reason) {
  return "The key file could not be read (" + std::string(reason) + ").";
}

std::string keep_failure(std::string_view reason) {
  return "The key could not be kept (" + std::string(reason) + ").";
}

// The key that seals the key file, from the keyring; nothing when the keyring holds none
// (or one that is not a key this program made).
support::Result<std::optional<std::string>> lookup_wrap_key(platform::SecretKeyring& keyring) {
  auto stored = keyring.lookup(kOpenRouterWrapKeyName);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::optional<std::string>();
  // The keyring item is base64 text, as write_openrouter_key_file stores it, and the encoded copy
  // is wiped once it is decoded.
  auto key = support::base64_decode_strict(**stored);
  support::wipe_secret(**stored);
  // An item that does not decode or has the wrong length counts as none: a read of a sealed file
  // then fails, while a save replaces the item with a fresh key.
  if (!key || key->size() != support::kSealKeyBytes) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*key));
}

support::Result<std::optional<std::string>, std::string> key_of_text(std::string text) {
  const std::string_view trimmed = support::trim_white_space(text);
  std::optional<std::string> key;
  // The trimmed view points into the text, so the key has to be copied out before the text is
  // wiped.
  if (!trimmed.empty()) key = std::string(trimmed);
  support::wipe_secret(text);
  return key;
}

std::optional<OpenRouterKeyCheckOutcome> outcome_of_name(std::string_view name) {
  // The names are matched through outcome_name, so the two directions cannot drift apart, but a
  // new outcome must be added to this list or its name will be refused when the state is read
  // back.
  for (auto outcome : {OpenRouterKeyCheckOutcome::worked, OpenRouterKeyCheckOutcome::refused,
                       OpenRouterKeyCheckOutcome::unreachable}) {
    if (outcome_name(outcome) == name) return outcome;
  }
  return std::nullopt;
}

support::Result<LastCheck> read_last_check(const nlohmann::json& value) {
  LastCheck check;
  std::string outcome;
  if (auto read = support::read_record(value, support::UnknownKeys::ignore,
                                       support::required("atMs", check.at_ms),
                                       support::required("outcome", outcome));
      !read) {
    return std::unexpected(std::move(read).error());
  }
  const auto known = outcome_of_name(outcome);
  // An unknown outcome fails the whole parse, so read_openrouter_key_state falls back to the
  // default state and the declined flag is dropped with the check.
  if (!known) return support::fail("json_bad_value", "outcome");
  check.outcome = *known;
  return check;
}

support::Result<KeyState> parse_key_state(std::string_view text) {
  auto value = support::parse_json_strict(text);
  if (!value) return std::unexpected(std::move(value).error());
  // A null "declined" is a value of the wrong type, not a missing one.
  if (value->is_object() && value->contains("declined") && (*value)["declined"].is_null()) {
    return support::fail("json_wrong_type", "declined");
  }
  KeyState state;
  std::optional<bool> declined;
  // Unknown fields are passed over here and are not held in KeyState, so the next write of the
  // state drops them.
  if (auto read =
          support::read_record(*value, support::UnknownKeys::ignore,
                               support::optional("lastCheck", state.last_check, read_last_check),
                               support::optional("declined", declined));
      !read) {
    return std::unexpected(std::move(read).error());
  }
  state.declined = declined.value_or(false);
  return state;
}

}  // namespace

std::string keyring_schema_name(std::string_view app_identifier) {
  return std::string(app_identifier) + ".Secret";
}

support::Result<OpenRouterKeyPaths, std::string> resolve_openrouter_key_paths(
    const fs::path& app_data_folder, std::string_view app_identifier) {
  // The folder is made even when the caller only wants to read, so a first read finds a folder
  // without a key file and not an error.
  if (auto made = platform::ensure_folder_tree(app_data_folder); !made) {
    return std::unexpected("Could not create app data directory: " + made.error().context);
  }
  return OpenRouterKeyPaths{
      .key_file = app_data_folder / kOpenRouterKeyFileName,
      .app_identifier = std::string(app_identifier),
      .state_file = app_data_folder / kOpenRouterKeyStateFileName,
  };
}

// The last outcome shares the final return, which also gives a value outside the three a name. A
// new enumerator needs its own case, or it would be shown and stored as "unreachable".
std::string_view outcome_name(OpenRouterKeyCheckOutcome outcome) {
  switch (outcome) {
    case OpenRouterKeyCheckOutcome::worked:
      return "worked";
    case OpenRouterKeyCheckOutcome::refused:
      return "refused";
    case OpenRouterKeyCheckOutcome::unreachable:
      break;
  }
  return "unreachable";
}

nlohmann::ordered_json status_to_json(const OpenRouterKeyStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["configured"] = status.configured;
  if (status.last_check) {
    nlohmann::ordered_json check = nlohmann::ordered_json::object();
    check["atMs"] = status.last_check->at_ms;
    check["outcome"] = std::string(outcome_name(status.last_check->outcome));
    json["lastCheck"] = std::move(check);
  } else {
    // The page gets an explicit null here, whereas key_state_text leaves the field out of the
    // file.
    json["lastCheck"] = nullptr;
  }
  json["declined"] = status.declined;
  return json;
}

support::Result<std::optional<std::string>, std::string> read_openrouter_key_file(
    const fs::path& key_file, platform::SecretKeyring& keyring) {
  auto bytes = platform::read_file_bounded(key_file, kOpenRouterKeyFileMaxBytes);
  if (!bytes) {
    // Only a missing file means that no key is kept; any other failure, such as a file over the
    // size limit, is reported so that it is not mistaken for an absent key.
    if (bytes.error().code == "file_missing") return std::optional<std::string>();
    return std::unexpected(read_failure(bytes.error().context));
  }
  // The first eight bytes decide the path. Without them the file is taken as plain text and the
  // keyring is not asked at all, so such a key can be read while the keyring is locked.
  if (!bytes->starts_with(kSealedKeyMagic)) {
    if (!support::is_valid_utf8(*bytes)) {
      support::wipe_secret(*bytes);
      return std::unexpected(read_failure("it is neither a protected key nor UTF-8 text"));
    }
    return key_of_text(std::move(*bytes));
  }
  auto wrap_key = lookup_wrap_key(keyring);
  if (!wrap_key) {
    return std::unexpected(keyring_failure_sentence(wrap_key.error()));
  }
  // A sealed file without its keyring key is a failure, not "no key": something is kept, but it
  // cannot be opened.
  if (!*wrap_key) {
    return std::unexpected(read_failure("the system keyring no longer holds what protects it"));
  }
  // The box starts after the magic, and the magic is passed again as the data bound into the seal.
  // It must be the same value that write_openrouter_key_file gives seal_box, or the file will not
  // open.
  auto opened = support::open_box(
      **wrap_key, std::string_view(*bytes).substr(kSealedKeyMagic.size()), kSealedKeyMagic);
  support::wipe_secret(**wrap_key);
  if (!opened) {
    return std::unexpected(read_failure("it does not open with what the system keyring holds"));
  }
  if (!support::is_valid_utf8(*opened)) {
    support::wipe_secret(*opened);
    return std::unexpected(read_failure("it does not hold UTF-8 text"));
  }
  return key_of_text(std::move(*opened));
}

std::string keyring_failure_sentence(const support::Error& failure) {
  // Only the locked code has its own sentence; every other failure is told as a missing keyring,
  // and the error's own context is not passed on.
  if (failure.code == "keyring_locked") {
    return "Your keyring is locked, and Tesselin keeps the OpenRouter key only in an unlocked "
           "one. Unlock it (signing in to your desktop again does), then try again.";
  }
  return "No keyring is running on this computer, and Tesselin keeps the OpenRouter key only "
         "in one. On Debian the gnome-keyring package gives one: install it, sign out and back "
         "in, then try again.";
}

support::Result<bool, std::string> openrouter_key_file_present(const fs::path& key_file,
                                                               platform::SecretKeyring& keyring) {
  // Presence is found by reading the key in full, so a file of white space answers false and a
  // sealed file that cannot be opened answers a failure. The key itself is wiped before returning.
  auto key = read_openrouter_key_file(key_file, keyring);
  if (!key) return std::unexpected(std::move(key).error());
  const bool present = key->has_value();
  if (present) support::wipe_secret(**key);
  return present;
}

support::Result<void, std::string> write_openrouter_key_file(const fs::path& key_file,
                                                             platform::SecretKeyring& keyring,
                                                             std::string_view key) {
  auto wrap_key = lookup_wrap_key(keyring);
  if (!wrap_key) {
    return std::unexpected(keyring_failure_sentence(wrap_key.error()));
  }
  // A usable keyring key is used again, so the previous file can still be opened if the write
  // below fails. A new one is made only when there is none.
  if (!*wrap_key) {
    auto fresh = support::random_bytes(support::kSealKeyBytes);
    if (!fresh) return std::unexpected(keep_failure(fresh.error().context));
    std::string encoded = support::base64_encode(*fresh);
    // The new key goes into the keyring before anything is sealed with it; if storing fails, the
    // save stops here and no file is written that could never be opened.
    auto stored = keyring.store(kOpenRouterWrapKeyName, kWrapKeyLabel, encoded);
    support::wipe_secret(encoded);
    if (!stored) {
      support::wipe_secret(*fresh);
      return std::unexpected(keyring_failure_sentence(stored.error()));
    }
    *wrap_key = std::move(*fresh);
  }
  // The key is sealed as it was passed; white space around it is trimmed only when it is read
  // back.
  auto sealed = support::seal_box(**wrap_key, key, kSealedKeyMagic);
  support::wipe_secret(**wrap_key);
  if (!sealed) return std::unexpected(keep_failure(sealed.error().context));
  const std::string content = std::string(kSealedKeyMagic) + *sealed;
  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kOpenRouterKeyStagingName);
  if (auto written = platform::write_file_staged(key_file, content, options); !written) {
    return std::unexpected(keep_failure(written.error().context));
  }
  return {};
}

support::Result<void, std::string> remove_openrouter_key_file(const fs::path& key_file) {
  std::error_code error;
  // remove answers false both when there was nothing to remove and when it failed, so the error
  // code has to tell the two apart.
  if (!fs::remove(key_file, error) && error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected("The key file could not be removed (" + key_file.string() + ": " +
                           error.message() + ").");
  }
  return {};
}

KeyState read_openrouter_key_state(const fs::path& state_file) {
  auto text = platform::read_file_bounded(state_file, kOpenRouterKeyStateMaxBytes);
  // Losing the state costs only the last check and the declined flag, never the key, so a broken
  // file is treated as an empty one and the next write replaces it.
  if (!text) return KeyState{};
  auto state = parse_key_state(*text);
  if (!state) return KeyState{};
  return *state;
}

// For a check at 5 that worked, the fields are "lastCheck" with "atMs" 5 and "outcome" "worked",
// then "declined". parse_key_state reads the same names back, so the two must change together.
std::string key_state_text(const KeyState& state) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (state.last_check) {
    nlohmann::ordered_json check = nlohmann::ordered_json::object();
    check["atMs"] = state.last_check->at_ms;
    check["outcome"] = std::string(outcome_name(state.last_check->outcome));
    json["lastCheck"] = std::move(check);
  }
  json["declined"] = state.declined;
  return support::write_json_pretty(json);
}

support::Result<void, std::string> write_openrouter_key_state(const fs::path& state_file,
                                                              const KeyState& state) {
  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kOpenRouterKeyStateStagingName);
  // The whole state is replaced and nothing is merged with the old file, so a caller that changes
  // one field must first read the other.
  if (auto written = platform::write_file_staged(state_file, key_state_text(state), options);
      !written) {
    return std::unexpected("Could not record the key's state: " + written.error().context);
  }
  return {};
}

support::Result<bool, std::string> OpenRouterKeyFileKeeper::is_present() {
  return openrouter_key_file_present(key_file_, keyring_);
}

support::Result<std::optional<std::string>, std::string> OpenRouterKeyFileKeeper::read() {
  return read_openrouter_key_file(key_file_, keyring_);
}

support::Result<void, std::string> OpenRouterKeyFileKeeper::write(std::string_view key) {
  return write_openrouter_key_file(key_file_, keyring_, key);
}

support::Result<void, std::string> OpenRouterKeyFileKeeper::remove() {
  return remove_openrouter_key_file(key_file_);
}

support::Result<void, std::string> UnavailableOpenRouterKeyKeeper::write(std::string_view) {
  return std::unexpected("Keeping the OpenRouter key is not available on this system (" +
                         app_identifier_ + ").");
}

namespace {

// The state file may hold values that do not fit the key's presence. With a key kept, a stored
// declined flag of true shows as false; with none, a stored last check is hidden. The file itself
// is not changed.
OpenRouterKeyStatus derive_status(bool present, const KeyState& state) {
  return OpenRouterKeyStatus{
      .configured = present,
      .last_check = present ? state.last_check : std::nullopt,
      .declined = present ? false : state.declined,
  };
}

}  // namespace

support::Result<OpenRouterKeyStatus, std::string> openrouter_key_status_of(
    OpenRouterKeyKeeper& keeper, const fs::path& state_file) {
  auto present = keeper.is_present();
  if (!present) return std::unexpected(std::move(present).error());
  return derive_status(*present, read_openrouter_key_state(state_file));
}

support::Result<OpenRouterKeyStatus, std::string> remove_kept_openrouter_key(
    const OpenRouterKeyPaths& paths, OpenRouterKeyKeeper& secondary,
    platform::SecretKeyring& keyring) {
  // This step is best effort: a keeper that fails to answer or to remove does not stop the removal
  // of the key file below.
  if (auto present = secondary.is_present(); present && *present) (void)secondary.remove();
  // The key file goes before the state is reset, so if it cannot be removed, the state still
  // describes the key that remains.
  if (auto removed = remove_openrouter_key_file(paths.key_file); !removed) {
    return std::unexpected(std::move(removed).error());
  }
  if (auto written = write_openrouter_key_state(paths.state_file, KeyState{}); !written) {
    return std::unexpected(std::move(written).error());
  }
  // The answer is read from disk again and not assumed. A missing file is answered before the
  // keyring is asked, so a locked keyring does not spoil a removal that worked.
  auto present = openrouter_key_file_present(paths.key_file, keyring);
  if (!present) return std::unexpected(std::move(present).error());
  return derive_status(*present, read_openrouter_key_state(paths.state_file));
}

support::Result<std::optional<std::string>, std::string> read_kept_openrouter_key(
    const fs::path& app_data_folder, std::string_view app_identifier,
    platform::SecretKeyring& keyring) {
  auto paths = resolve_openrouter_key_paths(app_data_folder, app_identifier);
  if (!paths) return std::unexpected(std::move(paths).error());
  return read_openrouter_key_file(paths->key_file, keyring);
}

std::mutex& openrouter_key_store_mutex() {
  // One mutex serves the whole process, made on the first call, which the language keeps free of
  // races. It is not recursive, so a thread that holds it must not lock it again.
  static std::mutex mutex;
  return mutex;
}

}  // namespace tesselin::toolchain

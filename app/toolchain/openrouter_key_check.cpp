/*
 * Vets a pasted OpenRouter key, asks the provider about it in one HTTPS request, and carries out
 * the commands that report, decline, remove, test and save it. A save passes the text check, the
 * keyring check and the provider check before anything is written, so a failure in one of them
 * leaves the kept key and its state alone. Commands that change the store hold the store mutex
 * around their file work, but the network request of a test or save runs before the lock is taken,
 * so a slow answer does not block the others.
 */
#include "toolchain/openrouter_key_check.h"

#include <mutex>
#include <utility>

#include "platform/https_status.h"
#include "platform/secret_service.h"
#include "support/sealed_box.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::toolchain {
namespace {

constexpr std::string_view kPasteKey = "Paste your OpenRouter key.";
constexpr std::string_view kNotAKey =
    "That does not look like an OpenRouter key. Paste it again, without spaces.";

// The next scalar of valid UTF-8 at `at`, advancing past it; nothing for an ill-formed one.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // A stray continuation byte such as 0x80 matches none of the shorter forms and gets length 4;
  // the validity check below then turns it away.
  std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : 4;
  if (at + length > text.size() || !support::is_valid_utf8(text.substr(at, length))) {
    return std::nullopt;
  }
  // Keeps the payload bits of the lead byte, and each continuation byte adds six more. For é (C3
  // A9) the lead gives 0x03, and 0x03 << 6 | 0x29 is 0xE9.
  char32_t scalar = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    scalar = (scalar << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  at += length;
  return scalar;
}

// Tests scalars rather than bytes, because U+0080 to U+009F take two bytes in UTF-8 and their
// second byte also occurs inside ordinary letters.
bool is_control(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

// The state file may hold a last check and a decline at once; a kept key decides which of the two
// is shown.
OpenRouterKeyStatus status_from(bool present, const KeyState& state) {
  return OpenRouterKeyStatus{
      .configured = present,
      .last_check = present ? state.last_check : std::nullopt,
      .declined = present ? false : state.declined,
  };
}

// Takes no lock here, since decline and save call it while they already hold the store mutex.
support::Result<OpenRouterKeyStatus, std::string> current_status(
    const OpenRouterKeyCommandContext& context) {
  OpenRouterKeyFileKeeper keeper(context.paths.key_file, context.keyring);
  return openrouter_key_status_of(keeper, context.paths.state_file);
}

}  // namespace

support::Result<std::string, std::string> check_openrouter_key_text(std::string_view pasted) {
  const std::string_view key = support::trim_white_space(pasted);
  if (key.empty()) return std::unexpected(std::string(kPasteKey));
  // The limit counts bytes after trimming, so white space around a key of 512 bytes does not make
  // it too long.
  if (key.size() > kOpenRouterKeyMaxBytes) return std::unexpected(std::string(kNotAKey));
  // The loop has no step of its own: next_scalar moves the position, and when it fails without
  // moving, the function returns.
  for (std::size_t at = 0; at < key.size();) {
    const auto scalar = next_scalar(key, at);
    if (!scalar || support::is_white_space(*scalar) || is_control(*scalar)) {
      return std::unexpected(std::string(kNotAKey));
    }
  }
  return std::string(key);
}

OpenRouterKeyCheckOutcome check_openrouter_key_with_provider(const OpenRouterCheckTarget& target,
                                                             std::string_view key) {
  platform::HttpsStatusRequest request{
      .url = target.endpoint,
      .bearer_token = std::string(key),
      .time_limit = target.time_limit,
      .ca_file_for_testing = target.ca_file_for_testing,
      .connect_to_for_testing = target.connect_to_for_testing,
  };
  auto status = platform::https_get_status(request);
  // The request holds its own copy of the key, wiped here ahead of all the returns below. The
  // caller's copy stays the caller's to wipe.
  support::wipe_secret(request.bearer_token);
  if (!status) return OpenRouterKeyCheckOutcome::unreachable;
  if (*status >= 200 && *status <= 299) return OpenRouterKeyCheckOutcome::worked;
  if (*status == 401 || *status == 403) return OpenRouterKeyCheckOutcome::refused;
  // A 429 or 500 says nothing about the key itself, so it must not count as a refusal.
  return OpenRouterKeyCheckOutcome::unreachable;
}

std::uint64_t check_time_ms(const support::Clock& clock) {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  // Without the clamp, a count of -1 would turn into 18446744073709551615 when made unsigned.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

support::Result<OpenRouterKeyStatus, std::string> openrouter_key_status(
    const OpenRouterKeyCommandContext& context) {
  return current_status(context);
}

support::Result<OpenRouterKeyStatus, std::string> decline_openrouter_key(
    const OpenRouterKeyCommandContext& context) {
  // Held from the read to the write, so a save finishing in between cannot have its state
  // overwritten by an older copy.
  const std::lock_guard lock(openrouter_key_store_mutex());
  KeyState state = read_openrouter_key_state(context.paths.state_file);
  state.declined = true;
  if (auto written = write_openrouter_key_state(context.paths.state_file, state); !written) {
    return std::unexpected(std::move(written).error());
  }
  return current_status(context);
}

support::Result<OpenRouterKeyStatus, std::string> remove_openrouter_key(
    const OpenRouterKeyCommandContext& context) {
  const std::lock_guard lock(openrouter_key_store_mutex());
  UnavailableOpenRouterKeyKeeper secondary(context.paths.app_identifier);
  return remove_kept_openrouter_key(context.paths, secondary, context.keyring);
}

support::Result<OpenRouterKeyStatus, std::string> test_openrouter_key(
    const OpenRouterKeyCommandContext& context) {
  OpenRouterKeyFileKeeper keeper(context.paths.key_file, context.keyring);
  // This copy is what gets sent and is later compared with the kept key, so it must live until
  // after the second read.
  auto key = keeper.read();
  if (!key) return std::unexpected(std::move(key).error());
  if (!*key) return std::unexpected(std::string("No OpenRouter key is kept."));
  const OpenRouterKeyCheckOutcome outcome =
      check_openrouter_key_with_provider(context.target, **key);

  const std::lock_guard lock(openrouter_key_store_mutex());
  // A save or removal while the check was out owns the state now: an outcome of the key
  // that was replaced must not be shown as the new key's.
  auto now_kept = keeper.read();
  // False when the key was replaced, was removed or can no longer be read; the outcome is then
  // dropped and the status below comes from what the store holds now.
  const bool same_key = now_kept && *now_kept && **now_kept == **key;
  support::wipe_secret(**key);
  if (now_kept && *now_kept) support::wipe_secret(**now_kept);
  if (same_key) {
    KeyState state = read_openrouter_key_state(context.paths.state_file);
    state.last_check = LastCheck{.at_ms = check_time_ms(context.clock), .outcome = outcome};
    if (auto written = write_openrouter_key_state(context.paths.state_file, state); !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  auto present = keeper.is_present();
  if (!present) return std::unexpected(std::move(present).error());
  return status_from(*present, read_openrouter_key_state(context.paths.state_file));
}

support::Result<OpenRouterKeyStatus, std::string> save_openrouter_key(
    const OpenRouterKeyCommandContext& context, std::string_view pasted) {
  auto key = check_openrouter_key_text(pasted);
  if (!key) return std::unexpected(std::move(key).error());
  // Without a keyring to protect it the key could only be kept in the clear: refused, and
  // before it is sent anywhere.
  if (auto usable = context.keyring.check_usable(); !usable) {
    // From here on every return has to wipe the accepted text first.
    support::wipe_secret(*key);
    return std::unexpected(keyring_failure_sentence(usable.error()));
  }
  const OpenRouterKeyCheckOutcome outcome =
      check_openrouter_key_with_provider(context.target, *key);
  if (outcome == OpenRouterKeyCheckOutcome::refused) {
    support::wipe_secret(*key);
    return std::unexpected("OpenRouter did not accept this key. Check it on " +
                           std::string(kOpenRouterKeysPage) + " and paste it again.");
  }
  if (outcome == OpenRouterKeyCheckOutcome::unreachable) {
    support::wipe_secret(*key);
    return std::unexpected(
        std::string("OpenRouter could not be reached. Check your connection and try again."));
  }

  const std::lock_guard lock(openrouter_key_store_mutex());
  OpenRouterKeyFileKeeper keeper(context.paths.key_file, context.keyring);
  // The key goes in before the state, so a failed write cannot leave "worked" recorded against the
  // earlier key.
  auto kept = keeper.write(*key);
  support::wipe_secret(*key);
  if (!kept) return std::unexpected(std::move(kept).error());
  // Built afresh rather than updated, which drops the earlier key's check and clears a decline.
  const KeyState state{
      .last_check = LastCheck{.at_ms = check_time_ms(context.clock),
                              .outcome = OpenRouterKeyCheckOutcome::worked},
      .declined = false,
  };
  if (auto written = write_openrouter_key_state(context.paths.state_file, state); !written) {
    return std::unexpected(std::move(written).error());
  }
  return current_status(context);
}

}  // namespace tesselin::toolchain

/*
 * Lets the page look for a newer release, install it, cancel the download and restart the program.
 * A check fetches the release manifest, compares its version with the running one and leaves a
 * newer manifest with the updater state, which gives back a number; the install takes that number,
 * not a manifest, from the page. Installing needs an idle Pi registry, the install turn, a
 * standing offer, enabled updates and an installed layout, tested in that order. Update errors
 * travel as codes and become sentences for the user in one function. Settling the installed
 * versions takes the same turn.
 */
#include "desktop/updater_commands.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "desktop/maker_settings.h"
#include "desktop/managed_states.h"
#include "pi_runtime/pi_process_state.h"
#include "platform/environment.h"
#include "platform/https_download.h"
#include "platform/platform_names.h"
#include "platform/window_shell.h"
#include "support/json_reader.h"
#include "updater/release_install.h"
#include "updater/update_manifest.h"
#include "updater/update_settings.h"
#include "updater/updater_state.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultCheckMs = 15'000;
constexpr std::uint64_t kMaxCheckMs = 120'000;

const std::string kTarget(platform::kRuntimePlatform);

support::Result<updater::UpdateSettings, std::string> current_settings(CommandContext& context) {
  auto folder = command_app_data_folder(context);
  if (!folder) return std::unexpected(std::move(folder).error());
  return effective_update_settings(*folder);
}

// A size as the page writes one: "152 MB".
std::string size_text(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  char text[32];
  // Units step by 1024 although they are written KB, MB and GB, and gigabytes alone keep a
  // decimal: 1610612736 bytes become 1.5 GB.
  if (bytes >= 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (kKiB * kKiB * kKiB));
  } else if (bytes >= 1024ull * 1024) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / (kKiB * kKiB));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / kKiB);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  }
  return text;
}

// A span of time in the largest unit that keeps it readable, rounded up: "30 seconds".
std::string duration_text(std::uint64_t seconds) {
  const auto unit = [](std::uint64_t count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
  };
  if (seconds < 120) return unit(seconds, "second");
  // Both steps round up, so 121 seconds become 3 minutes, and 7201 seconds become 121 minutes and
  // then 3 hours. Seconds and minutes are kept up to 119, so 7200 seconds are 2 hours, not 120
  // minutes.
  const std::uint64_t minutes = (seconds + 59) / 60;
  if (minutes < 120) return unit(minutes, "minute");
  return unit((minutes + 59) / 60, "hour");
}

// Picks a number out of an error's context: it finds the first occurrence of the key and reads
// digits until something else comes. With the text needed=2048 free=1024 and the key free= it
// gives 1024; a missing key gives 0.
std::uint64_t number_after(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// The sentence for what went wrong; each says whether anything was installed.
std::string sentence_for(const support::Error& error, const platform::DownloadPolicy& policy) {
  const std::string& code = error.code;
  if (code == "https_no_answer" || code == "https_refused" || code == "update_unreachable") {
    return "The update server could not be reached. Check your connection and try again.";
  }
  if (code == "https_status" || code == "update_status") {
    return "The update server did not answer as expected (" + error.context + "). Try again later.";
  }
  if (code == "https_interrupted") {
    return "The update server's answer was cut off. Try again.";
  }
  if (code == "https_too_slow" || code == "https_deadline") {
    return "The update server did not answer in time. Try again later.";
  }
  if (code == "https_too_large") {
    return "The update server's release manifest is larger than Tesselin accepts, so it was "
           "not used.";
  }
  if (code == "update_endpoint_invalid") {
    return "The update server's address is not an https address, so Tesselin did not use it.";
  }
  if (code == "update_manifest_invalid") {
    return "The update server answered with a release manifest Tesselin cannot read, so it "
           "was not used.";
  }
  if (code == "update_manifest_not_https") {
    return "The release manifest names a download that is not an https address, so it was "
           "not used.";
  }
  if (code == "update_not_newer") {
    return "The offered release is not newer than this one, so nothing was installed.";
  }
  if (code == "update_key_invalid") {
    return "The key for checking updates is not a minisign public key, so nothing was "
           "installed.";
  }
  if (code == "update_signature_invalid" || code == "update_wrong_key" ||
      code == "update_bad_signature") {
    return "The downloaded update is not signed by the maker's key, so nothing was installed.";
  }
  if (code == "update_interrupted") {
    return "The update download was cut off, so nothing was installed. Try again.";
  }
  if (code == "update_too_slow") {
    // The numbers come from the policy passed in, so the sentence follows a changed policy: a
    // floor of 10240 bytes over a window of 30 seconds reads as 10 KB a second for 30 seconds.
    return "The update download was slower than " + size_text(policy.floor_bytes_per_second) +
           " a second for " +
           duration_text(static_cast<std::uint64_t>(policy.floor_window.count())) +
           ", so it was stopped and nothing was installed. Try again on a better connection.";
  }
  if (code == "update_deadline") {
    // Here the limit arrives as digits in the error's context; text without leading digits would
    // read as 0 seconds.
    return "The update download did not finish within " +
           duration_text(std::strtoull(error.context.c_str(), nullptr, 10)) +
           ", so it was stopped and nothing was installed. Try again on a better connection.";
  }
  if (code == "update_cancelled") return std::string(kUpdateCancelledText);
  if (code == "update_size_mismatch") {
    return "The downloaded update is not the size its release manifest names, so nothing was "
           "installed.";
  }
  if (code == "update_archive_invalid") {
    return "The downloaded update is not a release archive Tesselin can install, so nothing "
           "was installed.";
  }
  if (code == "update_release_mismatch") {
    return "The downloaded update is not the version its release manifest names, so nothing "
           "was installed.";
  }
  if (code == "update_no_space") {
    return "There is not enough free space to install the update: it needs " +
           size_text(number_after(error.context, "needed=")) + " and " +
           size_text(number_after(error.context, "free=")) +
           " are free. Nothing was installed; free some space and try again.";
  }
  // A code with no branch above ends here and is shown as it is. The sentence still says that
  // nothing was installed, so a new code raised after files are in place needs a branch of its
  // own.
  return "The update could not be installed (" + code + "), so nothing was installed.";
}

fs::path program_folder() {
  auto executable = platform::executable_path();
  return executable ? executable->parent_path() : fs::path();
}

// Turns the install's progress into the page's events: the download reports at most every
// tenth of a second, and at once when a piece comes after a quiet spell.
class ProgressEvents {
 public:
  explicit ProgressEvents(platform::WindowShell& shell) : shell_(shell) {}

  // One call makes one event, sent at once: the pacing is that of the caller. The page gets an
  // object with the event's name and its data, and Finished carries an empty object so that data
  // is an object there too.
  void operator()(const updater::InstallProgress& progress) {
    using Kind = updater::InstallProgress::Kind;
    switch (progress.kind) {
      case Kind::started:
        emit("Started", {{"contentLength", progress.bytes}});
        return;
      case Kind::progress:
        emit("Progress", {{"chunkLength", progress.bytes}});
        return;
      case Kind::finished:
        emit("Finished", nlohmann::json::object());
        return;
    }
  }

 private:
  void emit(std::string_view event, nlohmann::json data) {
    shell_.emit(kUpdateProgressEvent, {{"event", event}, {"data", std::move(data)}});
  }

  platform::WindowShell& shell_;
};

// Holds the install turn for the length of a scope.
class InstallTurn {
 public:
  explicit InstallTurn(updater::UpdaterState& state)
      : state_(state), held_(state.claim_install()) {}
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;
  ~InstallTurn() {
    // A refused claim releases nothing; otherwise a second install that was turned away would free
    // the turn of the one still running.
    if (held_) state_.release_install();
  }
  bool held() const { return held_; }

 private:
  updater::UpdaterState& state_;
  bool held_;
};

}  // namespace

CommandOutcome update_check_command(CommandContext& context, const CommandArgs& args) {
  auto timeout = args.optional<std::uint64_t>("timeout");
  if (!timeout) return command_failure(std::move(timeout).error());
  // Milliseconds, capped from above: absent gives 15000, 300000 gives 120000, and 5000 stays.
  const auto limit =
      std::chrono::milliseconds(std::min(timeout->value_or(kDefaultCheckMs), kMaxCheckMs));
  auto settings = current_settings(context);
  if (!settings) return command_failure(std::move(settings).error());
  if (!settings->enabled()) return command_failure(std::string(kNoSelfUpdateText));
  const auto sentence = [&](const support::Error& error) {
    return command_failure(sentence_for(error, settings->download_policy));
  };
  auto address =
      updater::manifest_address(settings->release_manifest_endpoint(), kTarget, app_version());
  if (!address) return sentence(address.error());

  platform::HttpsDownloadRequest get;
  get.url = *address;
  get.max_bytes = updater::kUpdateManifestMaxBytes;
  get.policy = settings->download_policy;
  get.time_limit = limit;
  get.authorities = settings->authorities;
  auto body = platform::https_download_to_memory(get);
  if (!body) return sentence(body.error());
  auto manifest = updater::parse_update_manifest(body->bytes);
  if (!manifest) return sentence(manifest.error());
  auto running = support::parse_semver(app_version());
  // Null tells the page there is nothing to offer: the same version, an older one, or a running
  // version that does not parse as a semantic version. When 1.4.0 is running, a manifest for 1.4.0
  // compares as 0 and is not offered.
  if (!running || support::compare_precedence(manifest->semver, *running) <= 0) return nullptr;

  // The manifest was read strictly once already; it reads the same again.
  auto raw = support::parse_json_strict(manifest->raw_json);
  if (!raw) return sentence(support::Error{"update_manifest_invalid", {}});
  // The fields are copied out before the manifest is moved into the updater state below, so that
  // move has to stay the last step.
  nlohmann::json offer = {
      {"currentVersion", app_version()},
      {"version", manifest->version},
      {"date", manifest->pub_date ? nlohmann::json(*manifest->pub_date) : nlohmann::json()},
      {"body", manifest->notes ? nlohmann::json(*manifest->notes) : nlohmann::json()},
      {"rawJson", std::move(*raw)},
  };
  offer["rid"] = context.states.updater.offer(std::move(*manifest));
  return offer;
}

CommandOutcome update_download_and_install_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto handle = args.required<std::uint64_t>("rid");
  if (!handle) return command_failure(std::move(handle).error());
  // The page's gate is the user's; this one holds whatever the page shows.
  if (!pi_runtime::pi_registry_is_idle(context.states.pi_process)) {
    return command_failure(std::string(kPiRunsActiveText));
  }
  // The turn is taken before the offer is looked up and is given back by the destructor on every
  // way out, failures included.
  InstallTurn turn(context.states.updater);
  if (!turn.held()) return command_failure(std::string(kUpdateBusyText));
  auto manifest = context.states.updater.offered(*handle);
  if (!manifest) return command_failure(std::string(kUpdateOfferGoneText));
  auto settings = current_settings(context);
  if (!settings) return command_failure(std::move(settings).error());
  if (!settings->enabled()) return command_failure(std::string(kNoSelfUpdateText));
  auto layout = updater::locate_install(program_folder());
  if (!layout) return command_failure(std::string(kNotInstalledText));

  ProgressEvents progress(context.shell);
  updater::UpdaterState& state = context.states.updater;
  // Clears a cancel left from before, which would otherwise count against this download. It is
  // done while the turn is held, so it cannot wipe out a cancel meant for another install.
  state.clear_cancel();
  // The request borrows the cancel flag and, through `std::ref`, the progress object; both outlive
  // the call below, and the page's cancel command reaches the download by that flag.
  updater::InstallRequest request{.manifest = std::move(*manifest),
                                  .running_version = std::string(app_version()),
                                  .target = kTarget,
                                  .public_key = settings->public_key,
                                  .authorities = settings->authorities,
                                  .policy = settings->download_policy,
                                  .cancel = &state.cancel_flag(),
                                  .on_progress = std::ref(progress)};
  if (auto installed = updater::install_update(*layout, request); !installed) {
    return command_failure(sentence_for(installed.error(), settings->download_policy));
  }
  return nullptr;
}

CommandOutcome inspect_self_update_command(CommandContext& context, const CommandArgs&) {
  auto settings = current_settings(context);
  if (!settings) return command_failure(std::move(settings).error());
  return nlohmann::json{{"updatesItself", settings->enabled()}};
}

// Asks for the cancel and answers without waiting for the download to stop; the install command
// reports how it ended. It claims no turn, since the turn is held by the very install it is to
// stop.
CommandOutcome cancel_update_download_command(CommandContext& context, const CommandArgs&) {
  context.states.updater.request_cancel();
  return nullptr;
}

CommandOutcome process_restart_command(CommandContext& context, const CommandArgs&) {
  if (!pi_runtime::pi_registry_is_idle(context.states.pi_process)) {
    return command_failure(std::string(kPiRunsActiveText));
  }
  // An installed program restarts as installed, so into whichever version is current now;
  // any other starts itself again.
  fs::path program;
  if (auto layout = updater::locate_install(program_folder())) {
    program = layout->launcher();
  } else if (auto executable = platform::executable_path()) {
    program = *executable;
  } else {
    return command_failure("Tesselin could not find its own program to restart.");
  }
  // The program to start is recorded before the exit is asked for, so it is there when the
  // shutdown comes to use it.
  context.states.updater.request_restart(std::move(program));
  context.shell.request_exit(0);
  return nullptr;
}

// Gives no answer to its caller: outside an installed layout, or while an install holds the turn,
// it returns without a word. Holding the turn keeps an install from starting on the same layout
// while its versions are being settled.
void settle_installed_versions(CommandContext& context) {
  auto layout = updater::locate_install(program_folder());
  if (!layout) return;
  InstallTurn turn(context.states.updater);
  if (!turn.held()) return;
  updater::settle_after_start(*layout);
}

}  // namespace tesselin::desktop

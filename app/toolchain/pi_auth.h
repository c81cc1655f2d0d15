// Pi's provider sign-in, status and sign-out, done by the runtime's helper "pi-auth.mjs"
// against the installed Pi: the helper located and checked against its pin, its command line,
// one long-lived sign-in child at a time with its events for the page, and the one-shot runs
// that report the providers and remove a provider's sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/host_runtime_location.h"
#include "platform/child_process.h"
#include "support/result.h"
#include "toolchain/pi_toolchain.h"
#include "toolchain/sign_in_sessions.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kPiAuthScriptName = "pi-auth.mjs";
inline constexpr std::string_view kPiAuthPinPointer = "/piAuth/sha256";
inline constexpr std::string_view kPiDeviceIdFileName = "pi-device-id";

inline constexpr std::string_view kNoHomeFolderForSignIn = "Could not resolve your home folder.";
inline constexpr std::string_view kSignInUnreachable = "The sign-in could not be reached.";
inline constexpr std::string_view kSignInEnded = "That sign-in has ended.";
inline constexpr std::string_view kAnswerCannotBeSent = "That answer cannot be sent.";
inline constexpr std::string_view kSignInStopped = "The sign-in stopped. Try again.";
inline constexpr std::string_view kSignInBusyForDisconnect =
    "Finish or cancel the sign-in in progress first.";

struct PiAuthHelper {
  PiToolchain toolchain;
  std::filesystem::path script;  // checked against its pin
  std::filesystem::path home;
  std::filesystem::path app_data;
};

// The Pi toolchain, then the helper script as a plain file whose SHA-256 is the one the pin
// receipt holds at kPiAuthPinPointer (else the missing-runtime sentence), then the user's
// home folder. Checked afresh for every run.
support::Result<PiAuthHelper, std::string> locate_pi_auth_helper(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime);

// node <script> <sub-arguments...> --pi <Pi's script>, in the application data folder, with
// an emptied environment but PATH (the Node folder), HOME and USERPROFILE, the Pi agent folder
// variable when this program has one (so the helper keeps sign-ins where every Pi turn reads
// them) and the system root variables. The streams are the caller's to set.
platform::ChildSpec pi_auth_command(const PiAuthHelper& helper,
                                    const std::vector<std::string>& sub_arguments);

// The sentence for a helper's failure reason; its own message is shown only for
// "login_failed".
std::string pi_sign_in_failure_message(std::string_view reason,
                                       const std::optional<std::string>& message);

// One line of the helper's output as an event of `session`, or nothing for a line that is not
// one of its events or fails a required field.
std::optional<SignInEvent> parse_pi_auth_event_line(std::uint64_t session, std::string_view line);

struct PiSignInLimits {
  std::chrono::milliseconds watchdog{std::chrono::seconds(900)};
  std::chrono::milliseconds after_cancel{std::chrono::seconds(3)};
  // After the helper wrote its outcome and closed its output, how long it may take to exit.
  std::chrono::milliseconds after_outcome{std::chrono::seconds(2)};
  std::chrono::milliseconds write{std::chrono::seconds(5)};
  std::size_t output_bytes = 1 << 20;
};

using SignInUrlOpener = std::function<void(const std::string& url)>;

struct PiSignInOptions {
  SignInEventSink sink;
  // The desktop opener unless a test gives its own.
  SignInUrlOpener open_url;
  PiSignInLimits limits{};
};

// Checks the provider id and the login type first ("This version of Pi does not offer that
// sign-in..."), refuses while any sign-in runs, locates the helper with `locate` and starts
// it; answers the session id. The events go to the sink from the session's reader thread:
// each sign-in page is checked as https and opened before its event, answers to secret
// prompts are kept out of every later text, and exactly one final event ends the session,
// sent once the slot is empty (a "done" for another provider than the one asked for counts
// as none).
support::Result<std::uint64_t, std::string> start_pi_login(
    std::string_view provider, std::string_view login_type,
    const std::function<support::Result<PiAuthHelper, std::string>()>& locate,
    PiSignInOptions options);

// The same from a prepared helper command (tests start stand-ins this way).
support::Result<std::uint64_t, std::string> start_pi_sign_in_session(platform::ChildSpec spec,
                                                                     std::string provider,
                                                                     PiSignInOptions options);

support::Result<void, std::string> answer_pi_login(std::uint64_t session,
                                                   std::string_view prompt_id,
                                                   std::string_view value,
                                                   const PiSignInLimits& limits = {});

// Sends the cancel line and kills the helper with its group if it still runs `after_cancel`
// later. Nothing for a session that is not the running one.
support::Result<void, std::string> cancel_pi_login(std::uint64_t session,
                                                   const PiSignInLimits& limits = {});

// One run of the helper to its end, for status and sign-out.
struct PiAuthRunLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
  std::size_t output_bytes = 1 << 20;
};

struct PiAuthRun {
  enum class Kind { line, failed, no_answer };
  Kind kind = Kind::no_answer;
  std::string text;  // the answer line, or the failure reason
};

PiAuthRun run_pi_auth_helper(platform::ChildSpec spec, const PiAuthRunLimits& limits = {});

// The providers as the page gets them: {"providers": rows in the helper's order, those with
// a bad id dropped; "problem": Pi's own words on what it could not use, such as a models.json
// it cannot read, or null}. A row may say where Pi finds its key ("keySource": "models_json"
// or "environment") and name the models its provider declares in models.json ("models").
support::Result<nlohmann::ordered_json, std::string> read_pi_provider_status(
    platform::ChildSpec spec, const PiAuthRunLimits& limits = {});

// nullopt reason: the helper did not answer.
std::string pi_disconnect_failure_message(const std::optional<std::string>& reason);

// What is left of the provider's readiness after the removal.
support::Result<std::optional<SignInReady>, std::string> disconnect_pi_provider_via_helper(
    platform::ChildSpec spec, std::string_view provider, const PiAuthRunLimits& limits = {});

// The two commands: `locate` runs after the checks of the arguments and of the sign-ins.
support::Result<nlohmann::ordered_json, std::string> inspect_pi_providers(
    const std::function<support::Result<PiAuthHelper, std::string>()>& locate);
support::Result<std::optional<SignInReady>, std::string> disconnect_pi_provider(
    std::string_view provider,
    const std::function<support::Result<PiAuthHelper, std::string>()>& locate);

}  // namespace tesselin::toolchain

// How a Pi run's child is made from its provider configuration: the rewriting of the
// configured arguments, the whole argument list of a turn, the child command and the launch
// announcement the page is shown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_runtime/provider_config.h"
#include "platform/child_process.h"
#include "runtime_binding/runtime_channel_binding.h"
#include "support/result.h"

namespace tesselin::pi_runtime {

// The longest prompt one argument can carry: the system refuses a single argument of 128 KiB
// or more (its terminating NUL counted).
inline constexpr std::size_t kMaxPromptArgumentBytes = 128 * 1024 - 1;

// Without "--session" and "--session-id" (each with the element after it) and their joined
// "--session=..." and "--session-id=..." forms (alone). Exact, case-sensitive matches only.
std::vector<std::string> strip_pi_session_args(const std::vector<std::string>& args);

// "-p" and "--print" dropped; every "--mode" followed by "rpc" in place of its old value;
// "--mode" "rpc" appended when no "--mode" was there. "--mode=x" is not recognised.
std::vector<std::string> build_pi_rpc_args(const std::vector<std::string>& args);

// Removes every "--approve" and "--no-approve"; nothing else moves.
void strip_pi_approve_flags(std::vector<std::string>& args);

// The child for `program`: "pi" (exactly) runs the binding's Node with Pi's script first; any
// other name is an absolute path, or a bare name looked up on the PATH the child gets. The
// arguments follow in order; the runtime channel's environment is applied (the program's own
// environment inherited, nothing added but the channel's variables), then the working folder
// is set. Nothing is started. The failure is a sentence: a PATH that cannot be built, a
// relative path, or a name found nowhere on the PATH.
support::Result<platform::ChildSpec, std::string> spawn_pi_command(
    std::string_view program, const std::vector<std::string>& args,
    const runtime_binding::RuntimeChannelBinding& binding,
    const std::filesystem::path& working_folder);

// What a turn passes besides its configured arguments.
struct PiTurnLaunch {
  std::string session_file;
  std::vector<std::filesystem::path> extension_entries;  // collect_global_pi_extensions
  std::vector<std::string> builtin_extensions;           // "builtin:<name>" entries
  std::optional<std::filesystem::path> context_script;   // when the companion context is ready
  std::string prompt;
};

// The program a turn runs: "cat" in safe test mode, else the configured command.
std::string effective_pi_program(const ProviderConfig& config);

// The argument list of a turn in its mode, in the order the run applies the steps: the
// configured arguments without a session; RPC mode's "--mode" "rpc"; "--session" and the
// file (not in safe test mode); in RPC mode no approval flag, then "--no-approve",
// "--no-extensions", one "--extension" pair per entry and built-in, and the companion
// context script last; in plain mode without standard input the prompt last. A prompt too
// long for one argument is refused with a sentence.
support::Result<std::vector<std::string>, std::string> build_pi_turn_args(
    const ProviderConfig& config, const PiTurnLaunch& launch);

// Each argument as the page is shown it: a secret option's value and key-like tokens
// replaced by "[redacted]", then cut to 80 bytes on a character boundary with "…" after a
// cut; joined with single spaces.
std::string abbreviate_args_for_display(const std::vector<std::string>& args);

// The "started" event's text of a turn.
std::string pi_started_announcement(PiRunMode mode, std::string_view journey_id,
                                    std::string_view program, const std::vector<std::string>& args);

}  // namespace tesselin::pi_runtime

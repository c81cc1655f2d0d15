/*
 * Turns a provider's configuration into the program, arguments and environment of a Pi child, and
 * into the text that announces it. The run mode decides the shape: a safe test gets no arguments,
 * an RPC run gets its own mode and extension options, and a raw run may carry the prompt as its
 * last argument. Configured arguments pass through filters first, so that the options appended
 * afterwards are not contradicted by older ones. Nothing here starts a process or keeps state;
 * spawn_pi_command only fills in the spec.
 */
#include "pi_runtime/pi_launch.h"

#include <algorithm>
#include <utility>

#include "pi_runtime/secret_redaction.h"
#include "runtime_binding/runtime_child_spec.h"
#include "support/unicode.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;

// Counts bytes of the redacted text; the ellipsis comes on top of it.
constexpr std::size_t kShownArgumentBytes = 80;
constexpr std::string_view kEllipsis = "\u2026";

// Matches the bare names only; for the joined form the caller passes the part before the equals
// sign.
bool is_session_option(std::string_view argument) {
  return argument == "--session" || argument == "--session-id";
}

// The first PATH entry decides. An empty PATH gives an empty string, not nullopt.
std::optional<std::string> child_path_value(const platform::ChildSpec& child) {
  for (const std::string& entry : child.environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::nullopt;
}

// Redaction comes before the cut: a key cut in half might no longer be recognized and its start
// would be shown.
std::string shown_argument(std::string_view argument) {
  const std::string redacted = redact_key_like_tokens(argument);
  const std::string_view kept = support::cut_at_bytes(redacted, kShownArgumentBytes);
  if (kept.size() == redacted.size()) return redacted;
  return std::string(kept) + std::string(kEllipsis);
}

}  // namespace

// For example {"--session", "a", "--model", "m", "--session-id=b"} becomes {"--model", "m"}. A
// session option at the very end has no value to skip, and the loop simply ends.
std::vector<std::string> strip_pi_session_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  kept.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (is_session_option(argument)) {
      ++i;  // its value goes with it
      continue;
    }
    const auto equals = argument.find('=');
    if (equals != std::string::npos && is_session_option(argument.substr(0, equals))) continue;
    kept.push_back(argument);
  }
  return kept;
}

// {"-p", "--mode", "json", "x"} becomes {"--mode", "rpc", "x"}, and a list without "--mode" gets
// the pair at its end. A "--mode" that comes last still receives its value. The joined form
// "--mode=x" is not matched: it stays, and the pair is added after it.
std::vector<std::string> build_pi_rpc_args(const std::vector<std::string>& args) {
  std::vector<std::string> built;
  built.reserve(args.size() + 2);
  bool had_mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == "-p" || argument == "--print") continue;
    built.push_back(argument);
    if (argument == "--mode") {
      had_mode = true;
      built.emplace_back("rpc");
      ++i;  // the old value, whatever it is
    }
  }
  if (!had_mode) {
    built.emplace_back("--mode");
    built.emplace_back("rpc");
  }
  return built;
}

// Changes the list in place and drops both spellings, so the caller can add the one it wants
// exactly once.
void strip_pi_approve_flags(std::vector<std::string>& args) {
  std::erase_if(args, [](const std::string& argument) {
    return argument == "--approve" || argument == "--no-approve";
  });
}

support::Result<platform::ChildSpec, std::string> spawn_pi_command(
    std::string_view program, const std::vector<std::string>& args,
    const runtime_binding::RuntimeChannelBinding& binding, const fs::path& working_folder) {
  platform::ChildSpec child;
  if (program == kPiToolchainCommand) {
    // The toolchain's own command comes from the binding as a complete spec, so the lookup below
    // is skipped.
    auto command = runtime_binding::runtime_channel_command(binding, kPiToolchainCommand);
    if (!command) return std::unexpected(std::move(command).error());
    child = std::move(*command);
  } else {
    // Has to come before the lookup, which searches the PATH the child will have.
    auto applied = runtime_binding::apply_runtime_channel_env(binding, child);
    if (!applied) return std::unexpected(std::move(applied).error());
    // For error texts only; the launch uses the bytes of the name as they were given.
    const std::string shown = support::to_valid_utf8_lossy(program);
    const fs::path named(program);
    if (named.is_absolute()) {
      child.program = named;
    } else if (program.find('/') != std::string_view::npos) {
      // "pi" is searched for and "/opt/pi" is taken as it is, but "./pi" or "bin/pi" is refused.
      return std::unexpected("The provider command " + shown +
                             " must be a program name or an absolute path.");
    } else {
      auto found = platform::find_program(program, child_path_value(child).value_or(""));
      if (!found) {
        return std::unexpected("Could not find the provider command " + shown +
                               " on the runtime PATH.");
      }
      child.program = std::move(*found);
    }
  }
  // Appended, since the toolchain command may already carry arguments that have to stay in front.
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.working_folder = working_folder;
  return child;
}

// Goes with the empty argument list build_pi_turn_args returns for the same mode: cat without
// arguments copies its stdin to its stdout.
std::string effective_pi_program(const ProviderConfig& config) {
  return run_mode_of(config) == PiRunMode::safe_test ? std::string("cat") : config.command;
}

support::Result<std::vector<std::string>, std::string> build_pi_turn_args(
    const ProviderConfig& config, const PiTurnLaunch& launch) {
  const PiRunMode mode = run_mode_of(config);
  if (mode == PiRunMode::safe_test) return std::vector<std::string>{};

  // Done in raw mode too, because the turn's own session file is appended for both modes.
  std::vector<std::string> args = strip_pi_session_args(config.args);
  if (mode == PiRunMode::rpc) args = build_pi_rpc_args(args);
  args.emplace_back("--session");
  args.push_back(launch.session_file);
  if (mode == PiRunMode::rpc) {
    // Configured approval flags go first, which leaves a single "--no-approve" whatever the user
    // set.
    strip_pi_approve_flags(args);
    args.emplace_back("--no-approve");
    args.emplace_back("--no-extensions");
    for (const fs::path& entry : launch.extension_entries) {
      args.emplace_back("--extension");
      args.push_back(entry.string());
    }
    for (const std::string& builtin : launch.builtin_extensions) {
      args.emplace_back("--extension");
      args.push_back(builtin);
    }
    if (launch.context_script) {
      args.emplace_back("--extension");
      args.push_back(launch.context_script->string());
    }
  } else if (!config.use_stdin) {
    // The system refuses the start of a child whose one argument is longer; better a
    // sentence that says why than a launch failure that does not.
    if (launch.prompt.size() > kMaxPromptArgumentBytes ||
        launch.prompt.find('\0') != std::string::npos) {
      // A NUL byte ends an argument string for the system, so a prompt holding one could not
      // arrive whole.
      return std::unexpected(std::string(
          "This prompt is too long to pass to the provider command as one argument. Turn on "
          "standard input for this provider, or send a shorter message."));
    }
    args.push_back(launch.prompt);
  }
  return args;
}

// A secret given as its own argument is hidden entirely, whatever it looks like; in the joined
// form the name and the equals sign stay readable. Other arguments still pass through
// shown_argument, which redacts key-like tokens in them.
std::string abbreviate_args_for_display(const std::vector<std::string>& args) {
  std::string shown;
  bool hide_next = false;
  for (const std::string& argument : args) {
    if (!shown.empty()) shown += ' ';
    if (hide_next) {
      shown += kRedactedText;
      hide_next = false;
      continue;
    }
    if (is_secret_option(argument)) {
      const auto equals = argument.find('=');
      if (equals == std::string::npos) {
        hide_next = true;
        shown += shown_argument(argument);
      } else {
        shown += shown_argument(argument.substr(0, equals + 1)) + std::string(kRedactedText);
      }
      continue;
    }
    shown += shown_argument(argument);
  }
  return shown;
}

// The program is redacted and shortened like an argument. Only the RPC text names the journey.
std::string pi_started_announcement(PiRunMode mode, std::string_view journey_id,
                                    std::string_view program,
                                    const std::vector<std::string>& args) {
  std::string text = mode == PiRunMode::rpc ? "Starting Ostrel runtime Pi command for Journey " +
                                                  std::string(journey_id) + ": "
                                            : std::string("Starting raw local Pi command: ");
  text += shown_argument(program);
  text += ' ';
  text += abbreviate_args_for_display(args);
  return text;
}

}  // namespace tesselin::pi_runtime

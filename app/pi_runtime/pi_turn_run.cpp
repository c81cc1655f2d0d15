// The run loop's start of a turn: the journal's running record, Claude's models kept
// current, the extensions and the companion's context, the arguments, the Journey's folder,
// the child and its readers, the attachment to the lease and the prompt.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pi_runtime/pi_turn_parts.h"

namespace tesselin::pi_runtime::turn_parts {
namespace {

constexpr std::string_view kContextMissing = "This turn went without Ostrel's context: ";

// Entries with the same name are removed before the new one is added, so an inherited value cannot
// compete with it. The "=" in the prefix protects longer names: setting "A" drops "A=1" and keeps
// "AB=2".
void set_environment(platform::ChildSpec& spec, std::string_view name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(spec.environment,
                [&](const std::string& entry) { return entry.starts_with(prefix); });
  spec.environment.push_back(prefix + value);
}

bool needs_claude_models(const std::vector<std::string>& args) {
  // The bound is i + 1 < size, so a flag in last place, with no value after it, is never read past
  // the end, and an empty list gives false without an unsigned wrap.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--provider" && args[i + 1] == "claude-bridge") return true;
    if (args[i] == "--model" && args[i + 1].starts_with("claude-bridge/")) return true;
  }
  return false;
}

// A packet over a stdin that stays open, plain text over a stdin closed afterwards, or an argument
// with no stdin at all.
enum class PromptDelivery { rpc, stdin_text, argument };

}  // namespace

// Every early return goes through fail_pi_turn, which settles the turn; a run that gets past them
// all is handed to supervise_pi_turn, which settles it instead. A new exit from this function
// needs one of the two, or the turn is left without an outcome.
void run_pi_turn(const TurnContext& turn, const std::optional<std::string>& baseline) {
  const PiTurnServices& services = *turn.services;
  // No Pi is started for a turn whose running state the journal could not take.
  if (auto running =
          turn_journal::mark_turn_journal_running(services.journal(), turn.event_authority);
      !running) {
    fail_pi_turn(turn, "Could not durably start turn lifecycle: " + running.error());
    return;
  }
  mark_turn_start(*turn.timing, "journal_running");

  const PiRunMode mode = run_mode_of(turn.config);
  const bool rpc = mode == PiRunMode::rpc;
  // The rpc mode wins over use_stdin, and safe_test uses stdin whatever use_stdin says; the
  // argument is what remains for the other modes with use_stdin off.
  const PromptDelivery delivery = rpc ? PromptDelivery::rpc
                                  : (mode == PiRunMode::safe_test || turn.config.use_stdin)
                                      ? PromptDelivery::stdin_text
                                      : PromptDelivery::argument;
  PiTurnLaunch launch;
  launch.session_file = turn.authority.pi_session_file;
  launch.prompt = turn.prompt;
  std::optional<ostrel_host::OstrelContextDelivery> context;
  std::optional<fs::path> context_file;

  if (rpc) {
    if (needs_claude_models(turn.config.args)) {
      // An unresolved binding is passed over here, because the steps below resolve it again and
      // report it.
      auto resolved = turn.binding();
      if (resolved &&
          resolved->anthropic.kind == toolchain::AnthropicProviderStatus::Kind::outdated &&
          services.ensure_anthropic_current) {
        turn.emit(Kind::stderr_line,
                  "Claude models are being updated for this version of Tesselin; this turn "
                  "starts when the update finishes.");
        if (auto updated = services.ensure_anthropic_current(); !updated) {
          fail_pi_turn(turn, "Claude models could not be updated for this version of Tesselin. " +
                                 updated.error() +
                                 " Open Settings, Model providers, and connect Claude again.");
          return;
        }
        mark_turn_start(*turn.timing, "anthropic_update");
      }
    }

    // Resolved again because the update above may have changed the state of the Claude models,
    // which decides the extensions collected here. A failure only costs the turn its extensions at
    // this point; the same failure further down ends it.
    if (auto resolved = turn.binding(); !resolved) {
      turn.emit(Kind::stderr_line, "Global Pi extensions were not loaded: " + resolved.error());
    } else {
      const fs::path agent = toolchain::pi_agent_folder(resolved->binding.home_dir);
      auto global = toolchain::collect_global_pi_extensions(agent, resolved->anthropic);
      for (std::string& warning : global.warnings) turn.emit(Kind::stderr_line, std::move(warning));
      launch.extension_entries = std::move(global.entries);
      auto builtins = toolchain::collect_builtin_pi_extensions(agent);
      for (std::string& warning : builtins.warnings)
        turn.emit(Kind::stderr_line, std::move(warning));
      launch.builtin_extensions = std::move(builtins.extension_names);
    }
    mark_turn_start(*turn.timing, "extensions");

    const std::string request = companion_request_text(turn.prompt);
    if (services.deliver_context) {
      context = services.deliver_context(turn.authority.pi_session_file, request,
                                         turn.authority.journey_id);
    }
    mark_turn_start(*turn.timing, "ostrel_context");
    if (context && context->notice) turn.emit(Kind::stderr_line, *context->notice);
    // The script is located even when no context was delivered, so a missing host runtime is shown
    // on the page in either case.
    auto script = services.locate_context_script
                      ? services.locate_context_script()
                      : support::Result<fs::path, std::string>(std::unexpected(std::string(
                            "Tesselin is missing its Ostrel host runtime. Reinstall the app.")));
    if (!script) {
      turn.emit(Kind::stderr_line, std::string(kContextMissing) + script.error());
    } else if (context && context->context_file) {
      // The script and the context file go together: the script enters the launch here, and the
      // file's path reaches Pi through the environment set before the spawn. With only one of
      // them, neither is used.
      launch.context_script = *script;
      context_file = context->context_file;
      if (context->persona) {
        turn.emit(
            Kind::stdout_line,
            ostrel_host::build_ostrel_context_header(
                turn.authority.journey_id, *context->persona,
                context->persona_name ? std::optional<std::string_view>(*context->persona_name)
                                      : std::nullopt));
      } else if (context->persona_cleared) {
        turn.emit(Kind::stdout_line, ostrel_host::build_ostrel_context_header_without_persona(
                                         turn.authority.journey_id));
      }
    }
  }

  // Built after the block above, which fills in the extensions and the context script; outside the
  // rpc mode the launch carries only the session file and the prompt.
  auto args = build_pi_turn_args(turn.config, launch);
  if (!args) {
    fail_pi_turn(turn, std::move(args).error());
    return;
  }
  const std::string program = effective_pi_program(turn.config);
  // The page hears of the start before the folder, the session and the child are tried, so a
  // failure in those steps arrives after this event.
  turn.emit(Kind::started,
            pi_started_announcement(mode, turn.authority.journey_id, program, *args));

  // From here the binding is required in every mode, for the Journey's folder and for the command.
  auto resolved = turn.binding();
  if (!resolved) {
    fail_pi_turn(turn, std::move(resolved).error());
    return;
  }
  if (!services.resolve_journey_folder) {
    fail_pi_turn(turn, "Could not resolve this Journey's folder.");
    return;
  }
  auto folder = services.resolve_journey_folder(turn.authority.journey_id, resolved->binding);
  if (!folder) {
    fail_pi_turn(turn, std::move(folder).error());
    return;
  }
  // Done before the spawn, so the session file Pi is launched with already names the folder it
  // runs in. A safe_test run leaves the session as it is.
  if (mode != PiRunMode::safe_test && services.anchor_session) {
    if (auto anchored = services.anchor_session(turn.authority.pi_session_file, folder->folder);
        !anchored) {
      fail_pi_turn(turn, std::move(anchored).error());
      return;
    }
  }
  if (folder->warning) turn.emit(Kind::stderr_line, *folder->warning);
  mark_turn_start(*turn.timing, "workspace");

  auto spec = spawn_pi_command(program, *args, resolved->binding, folder->folder);
  if (!spec) {
    fail_pi_turn(turn, "Could not start local Pi command '" + program + "': " + spec.error());
    return;
  }
  if (context_file) set_environment(*spec, "OSTREL_DESKTOP_CONTEXT_FILE", context_file->string());
  if (rpc) {
    set_environment(*spec, turn_journal::kTurnCorrelationEnvVar,
                    turn_journal::encode_turn_correlation(turn.authority.correlation));
  }
  spec->stdout_mode = platform::StreamMode::pipe;
  spec->stderr_mode = platform::StreamMode::pipe;
  // With the prompt among the arguments, a program that reads its input meets the end at once
  // instead of waiting on a pipe nobody writes to.
  spec->stdin_mode = delivery == PromptDelivery::argument ? platform::StreamMode::null
                                                          : platform::StreamMode::pipe;
  auto child = platform::spawn_child(*spec);
  if (!child) {
    const support::Error& error = child.error();
    // The error's code stands in when it has no context text.
    fail_pi_turn(turn, "Could not start local Pi command '" + program +
                           "': " + (error.context.empty() ? error.code : error.context));
    return;
  }
  mark_turn_start(*turn.timing, "spawn");
  turn.checkpoint("spawned");

  // Shared by the handle and the reader threads, which can outlive this function when it returns
  // early and leaves them detached.
  auto signals = std::make_shared<PiTurnSignals>();
  auto waiters = std::make_shared<PiRpcResponseWaiters>();
  auto capture = std::make_shared<ProviderFailureCapture>();
  ReaderThreads readers;
  {
    // The pipes are taken out of the child before it is moved into its handle. Reading starts
    // before the prompt is sent, so a Pi that prints a lot early does not block on a full pipe.
    PiStdoutReaderContext out{services.shell, turn.event_authority, turn.timing, signals, waiters,
                              capture,        child->take_stdout(), rpc,         {}};
    // Captures shared pointers and copies of the ids, not the turn itself, since a detached reader
    // may still call this after the turn's context is gone.
    out.on_agent_start = [services = turn.services, timing = turn.timing,
                          journey = turn.authority.journey_id, run = turn.authority.run_id] {
      record_turn_start_timing(services->journal(), journey, run, *timing, kTurnStartAgentStarted);
    };
    PiStderrReaderContext err{services.shell, turn.event_authority, capture, child->take_stderr()};
    // The share of the count is taken on this thread, before the reader starts, so the exit cannot
    // see a count that misses it. The guard keeps an exception from leaving the thread's body,
    // which would end the whole program.
    readers.out = std::thread(CountedThreadBody{
        turn.registry->turn_threads.enter(), [context = std::move(out)]() mutable {
          platform::run_guarded("pi stdout reader", [&] { pi_stdout_reader(std::move(context)); });
        }});
    readers.err = std::thread(CountedThreadBody{
        turn.registry->turn_threads.enter(), [context = std::move(err)]() mutable {
          platform::run_guarded("pi stderr reader", [&] { pi_stderr_reader(std::move(context)); });
        }});
  }
  std::shared_ptr<PiGlobalSettingsHold> settings;
  auto handle = std::make_shared<PiChildHandle>(std::move(*child), rpc, signals, waiters,
                                                delivery != PromptDelivery::argument);
  turn.checkpoint("before_attach");

  support::Result<PiCancellationState, PiLookupFailure> attached =
      std::unexpected(PiLookupFailure::missing);
  // Tells a lock that could not be taken from an attachment that was refused. Both are handled
  // after the block, with the lock released, because fail_pi_turn has to finish the lease in the
  // same registry.
  bool poisoned = false;
  {
    auto registry = turn.registry->registry.lock();
    if (!registry) {
      poisoned = true;
    } else {
      attached = attach_pi_child(**registry, turn.lease, handle);
    }
  }
  if (poisoned) {
    (void)kill_pi_child(*handle);
    fail_pi_turn(turn, "Could not track local Pi process.");
    return;
  }
  if (!attached) {
    (void)kill_pi_child(*handle);
    // The lease ended or was replaced while Pi was being started, so nobody else holds this child
    // and it has to be ended here.
    fail_pi_turn(turn, std::string(find_targeted_pi_invocation(attached.error())));
    return;
  }
  // The exit may have listed the live children before this one was attached.
  if (*attached == PiCancellationState::requested || turn.registry->exiting.load()) {
    // There is no return here: the ended Pi still goes to the supervision, which settles the turn.
    // It was never given a prompt.
    if (auto killed = kill_pi_child(*handle); !killed) {
      turn.emit(Kind::error, kill_failure_text(killed.error()));
    }
  } else if (rpc) {
    // Held before the packet goes out, so what is given back later is the file as the user left it
    // and not as the run changed it.
    settings = PiGlobalSettingsHold::take(toolchain::pi_agent_folder(resolved->binding.home_dir) /
                                          "settings.json");
    auto packet = build_pi_start_packet(turn.authority.run_id, turn.prompt);
    // A packet that could not be built and one that could not be sent end in the same failure
    // below.
    auto sent = packet ? send_pi_prompt_packet(*handle, *packet, *turn.timing)
                       : support::Result<void, std::string>(std::unexpected(packet.error()));
    if (!sent) {
      // A Pi that never got its prompt would sit idle until cancelled.
      close_pi_child_stdin(*handle);
      (void)kill_pi_child(*handle);
      fail_pi_turn(turn, "Could not start Pi RPC prompt: " + sent.error());
      return;
    }
  } else if (delivery == PromptDelivery::stdin_text) {
    // Written once the child is attached, so a Stop reaches a program that never reads its
    // input; the write stops there too, and at the turn's bound for it.
    auto written = write_pi_prompt_text(
        *handle, turn.prompt, Clock::now() + services.timings.prompt_write_limit, [&turn] {
          return cancellation_of(turn) == PiCancellationState::requested ||
                 turn.registry->exiting.load();
        });
    // A failed write is only shown; the turn goes on to the supervision with what the program has
    // read.
    if (!written)
      turn.emit(Kind::error, "Could not write prompt packet to Pi stdin: " + written.error());
  }
  // The close tells the program that the prompt is complete. In rpc mode stdin stays open for
  // further commands. An ended child passes here too.
  if (delivery == PromptDelivery::stdin_text) close_pi_child_stdin(*handle);
  turn.checkpoint("attached");
  // The readers move along with the duty to join them; the emptied local object then has nothing
  // left to detach.
  supervise_pi_turn(turn, Supervision{std::move(handle), std::move(capture), std::move(readers),
                                      rpc, baseline, std::move(settings)});
}

}  // namespace tesselin::pi_runtime::turn_parts

#include "pi_runtime/pi_turn.h"

#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "append_outbox/pi_turn_evidence.h"
#include "pi_runtime/commit_evidence.h"
#include "pi_runtime/companion_request.h"
#include "pi_runtime/pi_global_settings.h"
#include "pi_runtime/pi_launch.h"
#include "pi_runtime/pi_process_event.h"
#include "pi_runtime/pi_rpc_channel.h"
#include "pi_runtime/pi_turn_evidence.h"
#include "pi_runtime/secret_redaction.h"
#include "pi_runtime/turn_start_timing.h"
#include "platform/files.h"
#include "platform/panic_boundary.h"
#include "shell/native_panic_trace.h"
#include "support/time.h"
#include "support/unicode.h"
#include "toolchain/global_pi_extensions.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using turn_journal::RunAuthority;
using turn_journal::TurnJournalAuthority;
using turn_journal::TurnTerminalEvidence;
using Kind = PiProcessEventKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotDurable =
    "Terminal turn evidence was not durable; native lease retained: ";
constexpr std::string_view kContextMissing = "This turn went without Ostrel's context: ";
constexpr std::string_view kHandledPrompt =
    "Pi took this message as one of its own commands, so no turn ran.";
constexpr std::string_view kPromptRefused = "Pi refused the prompt.";
constexpr std::string_view kNoAnswer = "Pi provider ended without a complete assistant answer.";

// A turn Pi ended on the provider's error: the provider's words as Pi gave them come first,
// then what they mean for the turn.
std::string provider_failure_text(std::string_view words) {
  std::string text(support::trim_white_space(words));
  if (!text.empty()) {
    if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
    text += ' ';
  }
  text += kNoAnswer;
  return text;
}
constexpr std::size_t kRunStopMaxScalars = 2048;

// Everything one turn's worker carries.
struct TurnContext {
  std::shared_ptr<const PiTurnServices> services;
  PiProcessState* registry = nullptr;
  PiInvocationLease lease;
  std::string prompt;
  ProviderConfig config;
  RunAuthority authority;
  TurnJournalAuthority event_authority;
  std::shared_ptr<TurnStartTiming> timing;
  // Taken at admission, before Pi starts: the session entries of this turn are not older.
  std::chrono::system_clock::time_point started_at;

  void emit(Kind kind, std::string content) const {
    if (services->shell != nullptr) {
      emit_pi_process_event(*services->shell, event_authority, kind, std::move(content));
    }
  }
  void checkpoint(std::string_view step) const {
    if (services->checkpoint) services->checkpoint(step);
  }
  std::optional<turn_journal::TurnPiExecutionEvidence> evidence(
      const std::optional<std::string>& baseline) const {
    return append_outbox::extract_pi_turn_append_evidence(
        authority, baseline ? std::optional<std::string_view>(*baseline) : std::nullopt,
        {.prompt = prompt, .started_at = started_at});
  }
  // The evidence as evidence(), made durable: the turn is recovered from Pi's session file,
  // which Pi never syncs, so what the evidence was read from is synced (the file and the
  // folder that names it) before the journal records the turn and "done" goes out.
  support::Result<std::optional<turn_journal::TurnPiExecutionEvidence>, std::string>
  durable_evidence(const std::optional<std::string>& baseline) const {
    auto found = evidence(baseline);
    if (!found) return found;
    const std::filesystem::path file(authority.pi_session_file);
    if (auto synced = platform::sync_file(file); !synced) {
      return std::unexpected("Could not sync the Pi session: " + synced.error().context);
    }
    if (auto synced = platform::sync_folder(file.parent_path()); !synced) {
      return std::unexpected("Could not sync the Pi session: " + synced.error().context);
    }
    return found;
  }
  support::Result<runtime_binding::ResolvedRuntimeBinding, std::string> binding() const {
    if (!services->resolve_binding) {
      return std::unexpected(
          std::string("Tesselin is unbound. Choose an Ostrel home made for Tesselin."));
    }
    return services->resolve_binding();
  }
};

PiCancellationState cancellation_of(const TurnContext& turn) {
  auto registry = turn.registry->registry.lock();
  if (!registry) return PiCancellationState::none;
  auto state = pi_cancellation_state(**registry, turn.lease);
  return state ? *state : PiCancellationState::none;
}

void record_terminal(const TurnContext& turn, PiInvocationTerminalState outcome,
                     const TurnTerminalEvidence& evidence) {
  auto recorded = turn_journal::record_turn_terminal_outcome(
      turn.services->journal(), turn.event_authority, static_cast<std::uint8_t>(outcome), evidence);
  if (recorded) {
    turn.emit(Kind::done, std::string(kPiInvocationFinished));
  } else {
    turn.emit(Kind::error, std::string(kNotDurable) + recorded.error());
  }
}

void fail_pi_turn(const TurnContext& turn, std::string text) {
  const PiFinishAttempt attempt = finish_pi_invocation_locked(
      *turn.registry, turn.lease, PiInvocationTerminalState::spawn_failed);
  if (attempt == PiFinishAttempt::not_finished) return;
  if (attempt == PiFinishAttempt::registry_unreadable) {
    turn.emit(Kind::error,
              "The Pi process registry could not be read while failing this turn; its native "
              "lease may still be held.");
  }
  turn.emit(Kind::error, std::move(text));
  record_terminal(turn, PiInvocationTerminalState::spawn_failed, empty_terminal_evidence());
}

void set_environment(platform::ChildSpec& spec, std::string_view name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(spec.environment,
                [&](const std::string& entry) { return entry.starts_with(prefix); });
  spec.environment.push_back(prefix + value);
}

bool needs_claude_models(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--provider" && args[i + 1] == "claude-bridge") return true;
    if (args[i] == "--model" && args[i + 1].starts_with("claude-bridge/")) return true;
  }
  return false;
}

// A turn's thread body with its share of the turn threads' count. The share is the first
// member, so it goes last: the exit may tear down what the thread used only once nothing
// of the body is left.
template <class Body>
struct CountedThreadBody {
  platform::WorkLatch::Token token;
  Body body;
  void operator()() { body(); }
};
template <class Body>
CountedThreadBody(platform::WorkLatch::Token, Body) -> CountedThreadBody<Body>;

// Reader threads end by themselves once the child's pipes close; a run loop that stops
// early leaves them to it (each holds its share of the turn threads' count).
struct ReaderThreads {
  std::thread out;
  std::thread err;
  ReaderThreads() = default;
  ReaderThreads(ReaderThreads&&) = default;
  ReaderThreads& operator=(ReaderThreads&&) = default;
  ~ReaderThreads() {
    if (out.joinable()) out.detach();
    if (err.joinable()) err.detach();
  }
  void join() {
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  }
};

struct Supervision {
  std::shared_ptr<PiChildHandle> handle;
  std::shared_ptr<ProviderFailureCapture> capture;
  ReaderThreads readers;
  bool rpc = false;
  std::optional<std::string> baseline;
  // The user's Pi settings as they were before the start packet: given back once Pi has
  // taken the run's steering mode, and again at the end.
  std::shared_ptr<PiGlobalSettingsHold> settings;
  // The program's exit ended Pi before the turn had an outcome.
  bool ended_by_exit = false;
};

std::optional<PiRpcResponse> take_prompt_response(PiRpcResponseWaiters& waiters,
                                                  const std::string& id) {
  std::lock_guard lock(waiters.mutex);
  const auto found = waiters.responses.find(id);
  if (found == waiters.responses.end()) return std::nullopt;
  return found->second;
}

void answer_dialogs(PiChildHandle& handle) {
  std::vector<std::string> dialogs;
  {
    std::lock_guard lock(handle.signals->dialogs_mutex);
    dialogs.swap(handle.signals->pending_dialogs);
  }
  // Nobody can answer an extension's question here: it is dismissed, and the extension
  // goes on with its answer for a dismissed dialog.
  for (const std::string& id : dialogs) (void)send_pi_line(handle, build_pi_dialog_cancel_line(id));
}

void finish_pi_turn(const TurnContext& turn, Supervision& run, PiInvocationTerminalState outcome,
                    bool settles, const std::optional<std::string>& prompt_failure) {
  run.readers.join();
  if (!settles) return;
  if (run.rpc) {
    auto entries = read_ostrel_commit_evidence(turn.authority, run.baseline);
    if (!entries) {
      turn.emit(Kind::stderr_line,
                "Could not read durable Ostrel commit evidence: " + entries.error());
    } else {
      for (std::string& text : *entries) turn.emit(Kind::stdout_line, std::move(text));
    }
  }
  if (run.ended_by_exit) {
    // Nothing of the turn finished, so it has no outcome: it was interrupted.
    if (auto interrupted = turn_journal::record_turn_interrupted_by_exit(turn.services->journal(),
                                                                         turn.event_authority);
        interrupted) {
      turn.emit(Kind::done, std::string(kPiInvocationFinished));
    } else {
      turn.emit(Kind::error, std::string(kNotDurable) + interrupted.error());
    }
    return;
  }
  TurnTerminalEvidence evidence = empty_terminal_evidence();
  const bool failed = outcome == PiInvocationTerminalState::process_died ||
                      outcome == PiInvocationTerminalState::provider_failed;
  if (outcome == PiInvocationTerminalState::completed || failed) {
    auto found = turn.durable_evidence(run.baseline);
    if (!found) {
      turn.emit(Kind::error, std::string(kNotDurable) + found.error());
      return;
    }
    evidence.pi_execution = std::move(*found);
  }
  if (failed) {
    if (auto slot = run.capture->lock()) evidence.provider_failure = **slot;
    if (!evidence.provider_failure && prompt_failure) {
      const std::string redacted = redact_key_like_tokens(*prompt_failure);
      const std::string_view kept =
          support::cut_at_bytes(redacted, turn_journal::kProviderFailureMaxBytes);
      evidence.provider_failure = turn_journal::TurnProviderFailureEvidence{
          std::string(kept), kept.size() < redacted.size()};
    }
  }
  record_terminal(turn, outcome, evidence);
}

void supervise_pi_turn(const TurnContext& turn, Supervision run) {
  const PiTurnTimings& timings = turn.services->timings;
  PiChildHandle& handle = *run.handle;
  const std::string prompt_id = "prompt-" + turn.authority.run_id;
  const std::string steering_mode_id = "steering-mode-" + turn.authority.run_id;
  bool settings_given_back = false;
  std::optional<Clock::time_point> settled_at;
  // When the agent's end, or the last word of Pi's work after it, was seen.
  std::optional<Clock::time_point> ended_at;
  std::uint64_t after_run_lines = 0;
  std::optional<std::string> prompt_failure;
  bool handled = false;
  bool stdin_closed = false;
  bool completion_recorded = false;
  bool killed = false;
  bool settled = false;
  // When Pi's group was sent SIGTERM, by whatever path: after the grace, SIGKILL.
  std::optional<Clock::time_point> terminated_at;
  bool group_killed = false;

  PiInvocationTerminalState outcome = PiInvocationTerminalState::process_died;
  std::optional<std::string> message;
  for (;;) {
    if (run.rpc) {
      answer_dialogs(handle);
      // Pi saved the mode before it answered.
      if (run.settings && !settings_given_back &&
          take_prompt_response(*handle.waiters, steering_mode_id)) {
        run.settings->give_back();
        settings_given_back = true;
      }
      if (!prompt_failure && !handled) {
        if (auto response = take_prompt_response(*handle.waiters, prompt_id)) {
          if (!response->success) {
            prompt_failure = response->error.value_or(std::string(kPromptRefused));
          } else if (response->disposition == "handled") {
            handled = true;
          }
        }
      }
      const auto now = Clock::now();
      const PiTurnSignals& signals = *handle.signals;
      if (!signals.agent_ended.load()) {
        ended_at.reset();
      } else if (const std::uint64_t lines = signals.after_run_lines.load();
                 !ended_at || lines != after_run_lines) {
        ended_at = now;
        after_run_lines = lines;
      }
      // Pi settles once what it does after the run (a compaction of the session, a retry) is
      // over: that is waited for, as long as a compaction may take; an agent that ended with
      // nothing under way is taken as settled after a short wait.
      const auto wait = signals.compacting.load() || signals.retrying.load()
                            ? timings.after_run_work_limit
                            : timings.settle_after_agent_end;
      // A refused or handled prompt starts no run, so Pi never reports one settled.
      settled = pi_agent_settled(handle) || prompt_failure || handled ||
                (ended_at && now - *ended_at >= wait);
      if (settled && !settled_at) settled_at = now;
      if (settled && !stdin_closed) {
        close_pi_child_stdin(handle);
        stdin_closed = true;
      }
      if (settled && !completion_recorded && !prompt_failure && !handled &&
          cancellation_of(turn) != PiCancellationState::requested) {
        // A session that cannot be synced yet leaves the record to the turn's end, which
        // tries again and reports it.
        if (auto found = turn.durable_evidence(run.baseline); found && *found) {
          TurnTerminalEvidence evidence = empty_terminal_evidence();
          evidence.pi_execution = std::move(*found);
          completion_recorded =
              turn_journal::record_turn_terminal_outcome(
                  turn.services->journal(), turn.event_authority,
                  static_cast<std::uint8_t>(PiInvocationTerminalState::completed), evidence)
                  .has_value();
        }
      }
      if (!killed && settled && settled_at &&
          std::chrono::duration_cast<std::chrono::seconds>(now - *settled_at) >=
              timings.kill_after_settle) {
        (void)kill_pi_child(handle);
        killed = true;
        if (!terminated_at) terminated_at = now;
      }
    }
    if (!group_killed) {
      const auto now = Clock::now();
      // A cancellation and the exit have sent SIGTERM themselves.
      if (!terminated_at && (cancellation_of(turn) == PiCancellationState::requested ||
                             turn.registry->exiting.load())) {
        terminated_at = now;
      }
      if (terminated_at && now - *terminated_at >= timings.terminate_grace) {
        kill_pi_child_group(handle);
        group_killed = true;
      }
    }
    auto waited = try_wait_pi_child(handle);
    if (!waited) {
      outcome = PiInvocationTerminalState::process_died;
      message = wait_failure_text(waited.error());
      break;
    }
    if (!*waited) {
      std::this_thread::sleep_for(timings.poll);
      continue;
    }
    turn.checkpoint("exited");
    const std::uint32_t code = pi_exit_code(**waited);
    const bool cancelled = cancellation_of(turn) == PiCancellationState::requested;
    // A settled agent's turn is what its session file says, however Pi left afterwards
    // (also when it was ended for lingering).
    const bool read_evidence = code == 0 || (settled && !prompt_failure && !handled);
    const bool has_evidence =
        !cancelled && read_evidence && turn.evidence(run.baseline).has_value();
    if (cancelled) {
      // What of Pi's group outlived it on SIGTERM does not outlive the turn.
      if (!group_killed) kill_pi_child_group(handle);
      outcome = PiInvocationTerminalState::cancelled;
    } else if (completion_recorded || has_evidence) {
      outcome = PiInvocationTerminalState::completed;
    } else if (turn.registry->exiting.load()) {
      // The person quit while the turn ran: the program's exit ended Pi, which is their
      // choice and no fault of Pi's, so the turn is interrupted, not failed.
      if (!group_killed) kill_pi_child_group(handle);
      outcome = PiInvocationTerminalState::cancelled;
      run.ended_by_exit = true;
    } else {
      outcome = PiInvocationTerminalState::process_died;
      // What Pi said of the provider is all on its output once the readers are done.
      run.readers.join();
      std::optional<std::string> provider;
      if (auto slot = run.capture->lock(); slot && **slot) provider = (**slot)->message;
      if (prompt_failure) {
        message = *prompt_failure;
      } else if (handled) {
        message = std::string(kHandledPrompt);
      } else if (provider && (code == 0 || settled)) {
        outcome = PiInvocationTerminalState::provider_failed;
        message = provider_failure_text(*provider);
      } else if (code != 0) {
        message = "Pi command exited with status " + pi_exit_status_text(code);
      } else {
        message = std::string(kNoAnswer);
      }
    }
    break;
  }

  const PiFinishAttempt attempt = finish_pi_invocation_locked(*turn.registry, turn.lease, outcome);
  if (attempt == PiFinishAttempt::not_finished) {
    finish_pi_turn(turn, run, outcome, false, prompt_failure);
    return;
  }
  if (attempt == PiFinishAttempt::registry_unreadable) {
    turn.emit(Kind::error,
              "The Pi process registry could not be read while finishing this turn; its native "
              "lease may still be held.");
  }
  if (message) turn.emit(Kind::error, *message);
  finish_pi_turn(turn, run, outcome, true, prompt_failure);
}

enum class PromptDelivery { rpc, stdin_text, argument };

void run_pi_turn(const TurnContext& turn, const std::optional<std::string>& baseline) {
  const PiTurnServices& services = *turn.services;
  if (auto running =
          turn_journal::mark_turn_journal_running(services.journal(), turn.event_authority);
      !running) {
    fail_pi_turn(turn, "Could not durably start turn lifecycle: " + running.error());
    return;
  }
  mark_turn_start(*turn.timing, "journal_running");

  const PiRunMode mode = run_mode_of(turn.config);
  const bool rpc = mode == PiRunMode::rpc;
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
    auto script = services.locate_context_script
                      ? services.locate_context_script()
                      : support::Result<fs::path, std::string>(std::unexpected(std::string(
                            "Tesselin is missing its Ostrel host runtime. Reinstall the app.")));
    if (!script) {
      turn.emit(Kind::stderr_line, std::string(kContextMissing) + script.error());
    } else if (context && context->context_file) {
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

  auto args = build_pi_turn_args(turn.config, launch);
  if (!args) {
    fail_pi_turn(turn, std::move(args).error());
    return;
  }
  const std::string program = effective_pi_program(turn.config);
  turn.emit(Kind::started,
            pi_started_announcement(mode, turn.authority.journey_id, program, *args));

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
  spec->stdin_mode = delivery == PromptDelivery::argument ? platform::StreamMode::null
                                                          : platform::StreamMode::pipe;
  auto child = platform::spawn_child(*spec);
  if (!child) {
    const support::Error& error = child.error();
    fail_pi_turn(turn, "Could not start local Pi command '" + program +
                           "': " + (error.context.empty() ? error.code : error.context));
    return;
  }
  mark_turn_start(*turn.timing, "spawn");
  turn.checkpoint("spawned");

  auto signals = std::make_shared<PiTurnSignals>();
  auto waiters = std::make_shared<PiRpcResponseWaiters>();
  auto capture = std::make_shared<ProviderFailureCapture>();
  ReaderThreads readers;
  {
    PiStdoutReaderContext out{services.shell, turn.event_authority, turn.timing, signals, waiters,
                              capture,        child->take_stdout(), rpc,         {}};
    out.on_agent_start = [services = turn.services, timing = turn.timing,
                          journey = turn.authority.journey_id, run = turn.authority.run_id] {
      record_turn_start_timing(services->journal(), journey, run, *timing, kTurnStartAgentStarted);
    };
    PiStderrReaderContext err{services.shell, turn.event_authority, capture, child->take_stderr()};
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
    fail_pi_turn(turn, std::string(find_targeted_pi_invocation(attached.error())));
    return;
  }
  // The exit may have listed the live children before this one was attached.
  if (*attached == PiCancellationState::requested || turn.registry->exiting.load()) {
    if (auto killed = kill_pi_child(*handle); !killed) {
      turn.emit(Kind::error, kill_failure_text(killed.error()));
    }
  } else if (rpc) {
    settings = PiGlobalSettingsHold::take(toolchain::pi_agent_folder(resolved->binding.home_dir) /
                                          "settings.json");
    auto packet = build_pi_start_packet(turn.authority.run_id, turn.prompt);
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
    if (!written)
      turn.emit(Kind::error, "Could not write prompt packet to Pi stdin: " + written.error());
  }
  if (delivery == PromptDelivery::stdin_text) close_pi_child_stdin(*handle);
  turn.checkpoint("attached");
  supervise_pi_turn(turn, Supervision{std::move(handle), std::move(capture), std::move(readers),
                                      rpc, baseline, std::move(settings)});
}

std::string panic_text_of_current_exception() {
  const platform::PanicInfo info = platform::describe_current_exception("pi turn");
  platform::report_panic(info);
  if (!info.message_is_text) return "<panic payload was not a string>";
  return info.message;
}

void recover_stopped_pi_run(const TurnContext& turn, const std::optional<std::string>& baseline,
                            const std::string& shown) {
  enum class Case { still_running, exited, handed_back, reserved, undetermined };
  Case found = Case::undetermined;
  bool finished_here = false;
  {
    auto registry = turn.registry->registry.lock();
    if (!registry) {
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly and the registry could not be read, so "
                "this turn's state could not be established: " +
                    shown);
      return;
    }
    auto entry = lookup_pi_invocation(**registry, turn.lease);
    if (!entry) {
      found = Case::undetermined;
    } else if ((*entry)->terminal == PiInvocationTerminalState::open &&
               (*entry)->lease_phase == PiLeasePhase::running && (*entry)->child) {
      switch (probe_pi_child_liveness((*entry)->child)) {
        case PiChildLiveness::running:
          found = Case::still_running;
          break;
        case PiChildLiveness::exited:
          finished_here = finish_pi_invocation_entry(**registry, turn.lease,
                                                     PiInvocationTerminalState::process_died) ==
                          PiFinishOutcome::finished;
          found = Case::exited;
          break;
        default:
          found = Case::undetermined;
      }
    } else if ((*entry)->terminal == PiInvocationTerminalState::open) {
      // Not attached yet: nothing else will ever finish this entry, and a child already
      // started died with the run loop's frames.
      finished_here = finish_pi_invocation_entry(**registry, turn.lease,
                                                 PiInvocationTerminalState::spawn_failed) ==
                      PiFinishOutcome::finished;
      found = Case::reserved;
    } else {
      found = Case::handed_back;
    }
  }
  switch (found) {
    case Case::still_running:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly while its process was still running; the "
                "turn can be released once that process exits: " +
                    shown);
      return;
    case Case::exited:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly after its process had already exited; the "
                "turn was finished from the durable record: " +
                    shown);
      if (finished_here) {
        TurnTerminalEvidence evidence = empty_terminal_evidence();
        auto found = turn.durable_evidence(baseline);
        if (!found) {
          turn.emit(Kind::error, std::string(kNotDurable) + found.error());
          return;
        }
        evidence.pi_execution = std::move(*found);
        record_terminal(turn, PiInvocationTerminalState::process_died, evidence);
      }
      return;
    case Case::reserved:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly before its process was tracked; the turn "
                "was ended: " +
                    shown);
      if (finished_here) {
        record_terminal(turn, PiInvocationTerminalState::spawn_failed, empty_terminal_evidence());
      }
      return;
    case Case::handed_back:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly after this turn had already been handed "
                "back: " +
                    shown);
      return;
    case Case::undetermined:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly and this turn's state could not be "
                "established: " +
                    shown);
      return;
  }
}

void pi_turn_worker(const TurnContext& turn) {
  mark_turn_start(*turn.timing, "worker_start");
  shell::set_panic_context(
      {turn.event_authority.journey_id, turn.event_authority.run_id, turn.event_authority.turn_id});
  const std::optional<std::string> baseline =
      read_pi_session_baseline(turn.authority.pi_session_file);
  mark_turn_start(*turn.timing, "session_baseline");
  try {
    run_pi_turn(turn, baseline);
  } catch (...) {
    const std::string shown = pi_run_stop_message(panic_text_of_current_exception());
    recover_stopped_pi_run(turn, baseline, shown);
  }
  record_turn_start_timing(turn.services->journal(), turn.authority.journey_id,
                           turn.authority.run_id, *turn.timing, kTurnStartEndedBeforeAgent);
  shell::clear_panic_context();
  mark_pi_worker_done(*turn.registry, turn.lease);
}

std::string_view refusal_text(PiReservationRefusal refusal) {
  switch (refusal) {
    case PiReservationRefusal::conversation_busy:
      return "This conversation already has an active or finalizing Pi invocation.";
    case PiReservationRefusal::journey_share_full:
      return "This Journey is already running as much work as it can at once.";
    case PiReservationRefusal::global_capacity_full:
      return "The global Pi process capacity is occupied.";
  }
  return "The global Pi process capacity is occupied.";
}

}  // namespace

std::string pi_exit_status_text(std::uint32_t code) {
  if ((code & 0x8000'0000U) != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", code);
    return std::string("exit code: 0x") + text;
  }
  return "exit code: " + std::to_string(code);
}

std::uint32_t pi_exit_code(const platform::ExitStatus& status) {
  return static_cast<std::uint32_t>(status.code);
}

std::string pi_run_stop_message(std::string_view panic_text) {
  const std::string valid = support::to_valid_utf8_lossy(panic_text);
  const std::string_view kept = support::cut_at_scalars(valid, kRunStopMaxScalars);
  if (kept.size() == valid.size()) return valid;
  return std::string(kept) + " [\u2026]";
}

support::Result<void, std::string> start_pi_invocation(
    std::shared_ptr<const PiTurnServices> services, PiProcessState& registry,
    CompactionState& compaction, PiTurnRequest request) {
  auto timing = std::make_shared<TurnStartTiming>();
  if (support::trim_white_space(request.prompt).empty()) {
    return std::unexpected(std::string(kPiPromptEmpty));
  }
  if (auto checked = check_provider_command(request.config); !checked) return checked;
  if (auto checked = check_provider_args(request.config); !checked) return checked;
  if (!services->verify_run_authority) {
    return std::unexpected(std::string("Turn no longer matches the active dedicated generation."));
  }
  if (auto verified = services->verify_run_authority(request.authority); !verified) return verified;

  TurnContext turn;
  turn.services = services;
  turn.registry = &registry;
  turn.prompt = std::move(request.prompt);
  turn.config = request.config;
  turn.authority = request.authority;
  turn.event_authority = turn_journal::turn_journal_authority_from_run(request.authority);
  turn.timing = timing;
  turn.started_at = std::chrono::system_clock::now();

  {
    auto guard = registry.registry.lock();
    if (!guard) return std::unexpected(std::string("Could not reserve the Pi process registry."));
    auto lease = reserve_pi_invocation_slot(**guard, request.authority, request.config);
    if (!lease) return std::unexpected(std::string(refusal_text(lease.error())));
    turn.lease = std::move(*lease);
  }

  std::optional<std::string> failure;
  bool after_journal = false;
  if (compaction_in_flight(compaction, turn.authority.journey_id, turn.authority.thread_id)) {
    failure = "A compaction is in flight for this conversation; send after it completes.";
  } else if (services->probe_delivery_reconciliation) {
    if (auto probed = services->probe_delivery_reconciliation(turn.authority.journey_id); !probed) {
      failure = probed.error();
    }
  }
  if (!failure) {
    if (auto admitted =
            turn_journal::admit_turn_journal_record(services->journal(), turn.authority);
        !admitted) {
      failure = turn_journal::describe_turn_journal_full(admitted.error());
    }
  }
  if (!failure) {
    mark_turn_start(*timing, "admission");
    const std::string name = "tesselin-pi-" + turn.authority.journey_id;
    const PiInvocationLease lease = turn.lease;
    // Counted from before it starts, so no moment of the worker is unaccounted for.
    std::function<void()> body =
        CountedThreadBody{registry.turn_threads.enter(), [turn = turn]() { pi_turn_worker(turn); }};
    support::Result<void, std::string> started;
    if (services->start_thread) {
      started = services->start_thread(name, body);
    } else if (auto status = platform::start_named_thread(name, body); !status) {
      started = std::unexpected(status.error().context.empty() ? status.error().code
                                                               : status.error().context);
    }
    if (started) return {};
    failure = started.error();
    after_journal = true;
  }

  bool settle = false;
  {
    auto guard = registry.registry.lock();
    if (!guard) {
      settle = true;
    } else {
      settle = finish_pi_invocation_entry(**guard, turn.lease,
                                          PiInvocationTerminalState::spawn_failed) ==
               PiFinishOutcome::finished;
      if (auto entry = lookup_pi_invocation(**guard, turn.lease)) (*entry)->worker_active = false;
    }
  }
  if (!after_journal) {
    auto guard = registry.registry.lock();
    if (!guard || !release_pi_invocation_entry(**guard, turn.lease)) {
      return std::unexpected(
          std::string("Pi invocation admission failed and its native reservation could not be "
                      "released."));
    }
    return std::unexpected("Pi invocation admission failed: " + *failure);
  }
  if (settle) {
    turn.emit(Kind::error, "Could not start Pi worker: " + *failure);
    record_terminal(turn, PiInvocationTerminalState::spawn_failed, empty_terminal_evidence());
  }
  return std::unexpected(std::string("Could not start the local Pi worker."));
}

}  // namespace tesselin::pi_runtime

/*
 * Carries out the page's commands on Pi runs: start, steer, cancel, reap, release, compact and
 * inspect. A start reads its arguments, enters the command scope and hands the turn a set of
 * services, callbacks that check authority, resolve folders and reach the host on the turn's
 * behalf. Commands on a running turn find it by journey and run id in the shared process registry.
 * Steering and compaction can wait long, so steering drops the command lock before it waits and
 * compaction never takes it, relying on a claim instead.
 */
#include "desktop/pi_runtime_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "append_outbox/delivery_probe.h"
#include "conversations/conversation_thread_authority.h"
#include "desktop/app_config.h"
#include "desktop/claude_commands.h"
#include "desktop/command_scope.h"
#include "desktop/journey_folder_context.h"
#include "desktop/openrouter_commands.h"
#include "desktop/record_channel.h"
#include "desktop/this_build_binding.h"
#include "desktop/turn_journal_services.h"
#include "journeys/journey_folders.h"
#include "journeys/journey_registry.h"
#include "journeys/pi_session_anchoring.h"
#include "ostrel_host/ostrel_context.h"
#include "pi_runtime/pi_compaction.h"
#include "pi_runtime/pi_steering.h"
#include "pi_runtime/pi_turn.h"
#include "pi_runtime/pi_turn_control.h"
#include "pi_runtime/settlement_timings.h"
#include "platform/secret_service.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/child_environment.h"
#include "shell/identifiers.h"
#include "toolchain/global_pi_extensions.h"
#include "toolchain/openrouter_key.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// The checks of a run's authority before its turn: the home folder, the per-home data
// folder, this build's binding, then the conversations' generation and session checks.
support::Result<void, std::string> verify_run_authority(const fs::path& app_data_root,
                                                        const turn_journal::RunAuthority& run) {
  const auto home = shell::user_home_dir();
  if (!home) return std::unexpected(std::string(transcripts::kHomeFolderUnavailable));
  // Only the outcome counts here: the resolved folder is not used, but a run must not go on when
  // there is none.
  if (auto data = ostrel_home::resolve_home_data_dir(app_data_root); !data) {
    return std::unexpected(std::string(transcripts::kAppDataUnresolvedPrefix) + data.error());
  }
  auto binding = resolve_this_build_binding(app_data_root);
  if (!binding) return std::unexpected(std::move(binding).error());
  const std::string channel(runtime_binding::record_channel_name(binding->binding.channel));
  // The correlation check comes before the conversation checks, and its error is passed on
  // unchanged. The last check also gets this build's channel name and Pi's session folder,
  // .pi/agent/sessions under the user's home.
  if (auto same = turn_journal::check_run_authority_correlation(run); !same) return same;
  return conversations::verify_dedicated_pi_session_authority(
      app_data_root, *home / ".pi" / "agent" / "sessions", run, channel);
}

// The Pi session file of the thread's active generation, checked to be the exact session.
support::Result<std::string, std::string> find_compaction_target(const fs::path& app_data_root,
                                                                 std::string_view journey_id,
                                                                 std::string_view thread_id) {
  // One text for two failures: whether the data folder or the thread's record can't be resolved,
  // the caller sees this message and the underlying error is dropped.
  constexpr std::string_view kUnavailable = "Conversation thread authority is unavailable.";
  if (!ostrel_home::resolve_home_data_dir(app_data_root)) {
    return std::unexpected(std::string(kUnavailable));
  }
  auto record =
      conversations::resolve_conversation_thread_authority(app_data_root, journey_id, thread_id);
  if (!record) return std::unexpected(std::string(kUnavailable));
  // Runs before the generations are read, so a record that fails the channel check never supplies
  // a session file.
  if (auto same = check_record_channel_of_this_build(*record); !same) {
    return std::unexpected(std::move(same).error());
  }
  const auto active = record->find("activeGeneration");
  // Takes only an unsigned JSON integer: 3 passes, while -1, 3.0, "3" and a missing field stop
  // here. Without the test, reading -1 as uint64_t would turn it into a huge generation number.
  if (active == record->end() || !active->is_number_unsigned()) {
    return std::unexpected(std::string("Conversation thread has no active generation."));
  }
  const auto generations = record->find("generations");
  // A missing or non-array list counts as a generation that wasn't found. The pointer refers to an
  // entry of the record, so record must stay alive and unchanged while text reads through it.
  const nlohmann::json* generation =
      generations == record->end() || !generations->is_array()
          ? nullptr
          : conversations::find_generation_entry(active->get<std::uint64_t>(), *generations);
  if (generation == nullptr) {
    return std::unexpected(std::string("Conversation thread's active generation is missing."));
  }
  // Reads an absent field, a null and a value of another type as the empty string, so the single
  // empty test on each field below covers them all and no json exception is thrown.
  const auto text = [&](const char* key) -> std::string {
    const auto found = generation->find(key);
    return found != generation->end() && found->is_string() ? found->get<std::string>()
                                                            : std::string();
  };
  if (text("status") != "ready") {
    return std::unexpected(std::string("Conversation thread's active generation is not ready."));
  }
  const std::string session_id = text("piSessionId");
  if (session_id.empty()) {
    return std::unexpected(
        std::string("Conversation thread's active generation has no Pi session."));
  }
  const std::string session_file = text("piSessionFile");
  if (session_file.empty()) {
    return std::unexpected(
        std::string("Conversation thread's active generation has no Pi session file."));
  }
  // The id and the file name come from the same entry, but that alone doesn't show that the file
  // holds that session. The path is returned only after this check has passed for the pair.
  if (auto checked =
          transcripts::check_reconciliation_pi_session(app_data_root, session_file, session_id);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return session_file;
}

// The run a command on a running turn names.
struct RunTarget {
  std::string journey_id;
  std::string run_id;
};

// "journeyId", then "runId", before any lock is taken.
support::Result<RunTarget, std::string> read_run_target(const CommandArgs& args) {
  // The order decides the error: when both ids are missing, the page hears about journeyId.
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return std::unexpected(std::move(journey_id).error());
  auto run_id = args.required<std::string>("runId");
  if (!run_id) return std::unexpected(std::move(run_id).error());
  return RunTarget{std::move(*journey_id), std::move(*run_id)};
}

// The commands on a running turn that reach its journal: the run read, then the command
// scope, then `body` with both.
template <class Body>
CommandOutcome with_run(CommandContext& context, const CommandArgs& args, Body body) {
  auto run = read_run_target(args);
  if (!run) return command_failure(std::move(run).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The body gets references to two locals and runs while the scope is held. It must finish its
  // journal work before returning and keep neither reference.
  return body(*scope, *run);
}

}  // namespace

// Opens the file-local check to other callers, so they apply the same rules as the
// verify_run_authority service of a turn.
support::Result<void, std::string> verify_pi_run_authority(const fs::path& app_data_root,
                                                           const turn_journal::RunAuthority& run) {
  return verify_run_authority(app_data_root, run);
}

CommandOutcome append_settlement_timing_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto record = args.required<nlohmann::json>("record");
  if (!record) return command_failure(std::move(record).error());

  // Both arguments are known to be present before the lock is taken. The scope then lasts until
  // the record has been handed to the journal.
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return command_outcome(
      pi_runtime::append_settlement_timing_record(scope->journal(), *journey_id, *record));
}

std::shared_ptr<pi_runtime::PiTurnServices> make_pi_turn_services(CommandContext& context,
                                                                  const CommandScope& scope) {
  // Takes only the folder path from the scope. The services keep no reference to the scope and can
  // be used after it has ended.
  return make_pi_turn_services_at(context, scope.app_data_root());
}

// Builds the services without needing a scope, which lets a compaction use them without the
// command lock. The path and the host settings are copied into the callbacks, but the managed
// states and the shell are held by reference or pointer, so both must outlive the services and
// each copy of their callbacks.
std::shared_ptr<pi_runtime::PiTurnServices> make_pi_turn_services_at(
    CommandContext& context, const std::filesystem::path& app_data_root) {
  auto services = std::make_shared<pi_runtime::PiTurnServices>();
  ManagedStates& states = context.states;
  // The worker outlives the command; it keeps its own copy of the host's settings.
  auto host_config =
      std::make_shared<const ostrel_host::OstrelHostConfig>(command_host_config(context));
  // Makes a new HostAccess for each call. The copied shared_ptr keeps the settings behind
  // *host_config alive for as long as any callback holding this lambda exists.
  const auto host = [&states, host_config, app_data_root] {
    return ostrel_host::HostAccess{states.ostrel_host, *host_config, app_data_root};
  };
  services->shell = &context.shell;
  services->stripes = &states.projection_persistence;
  services->app_data_root = app_data_root;
  // The path is captured by value because this callback can run after the function's own parameter
  // is gone. The same holds for the other callbacks that use it.
  services->verify_run_authority = [app_data_root](const turn_journal::RunAuthority& run) {
    return verify_run_authority(app_data_root, run);
  };
  services->probe_delivery_reconciliation =
      [&states, app_data_root](std::string_view journey_id) -> support::Result<void, std::string> {
    const append_outbox::OutboxContext outbox{
        .app_data_root = app_data_root,
        .check_channel = check_record_channel_of_this_build,
        .outbox = states.append_outbox,
        .stripes = states.projection_persistence,
    };
    // What the probe found is dropped: the turn learns only whether it succeeded, or the error.
    auto probed = append_outbox::probe_delivery_reconciliation(outbox, journey_id);
    if (!probed) return std::unexpected(std::move(probed).error());
    return {};
  };
  services->resolve_binding = [app_data_root] { return resolve_this_build_binding(app_data_root); };
  services->resolve_journey_folder = [app_data_root, host](
                                         std::string_view journey_id,
                                         const runtime_binding::RuntimeChannelBinding&)
      -> support::Result<pi_runtime::PiJourneyFolder, std::string> {
    // The refresh is passed as a callback, so the host is asked only if the folder code calls it.
    // Its error is reduced to false here.
    const auto folders = journey_folder_context(app_data_root, [host] {
      return journeys::refresh_journey_registry_from_host(host()).has_value();
    });
    auto resolved = journeys::resolve_journey_folder(folders, journey_id, true);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    // A warning isn't a failure: it travels beside the usable folder, and the caller decides what
    // to do with it.
    return pi_runtime::PiJourneyFolder{std::move(resolved->folder), std::move(resolved->warning)};
  };
  services->anchor_session = [](const fs::path& session_file,
                                const fs::path& folder) -> support::Result<void, std::string> {
    auto anchored = journeys::anchor_pi_session_to_journey_folder(session_file, folder);
    if (!anchored) return std::unexpected(std::move(anchored).error());
    return {};
  };
  services->deliver_context = [host, app_data_root](std::string_view session_key,
                                                    std::string_view request,
                                                    std::string_view journey_id) {
    // A reader is passed and not the key, so no key is stored in the services. Each read opens the
    // keyring anew and lets it go once the read has returned.
    const ostrel_host::OpenRouterKeyReader read_key = [app_data_root] {
      auto keyring = openrouter_keyring();
      return toolchain::read_kept_openrouter_key(app_data_root, app_identifier(), *keyring);
    };
    return ostrel_host::deliver_ostrel_context(host(), read_key, session_key, request, journey_id);
  };
  services->ensure_anthropic_current = [&shell = context.shell, host_config,
                                        app_data_root]() -> support::Result<void, std::string> {
    // The runtime is located on each call and not remembered, so the answer follows the current
    // state. If it can't be found, the model update isn't tried and the error goes to the turn.
    auto runtime = host_config->locate();
    if (!runtime) return std::unexpected(std::move(runtime).error());
    return update_claude_models_for_turn(shell, app_data_root, *runtime);
  };
  services->locate_context_script = [host_config]() -> support::Result<fs::path, std::string> {
    auto runtime = host_config->locate();
    if (!runtime) return std::unexpected(std::move(runtime).error());
    return ostrel_host::locate_ostrel_context_script(runtime->root);
  };
  return services;
}

CommandOutcome start_pi_invocation_command(CommandContext& context, const CommandArgs& args) {
  auto prompt = args.required<std::string>("prompt");
  if (!prompt) return command_failure(std::move(prompt).error());
  // The record arguments pass through their own readers, so a config or authority that can't be
  // read is refused before the scope is entered and no turn is started.
  auto config = read_record_argument(args, "config", pi_runtime::read_provider_config);
  if (!config) return command_failure(std::move(config).error());
  auto run = read_record_argument(args, "runAuthority", turn_journal::read_run_authority);
  if (!run) return command_failure(std::move(run).error());

  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The services go in as a shared_ptr so that the worker can hold them after this command has
  // returned. The compaction state goes in next to the process state because a turn must not start
  // on a conversation that a compaction has claimed.
  auto started = pi_runtime::start_pi_invocation(
      make_pi_turn_services(context, *scope), context.states.pi_process, context.states.compaction,
      pi_runtime::PiTurnRequest{std::move(*prompt), std::move(*config), std::move(*run)});
  return command_outcome(std::move(started));
}

CommandOutcome cancel_pi_invocation_command(CommandContext& context, const CommandArgs& args) {
  // Runs under the command scope and names the turn by both ids. The shell is passed too, along
  // with the registry state and the journal.
  return with_run(context, args, [&](const CommandScope& scope, const RunTarget& run) {
    return command_outcome(pi_runtime::cancel_pi_invocation(
        context.states.pi_process, context.shell, scope.journal(), run.journey_id, run.run_id));
  });
}

CommandOutcome reap_exited_pi_child_command(CommandContext& context, const CommandArgs& args) {
  return with_run(context, args, [&](const CommandScope& scope, const RunTarget& run) {
    return command_outcome(pi_runtime::reap_exited_pi_child(
        context.states.pi_process, context.shell, scope.journal(), run.journey_id, run.run_id));
  });
}

// Needs neither the data folder nor the journal: the lease is the registry's alone.
CommandOutcome release_pi_invocation_lease_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto run = read_run_target(args);
  if (!run) return command_failure(std::move(run).error());
  // The lock must have a name: an unnamed temporary would be released at the end of its own
  // statement, before the lease is touched. It is taken after the ids are read, so a bad request
  // doesn't wait for it.
  auto lock = take_desktop_command_lock(context.states);
  return command_outcome(pi_runtime::release_pi_invocation_lease(context.states.pi_process,
                                                                 run->journey_id, run->run_id));
}

CommandOutcome steer_pi_invocation_command(CommandContext& context, const CommandArgs& args) {
  auto request = read_record_argument(args, "request", pi_runtime::read_steering_request);
  if (!request) return command_failure(std::move(request).error());

  // Carries the waiters out of the locked block. It is filled only when there is an answer to wait
  // for; the other paths through the block return.
  std::optional<pi_runtime::SteeringSent> sent;
  {
    auto scope = CommandScope::enter(context);
    if (!scope) return command_failure(std::move(scope).error());
    const fs::path app_data_root = scope->app_data_root();
    // The authority check is passed as a callback, to be applied to the run that the steering code
    // supplies. The request itself doesn't have to carry an authority.
    auto started = pi_runtime::start_pi_steering(
        context.states.pi_process, *request, [&](const turn_journal::RunAuthority& run) {
          return verify_staged_turn_authority(app_data_root, run);
        });
    if (!started) return command_failure(std::move(started).error());
    // Two outcomes are possible: a status that is already settled, which answers the page at once,
    // or a sent request that still needs Pi's answer. Only the second goes on to the wait below.
    if (const auto* status = std::get_if<pi_runtime::SteeringStatus>(&*started)) {
      return pi_runtime::steering_result(*request, *status);
    }
    // Reached only when the variant holds no status. std::get would throw for any further
    // alternative, so a new one needs its own branch above.
    sent = std::get<pi_runtime::SteeringSent>(std::move(*started));
  }
  // Pi's answer is awaited without the desktop command lock: a cancel must not queue
  // behind it.
  auto answered = pi_runtime::await_pi_steering_answer(*sent->waiters, request->request_id);
  // The request had already been handed over when the wait began, so a failure here doesn't show
  // that Pi never received it.
  if (!answered) return command_failure(std::move(answered).error());
  return pi_runtime::steering_result(*request, *answered);
}

CommandOutcome compact_pi_session_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto thread_id = args.required<std::string>("threadId");
  if (!thread_id) return command_failure(std::move(thread_id).error());
  auto config = read_record_argument(args, "config", pi_runtime::read_provider_config);
  if (!config) return command_failure(std::move(config).error());
  // Two layers: the Result fails when the argument can't be read, while an argument that was left
  // out gives an empty optional and the compaction goes on without instructions.
  auto custom = args.optional<std::string>("customInstructions");
  if (!custom) return command_failure(std::move(custom).error());

  // This check and the config checks below look only at the arguments. They come first so that a
  // request that can't run is refused before a folder, record or session file is looked up.
  if (auto valid = shell::validate_journey_id(*journey_id); !valid) {
    return command_failure(std::move(valid).error());
  }
  if (config->safe_test_mode) {
    return command_failure(std::string("Compaction is unavailable in safe test mode."));
  }
  if (auto command = pi_runtime::check_provider_command(*config); !command) {
    return command_failure(std::move(command).error());
  }
  // The same argument checks as a turn: a compaction is a Pi run on the same session.
  if (auto checked = pi_runtime::check_provider_args(*config); !checked) {
    return command_failure(std::move(checked).error());
  }
  // No desktop command lock: the compaction may take minutes, and its claim keeps the
  // conversation's turns out meanwhile.
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return command_failure(std::move(app_data_root).error());
  auto session_file = find_compaction_target(*app_data_root, *journey_id, *thread_id);
  if (!session_file) return command_failure(std::move(session_file).error());
  auto services = make_pi_turn_services_at(context, *app_data_root);
  // The binding and the journey folder are resolved before the claim, so a failure in either never
  // shuts the conversation's turns out.
  auto resolved = services->resolve_binding();
  if (!resolved) return command_failure(std::move(resolved).error());
  auto folder = services->resolve_journey_folder(*journey_id, resolved->binding);
  if (!folder) return command_failure(std::move(folder).error());

  // The claim object lives to the end of the command. It therefore covers the anchoring, the
  // compaction and the forgetting of the kept context; ending its lifetime sooner would open the
  // session to a turn in between.
  auto claim = pi_runtime::CompactionClaim::claim(
      context.states.pi_process, context.states.compaction, *journey_id, *thread_id);
  if (!claim) return command_failure(std::move(claim).error());

  pi_runtime::CompactionRun run{
      .config = *config,
      .session_file = *session_file,
      .custom_instructions = *custom,
      .journey_folder = folder->folder,
      .binding = resolved->binding,
      .extension_entries = {},
  };
  // Anchoring works on the session file, so it waits until the claim is held. If it fails, Pi
  // isn't run.
  if (auto anchored = services->anchor_session(*session_file, folder->folder); !anchored) {
    return command_failure(std::move(anchored).error());
  }
  // Nothing of the user's own extensions runs on the session: only ours, which serves the
  // Claude models a companion conversation may use.
  if (config->invocation_mode == pi_runtime::kOstrelInvocationMode &&
      resolved->anthropic.kind == toolchain::AnthropicProviderStatus::Kind::installed &&
      resolved->anthropic.provider) {
    // Added only when the conversation is in companion mode, the provider is installed and its
    // entry is known. In any other case the list stays empty and the compaction still runs.
    run.extension_entries.push_back(resolved->anthropic.provider->entry);
  }
  auto compacted = pi_runtime::run_pi_compaction(run, pi_runtime::CompactionLimits{});
  // A failed compaction leaves before the step below, so the companion's kept context isn't
  // dropped for it.
  if (!compacted) return command_failure(std::move(compacted).error());
  // Comes after the compaction because only then is the kept context out of date. The result is
  // ignored on purpose: the session has already been compacted, and a failure to forget must not
  // report that work as failed.
  if (config->invocation_mode == pi_runtime::kOstrelInvocationMode) {
    // The companion keeps context by session file; what it kept is of the old session.
    const ostrel_host::HostAccess host{context.states.ostrel_host, command_host_config(context),
                                       *app_data_root};
    (void)ostrel_host::forget_ostrel_context(host, *session_file);
  }
  return pi_runtime::compaction_result_json(*compacted);
}

CommandOutcome inspect_pi_invocations_command(CommandContext& context, const CommandArgs&) {
  // The command lock comes first and the registry's lock second. Code that takes both should keep
  // this order, since the opposite order in another thread could leave the two waiting for each
  // other.
  auto lock = take_desktop_command_lock(context.states);
  auto registry = context.states.pi_process.registry.lock();
  if (!registry) return command_failure(std::string("Could not inspect the Pi process registry."));
  // The first dereference opens the lock's result, the second reaches the registry behind the
  // guard. The leases are probed while that guard is held, so the registry can't change under the
  // snapshot.
  auto snapshot = pi_runtime::snapshot_pi_leases_probed(**registry);
  // The snapshot is complete at this point, so the registry is freed before the result is returned
  // and not only when the guard is destroyed.
  registry->unlock();
  return snapshot;
}

}  // namespace tesselin::desktop

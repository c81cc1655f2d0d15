#include "desktop/pi_runtime_commands.h"

#include <string>
#include <utility>

#include "append_outbox/delivery_probe.h"
#include "conversations/conversation_thread_authority.h"
#include "desktop/app_config.h"
#include "desktop/claude_commands.h"
#include "desktop/command_scope.h"
#include "desktop/openrouter_commands.h"
#include "desktop/record_channel.h"
#include "journeys/journey_folders.h"
#include "journeys/journey_registry.h"
#include "journeys/pi_session_anchoring.h"
#include "ostrel_host/ostrel_context.h"
#include "pi_runtime/pi_turn.h"
#include "pi_runtime/pi_turn_control.h"
#include "pi_runtime/settlement_timings.h"
#include "platform/secret_service.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/child_environment.h"
#include "support/json_convert.h"
#include "toolchain/global_pi_extensions.h"
#include "toolchain/openrouter_key.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

support::Result<runtime_binding::ResolvedRuntimeBinding, std::string> resolve_binding_at(
    const fs::path& app_data_root) {
  auto place = runtime_binding::this_program_place(app_identifier());
  if (!place) return std::unexpected(std::move(place).error());
  auto resolved = runtime_binding::resolve_runtime_binding_at(app_data_root, place->program_folder,
                                                              place->base_identifier);
  if (!resolved) return std::unexpected(std::move(resolved.error().message));
  return std::move(*resolved);
}

// The checks of a run's authority before its turn: the home folder, the per-home data
// folder, this build's binding, then the conversations' generation and session checks.
support::Result<void, std::string> verify_run_authority(const fs::path& app_data_root,
                                                        const turn_journal::RunAuthority& run) {
  const auto home = shell::user_home_dir();
  if (!home) return std::unexpected(std::string(transcripts::kHomeFolderUnavailable));
  if (auto data = ostrel_home::resolve_home_data_dir(app_data_root); !data) {
    return std::unexpected(std::string(transcripts::kAppDataUnresolvedPrefix) + data.error());
  }
  auto binding = resolve_binding_at(app_data_root);
  if (!binding) return std::unexpected(std::move(binding).error());
  const std::string channel =
      binding->binding.channel == shell::RuntimeChannel::development ? "development" : "user";
  if (auto same = turn_journal::check_run_authority_correlation(run); !same) return same;
  return conversations::verify_dedicated_pi_session_authority(
      app_data_root, *home / ".pi" / "agent" / "sessions", run, channel);
}

// A JSON reader's failure, worded like the bridge's other argument failures.
std::string invalid_argument_text(std::string_view key, const support::Error& error) {
  std::string text =
      "invalid args `" + std::string(key) + "` for command `start_pi_invocation`: " + error.code;
  if (!error.context.empty()) text += " at " + error.context;
  return text;
}

}  // namespace

support::Result<void, std::string> verify_pi_run_authority(const fs::path& app_data_root,
                                                           const turn_journal::RunAuthority& run) {
  return verify_run_authority(app_data_root, run);
}

CommandOutcome append_settlement_timing_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto record = args.required<nlohmann::json>("record");
  if (!record) return command_failure(std::move(record).error());

  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const turn_journal::TurnJournalAccess access{context.states.projection_persistence,
                                               scope->app_data_root()};
  auto appended = pi_runtime::append_settlement_timing_record(access, *journey_id, *record);
  if (!appended) return command_failure(std::move(appended).error());
  return nullptr;
}

std::shared_ptr<pi_runtime::PiTurnServices> make_pi_turn_services(CommandContext& context,
                                                                  const CommandScope& scope) {
  auto services = std::make_shared<pi_runtime::PiTurnServices>();
  ManagedStates& states = context.states;
  const fs::path app_data_root = scope.app_data_root();
  // The worker outlives the command; it keeps its own copy of the host's settings.
  auto host_config = std::make_shared<const ostrel_host::OstrelHostConfig>(scope.host_config());
  const auto host = [&states, host_config, app_data_root] {
    return ostrel_host::HostAccess{states.ostrel_host, *host_config, app_data_root};
  };
  services->shell = &context.shell;
  services->stripes = &states.projection_persistence;
  services->app_data_root = app_data_root;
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
    auto probed = append_outbox::probe_delivery_reconciliation(outbox, journey_id);
    if (!probed) return std::unexpected(std::move(probed).error());
    return {};
  };
  services->resolve_binding = [app_data_root] { return resolve_binding_at(app_data_root); };
  services->resolve_journey_folder = [app_data_root, host](
                                         std::string_view journey_id,
                                         const runtime_binding::RuntimeChannelBinding& binding)
      -> support::Result<pi_runtime::PiJourneyFolder, std::string> {
    journeys::JourneyFolderContext folders{
        .app_data_root = app_data_root,
        .profile_folder = binding.home_dir.empty()
                              ? support::Result<fs::path, std::string>(
                                    std::unexpected(std::string("the home folder is not known")))
                              : support::Result<fs::path, std::string>(binding.home_dir),
        .limits =
            journeys::JourneyFolderLimits{
                .ostrel_home = binding.ostrel_home,
                .reserved = {app_data_root, binding.ostrel_root,
                             toolchain::pi_agent_folder(binding.home_dir)}},
        .refresh_registry =
            [host] { return journeys::refresh_journey_registry_from_host(host()).has_value(); },
    };
    auto resolved = journeys::resolve_journey_folder(folders, journey_id, true);
    if (!resolved) return std::unexpected(std::move(resolved).error());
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
    const ostrel_host::OpenRouterKeyReader read_key = [app_data_root] {
      auto keyring = openrouter_keyring();
      return toolchain::read_kept_openrouter_key(app_data_root, app_identifier(), *keyring);
    };
    return ostrel_host::deliver_ostrel_context(host(), read_key, session_key, request, journey_id);
  };
  services->ensure_anthropic_current = [&shell = context.shell, host_config,
                                        app_data_root]() -> support::Result<void, std::string> {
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
  auto config_value = args.required<nlohmann::json>("config");
  if (!config_value) return command_failure(std::move(config_value).error());
  auto config = pi_runtime::read_provider_config(*config_value);
  if (!config) {
    return command_failure(invalid_argument_text("config", config.error()));
  }
  auto run_value = args.required<nlohmann::json>("runAuthority");
  if (!run_value) return command_failure(std::move(run_value).error());
  auto run = turn_journal::read_run_authority(*run_value);
  if (!run) {
    return command_failure(invalid_argument_text("runAuthority", run.error()));
  }

  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto started = pi_runtime::start_pi_invocation(
      make_pi_turn_services(context, *scope), context.states.pi_process, context.states.compaction,
      pi_runtime::PiTurnRequest{std::move(*prompt), std::move(*config), std::move(*run)});
  if (!started) return command_failure(std::move(started).error());
  return nullptr;
}

CommandOutcome cancel_pi_invocation_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto run_id = args.required<std::string>("runId");
  if (!run_id) return command_failure(std::move(run_id).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const turn_journal::TurnJournalAccess journal{context.states.projection_persistence,
                                                scope->app_data_root()};
  auto cancelled = pi_runtime::cancel_pi_invocation(context.states.pi_process, context.shell,
                                                    journal, *journey_id, *run_id);
  if (!cancelled) return command_failure(std::move(cancelled).error());
  return nullptr;
}

CommandOutcome reap_exited_pi_child_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto run_id = args.required<std::string>("runId");
  if (!run_id) return command_failure(std::move(run_id).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const turn_journal::TurnJournalAccess journal{context.states.projection_persistence,
                                                scope->app_data_root()};
  auto reaped = pi_runtime::reap_exited_pi_child(context.states.pi_process, context.shell, journal,
                                                 *journey_id, *run_id);
  if (!reaped) return command_failure(std::move(reaped).error());
  return support::to_plain_json(*reaped);
}

CommandOutcome release_pi_invocation_lease_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto run_id = args.required<std::string>("runId");
  if (!run_id) return command_failure(std::move(run_id).error());
  auto lock = take_desktop_command_lock(context.states);
  auto released =
      pi_runtime::release_pi_invocation_lease(context.states.pi_process, *journey_id, *run_id);
  if (!released) return command_failure(std::move(released).error());
  return support::to_plain_json(*released);
}

CommandOutcome inspect_pi_invocations_command(CommandContext& context, const CommandArgs&) {
  auto lock = take_desktop_command_lock(context.states);
  auto registry = context.states.pi_process.registry.lock();
  if (!registry) return command_failure(std::string("Could not inspect the Pi process registry."));
  auto snapshot = pi_runtime::snapshot_pi_leases_probed(**registry);
  registry->unlock();
  return support::to_plain_json(snapshot);
}

}  // namespace tesselin::desktop

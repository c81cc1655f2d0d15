/*
 * Most commands here read their arguments and then work inside with_home_environment, which
 * supplies the lock, the host, the folders and a check for running work. Those that change the
 * home pass their result through after_switch, so the page receives the binding's status read
 * afresh; inspection and copying answer with their own result. Choosing a folder stays outside all
 * this and only shows a dialog and checks the choice. home_work_in_flight asks three shared
 * registries in turn and takes a broken lock for work.
 */
#include "desktop/home_commands.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "ostrel_host/home_commands.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/window_shell.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/runtime_channel.h"
#include "support/unicode.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// A lock left broken by a panic counts as not free: its contents cannot be relied on, so the
// caller hears of work rather than of idleness. `idle` runs while the lock is held and should stay
// short.
template <class T>
bool lock_is_free(platform::PoisonableMutex<T>& mutex, bool (*idle)(const T&)) {
  auto guard = mutex.lock();
  if (!guard) return false;
  return idle(**guard);
}

// The home commands' prologue: the desktop command lock, held until the answer is ready,
// then the application data folder made and checked; `body` runs with both.
template <class Body>
CommandOutcome with_home_environment(CommandContext& context, Body body) {
  // When entering fails, `body` never runs. The environment built below borrows from the scope and
  // the context, so it is good only for the duration of `body`.
  auto scope = CommandScope::enter(context, CommandScope::Folder::ensure);
  if (!scope) return command_failure(std::move(scope).error());
  ostrel_host::HomeCommandEnvironment environment{
      .host = scope->states().ostrel_host,
      .config = scope->host_config(),
      .app_data_root = scope->app_data_root(),
      .profile_folder = [&shell = scope->shell()]() -> support::Result<fs::path, std::string> {
        // The folder is looked up only if a home command asks for it. Of the shell's error just
        // the context text is passed on, because the callback's error is a plain string.
        auto folder = shell.profile_folder();
        if (!folder) return std::unexpected(folder.error().context);
        return *folder;
      },
      .work_in_flight = [&states = scope->states()] { return home_work_in_flight(states); },
      .development_channel = false,
      .wsl_share_root = platform::wsl_share_root(),
  };
  return body(environment, scope->app_data_root());
}

// A change of home answers the status of the binding it leaves, as the runtime channel
// inspection reads it.
CommandOutcome after_switch(const ostrel_host::HomeSwitch& switched,
                            const fs::path& app_data_root) {
  // A failed switch answers its own error, and no status is read.
  if (!switched) return command_failure(switched.error());
  // Without its own place the program cannot find its host runtime: the summary then says
  // so rather than failing a binding that was saved.
  auto place = runtime_binding::this_program_place(app_identifier());
  // The fallback keeps the identifier and leaves the path empty.
  const auto where =
      place ? *place
            : runtime_binding::RuntimeBindingPlace{std::string(app_identifier()), fs::path()};
  return runtime_binding::inspection_to_json(
      runtime_binding::read_runtime_home_status(shell::RuntimeChannel::user, app_data_root, where));
}

}  // namespace

// True as soon as one registry has an entry. This is stricter than the working checks of
// conversations: a turn that is finished but still listed counts too. The locks are taken one
// after another, so the answer is not a snapshot of all three at one moment.
bool home_work_in_flight(ManagedStates& states) {
  // The type is named outright because the compiler cannot deduce it from a lambda where a
  // function pointer is expected.
  if (!lock_is_free<pi_runtime::PiInvocationRegistry>(
          states.pi_process.registry, [](const pi_runtime::PiInvocationRegistry& registry) {
            return registry.invocations.empty();
          })) {
    return true;
  }
  if (!lock_is_free<pi_runtime::CompactingConversations>(
          states.compaction.in_flight,
          [](const pi_runtime::CompactingConversations& set) { return set.empty(); })) {
    return true;
  }
  // The last answer is turned around: an empty set means no work and gives false, a single Journey
  // being provisioned gives true.
  return !lock_is_free<std::set<std::string>>(
      states.journey_provisioning.journeys,
      [](const std::set<std::string>& journeys) { return journeys.empty(); });
}

CommandOutcome choose_runtime_directory_command(CommandContext& context, const CommandArgs& args) {
  auto kind = args.required<std::string>("kind");
  if (!kind) return command_failure(std::move(kind).error());
  std::string_view own_title;
  // The kind is checked before the dialog opens, so an unsupported one fails without showing a
  // window.
  if (*kind == "ostrelHome") {
    own_title = "Open an existing Ostrel home";
  } else if (*kind == "homeFolder") {
    own_title = "Choose the folder your new Ostrel home is created in";
  } else {
    return command_failure("Runtime directory kind is unsupported.");
  }
  auto title = dialog_title(args, own_title);
  if (!title) return command_failure(std::move(title).error());
  const auto chosen = context.shell.choose_folder(*title);
  // With no folder chosen the answer is a JSON null, which the page can tell from a failure.
  if (!chosen) return nullptr;
  std::error_code ec;
  // symlink_status looks at the path itself. A link to a directory therefore has the type of a
  // link and is refused below, where status would have called it a directory.
  const auto status = fs::symlink_status(*chosen, ec);
  if (ec) return command_failure("Could not inspect selected runtime directory: " + ec.message());
  if (status.type() != fs::file_type::directory) {
    return command_failure("Selected runtime path is not a safe directory.");
  }
  // This has to follow the type check: the canonical path has its links resolved, so a chosen link
  // could no longer be recognized in it.
  auto canonical = platform::canonical_path(*chosen);
  if (!canonical) return command_failure("Could not canonicalize selected runtime directory.");
  // JSON strings have to be UTF-8, so bytes of the path that are not are replaced, and the
  // returned text then differs from the path on disk.
  return support::to_valid_utf8_lossy(canonical->string());
}

CommandOutcome bind_ostrel_home_command(CommandContext& context, const CommandArgs& args) {
  // Read before the environment is entered, so a call with a bad argument neither waits for the
  // lock nor creates the folder. The other home commands do the same.
  auto home = args.required<std::string>("homePath");
  if (!home) return command_failure(std::move(home).error());
  return with_home_environment(
      context, [&](ostrel_host::HomeCommandEnvironment& environment, const fs::path& root) {
        return after_switch(ostrel_host::bind_ostrel_home(environment, *home), root);
      });
}

CommandOutcome inspect_home_for_adoption_command(CommandContext& context, const CommandArgs& args) {
  auto home = args.required<std::string>("homePath");
  if (!home) return command_failure(std::move(home).error());
  return with_home_environment(
      context, [&](ostrel_host::HomeCommandEnvironment& environment, const fs::path&) {
        // Answers what the inspection found, without reading a binding status, unlike the commands
        // that switch homes.
        return ostrel_host::inspect_home_for_adoption(environment, *home);
      });
}

CommandOutcome adopt_ostrel_home_command(CommandContext& context, const CommandArgs& args) {
  auto home = args.required<std::string>("homePath");
  if (!home) return command_failure(std::move(home).error());
  // The list has to be sent even when it is empty; it reaches the adoption unchanged.
  auto pending = args.required<std::vector<std::string>>("expectedPending");
  if (!pending) return command_failure(std::move(pending).error());
  return with_home_environment(
      context, [&](ostrel_host::HomeCommandEnvironment& environment, const fs::path& root) {
        return after_switch(ostrel_host::adopt_ostrel_home(environment, *home, *pending), root);
      });
}

CommandOutcome create_ostrel_home_command(CommandContext& context, const CommandArgs& args) {
  auto user_name = args.required<std::string>("userName");
  if (!user_name) return command_failure(std::move(user_name).error());
  auto folder = args.optional<std::string>("folder");
  if (!folder) return command_failure(std::move(folder).error());
  return with_home_environment(
      context, [&](ostrel_host::HomeCommandEnvironment& environment, const fs::path& root) {
        // A null or absent folder becomes an empty optional. Otherwise the view points into the
        // string owned by `folder`, which outlives the call because `body` runs before this
        // function returns.
        const auto chosen =
            *folder ? std::optional<std::string_view>(**folder) : std::optional<std::string_view>();
        return after_switch(ostrel_host::create_ostrel_home(environment, *user_name, chosen), root);
      });
}

CommandOutcome copy_wsl_home_to_windows_command(CommandContext& context, const CommandArgs& args) {
  auto home = args.required<std::string>("homePath");
  if (!home) return command_failure(std::move(home).error());
  // The return type is spelled out so that the failure and the moved result both convert to a
  // CommandOutcome.
  return with_home_environment(
      context,
      [&](ostrel_host::HomeCommandEnvironment& environment, const fs::path&) -> CommandOutcome {
        auto copied = ostrel_host::copy_wsl_home_to_windows(environment, *home);
        if (!copied) return command_failure(std::move(copied).error());
        return std::move(*copied);
      });
}

}  // namespace tesselin::desktop

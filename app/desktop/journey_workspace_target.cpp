/*
 * Builds a JourneyWorkspaceTarget in two steps: read_target takes the id and the path from the
 * arguments, then a registry lookup fills in the workspace. Both entry points read the arguments
 * first, so a bad one fails before the lock is waited for or the registry is asked.
 * enter_journey_workspace looks up under a command scope and returns that scope with the target;
 * find_journey_workspace goes through registered_workspace_of and takes no scope.
 */
#include "desktop/journey_workspace_target.h"

#include <utility>

#include "journeys/journey_registry.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// The Journey's id, then the path as `path` asks, with nothing found yet.
support::Result<JourneyWorkspaceTarget, std::string> read_target(const CommandArgs& args,
                                                                 WorkspacePath path) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return std::unexpected(std::move(journey).error());
  JourneyWorkspaceTarget target{
      .journey_id = std::move(*journey), .relative_path = std::nullopt, .workspace = {}};
  // With WorkspacePath::none neither branch runs, so a relativePath that was sent goes unread and
  // the field stays empty.
  if (path == WorkspacePath::required) {
    auto relative = args.required<std::string>("relativePath");
    if (!relative) return std::unexpected(std::move(relative).error());
    target.relative_path = std::move(*relative);
  } else if (path == WorkspacePath::optional) {
    // An absent path is a success that holds nothing; the failure handled here is an argument that
    // could not be read.
    auto relative = args.optional<std::string>("relativePath");
    if (!relative) return std::unexpected(std::move(relative).error());
    target.relative_path = std::move(*relative);
  }
  return target;
}

}  // namespace

support::Result<fs::path, std::string> profile_folder_of(platform::WindowShell& shell) {
  auto folder = shell.profile_folder();
  if (!folder) return std::unexpected(folder.error().context);
  return std::move(*folder);
}

support::Result<fs::path, std::string> registered_workspace_of(CommandContext& context,
                                                               std::string_view journey_id) {
  auto root = command_app_data_folder(context);
  if (!root) return std::unexpected(std::move(root).error());
  // The profile folder is passed as a result and not unwrapped, so a shell that cannot name it
  // does not end the lookup here; the resolver receives the reason.
  return journeys::resolve_journey_workspace_path(*root, profile_folder_of(context.shell),
                                                  journey_id);
}

support::Result<LockedJourneyWorkspace, std::string> enter_journey_workspace(
    CommandContext& context, const CommandArgs& args, WorkspacePath path) {
  auto target = read_target(args, path);
  if (!target) return std::unexpected(std::move(target).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return std::unexpected(std::move(scope).error());
  auto workspace = journeys::resolve_journey_workspace_path(
      scope->app_data_root(), profile_folder_of(scope->shell()), target->journey_id);
  if (!workspace) return std::unexpected(std::move(workspace).error());
  // Filled in before the target is moved into the answer, so a caller does not see a successful
  // target whose lookup was skipped.
  target->workspace = std::move(*workspace);
  return LockedJourneyWorkspace{std::move(*scope), std::move(*target)};
}

support::Result<JourneyWorkspaceTarget, std::string> find_journey_workspace(CommandContext& context,
                                                                            const CommandArgs& args,
                                                                            WorkspacePath path) {
  auto target = read_target(args, path);
  if (!target) return std::unexpected(std::move(target).error());
  auto workspace = registered_workspace_of(context, target->journey_id);
  if (!workspace) return std::unexpected(std::move(workspace).error());
  target->workspace = std::move(*workspace);
  return target;
}

}  // namespace tesselin::desktop

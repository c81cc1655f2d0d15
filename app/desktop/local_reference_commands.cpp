/*
 * Reads the page's path arguments and hands them to the attachments code, which inspects, opens or
 * sorts the references. The three commands differ in what they hold meanwhile: inspecting takes
 * the bare command lock, opening takes nothing, and sorting enters a full scope because it needs
 * the application data folder and the shell.
 */
#include "desktop/local_reference_commands.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/journey_artifacts.h"
#include "attachments/local_references.h"
#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "journeys/journey_registry.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

CommandOutcome inspect_local_references_command(CommandContext& context, const CommandArgs& args) {
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return command_failure(std::move(paths).error());
  auto base = args.optional<std::string>("basePath");
  if (!base) return command_failure(std::move(base).error());
  // Only the lock: nothing here needs the application's own folders.
  const auto lock = take_desktop_command_lock(context.states);
  // The optional base is passed on as read, so a missing one reaches the inspection as an empty
  // optional and is not an error here.
  auto kept = attachments::inspect_local_references(*paths, *base);
  if (!kept) return command_failure(std::move(kept).error());
  return json(std::move(*kept));
}

// The context is unnamed because nothing of it is used. Success carries no data, so the page gets
// null.
CommandOutcome open_local_reference_command(CommandContext&, const CommandArgs& args) {
  auto path = args.required<std::string>("path");
  if (!path) return command_failure(std::move(path).error());
  auto base = args.optional<std::string>("basePath");
  if (!base) return command_failure(std::move(base).error());
  auto opened = attachments::open_local_reference(*path, *base);
  if (!opened) return command_failure(std::move(opened).error());
  return nullptr;
}

CommandOutcome classify_chat_local_reference_command(CommandContext& context,
                                                     const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto path = args.required<std::string>("path");
  if (!path) return command_failure(std::move(path).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // Begins as a failure so that it holds no path before the shell has answered; both branches
  // below replace it.
  support::Result<fs::path, std::string> profile = std::unexpected(std::string());
  if (auto folder = scope->shell().profile_folder()) {
    profile = std::move(*folder);
  } else {
    profile = std::unexpected(folder.error().context);
  }
  const auto workspace =
      journeys::resolve_journey_workspace_path(scope->app_data_root(), profile, *journey);
  // The workspace goes in as a result, failure included. An unresolved workspace therefore does
  // not end the command by itself; the classifier decides what it means for this path.
  auto sorted = attachments::classify_chat_local_reference(workspace, *path);
  if (!sorted) return command_failure(std::move(sorted).error());
  // An external file is answered by its kind alone. The relativePath key comes just with a
  // journey_document, so the page has to look at the kind first.
  if (sorted->kind == attachments::ChatLocalReferenceClass::Kind::external_file) {
    return json{{"kind", "external_file"}};
  }
  return json{{"kind", "journey_document"}, {"relativePath", std::move(sorted->relative_path)}};
}

}  // namespace tesselin::desktop

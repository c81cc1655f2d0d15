/*
 * Answers the page by reading a command's arguments first, then finding the place on disk or the
 * host, and last calling the journeys, attachments or platform code that does the work. The first
 * step that fails ends the command with its text, so later steps do not run. Commands that enter a
 * scope keep it in a local until their answer is built; those that start from
 * find_journey_workspace, directly or through find_workspace_artifact, do without the lock. The
 * briefing write takes the lock inside a callback instead, and the reveal may finish on its own
 * thread after the page has its answer.
 */
#include "desktop/journey_workspace_commands.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "attachments/journey_artifacts.h"
#include "attachments/local_references.h"
#include "desktop/command_guard.h"
#include "desktop/command_scope.h"
#include "desktop/journey_folder_context.h"
#include "desktop/journey_workspace_target.h"
#include "desktop/managed_states.h"
#include "desktop/this_build_binding.h"
#include "journeys/document_preview.h"
#include "journeys/journey_briefing.h"
#include "journeys/journey_folders.h"
#include "journeys/journey_memories.h"
#include "journeys/journey_registry.h"
#include "journeys/workspace_paths.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_home/host_runtime_location.h"
#include "platform/file_manager.h"
#include "platform/files.h"
#include "platform/panic_boundary.h"
#include "platform/platform_names.h"
#include "platform/window_shell.h"
#include "shell/external_url.h"
#include "shell/identifiers.h"
#include "support/unicode.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// How long the file manager may take to answer before its parent folder is opened instead.
constexpr std::chrono::milliseconds kFileManagerTimeout{10'000};

// The artifact of the workspace that the command's path names, found without the command
// lock: the workspace's root for a blank path.
support::Result<fs::path, std::string> find_workspace_artifact(CommandContext& context,
                                                               const CommandArgs& args) {
  // Asking for a required path makes a missing one fail here, so relative_path holds a value
  // wherever it is dereferenced below.
  auto target = find_journey_workspace(context, args, WorkspacePath::required);
  if (!target) return std::unexpected(std::move(target).error());
  // A path of spaces alone counts as blank and means the root. Trimming serves just this test: the
  // artifact lookup below gets the path as it was sent.
  if (support::trim_white_space(*target->relative_path).empty()) {
    return journeys::resolve_journey_workspace_root(target->workspace);
  }
  auto artifact = attachments::resolve_journey_artifact(target->workspace, *target->relative_path);
  if (!artifact) return std::unexpected(std::move(artifact).error());
  return std::move(artifact->path);
}

// The Journey's working folder as a turn finds it, made nowhere, under the command scope.
struct WorkingFolder {
  // Declared before the folder and so destroyed after it; whoever holds this struct holds the
  // scope too.
  CommandScope scope;
  journeys::ResolvedJourneyFolder folder;
};

// Reads the id before entering the scope, so a bad argument fails without waiting for the lock.
// The scope then moves into the answer, and the caller decides how long it lasts.
support::Result<WorkingFolder, std::string> enter_working_folder(CommandContext& context,
                                                                 const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return std::unexpected(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return std::unexpected(std::move(scope).error());
  // The binding's value is not used. The call is a gate that ends the command before any folder is
  // looked up.
  if (auto binding = resolve_this_build_binding(scope->app_data_root()); !binding) {
    return std::unexpected(std::move(binding).error());
  }
  const ostrel_host::HostAccess host = scope->host();
  // The callback holds host by reference, so host has to stay alive until resolve_journey_folder
  // has returned. It reduces a registry refresh to yes or no, which drops the refresh's own error
  // text.
  const auto folders = journey_folder_context(scope->app_data_root(), [&host] {
    return journeys::refresh_journey_registry_from_host(host).has_value();
  });
  // The false keeps the lookup from making the folder, so the path that comes back may name
  // nothing on disk yet.
  auto folder = journeys::resolve_journey_folder(folders, *journey, false);
  if (!folder) return std::unexpected(std::move(folder).error());
  return WorkingFolder{std::move(*scope), std::move(*folder)};
}

// Opens the folder with the desktop's opener; the failure is the system's reason.
support::Result<void, std::string> open_folder_with_opener(const fs::path& folder) {
  // A missing opener becomes a sentence that begins with its name, while a failed start passes on
  // its own reason.
  auto opener = shell::find_desktop_opener();
  if (!opener) return std::unexpected(std::string(platform::kDesktopOpener) + " was not found.");
  return shell::start_desktop_opener(*opener, folder.string());
}

// Shows the item selected in the session's file manager, asked in the background; when none
// answers, or the session has no bus, the folder that holds it is opened instead.
support::Result<void, std::string> reveal_in_file_manager(const fs::path& target) {
  constexpr std::string_view kCannotReveal = "Could not reveal the selected Artifact: ";
  // For "/a/b/notes.txt" the fallback folder is "/a/b". A bare "notes.txt" has no parent path, so
  // it stands in for its own parent.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : target;
  // Without a bus there is no file manager to ask, so the opener is started on the calling thread
  // and its failure can still reach the page.
  if (!platform::session_bus_named()) {
    auto opened = open_folder_with_opener(parent);
    if (!opened) return std::unexpected(std::string(kCannotReveal) + opened.error());
    return {};
  }
  // The thread outlives this call, so it takes copies of both paths. Success here means that the
  // thread started, not that the item was shown: the file manager may still take up to ten
  // seconds.
  auto started = platform::start_named_thread("reveal-item", [target, parent] {
    auto shown = platform::show_item_in_file_manager(target, kFileManagerTimeout);
    if (shown) return;
    // The page has had its answer by now, so when both ways fail the two reasons go to the error
    // stream.
    if (auto opened = open_folder_with_opener(parent); !opened) {
      std::fprintf(stderr, "reveal: neither the file manager (%s) nor the opener (%s) answered\n",
                   shown.error().context.c_str(), opened.error().c_str());
    }
  });
  if (!started) return std::unexpected(std::string(kCannotReveal) + started.error().context);
  return {};
}

}  // namespace

// Holds the scope from before the host is asked until the JSON is built. The id goes to the reader
// as sent, whereas the write below validates it first.
CommandOutcome read_journey_briefing_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto briefing = journeys::read_journey_briefing(scope->host(), *journey);
  if (!briefing) return command_failure(std::move(briefing).error());
  return journeys::briefing_to_json(*briefing);
}

// Checks the arguments, the id, the home and the runtime before the writer is called, so a failure
// in one of them costs no tool run. The writer then gets two callbacks, one to read the briefing
// again and one to describe the tool's process.
CommandOutcome write_journey_briefing_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto content = args.required<std::string>("content");
  if (!content) return command_failure(std::move(content).error());
  auto expected = args.required<std::string>("expectedUpdatedAt");
  if (!expected) return command_failure(std::move(expected).error());

  // No command lock here: the tool may take a minute, and only the two reads need it.
  auto id = shell::validate_journey_id(*journey);
  if (!id) return command_failure(std::move(id).error());
  // An id such as "-abc" is turned away even when it passes the validation above, because a
  // command-line tool can take a leading hyphen for an option.
  if (id->starts_with('-')) return command_failure(std::string(journeys::kBriefingHyphenId));
  auto app_data = command_app_data_folder(context);
  if (!app_data) return command_failure(std::move(app_data).error());
  auto home = ostrel_home::resolve_bound_ostrel_home(*app_data);
  if (!home) return command_failure(std::move(home.error().message));
  const ostrel_host::OstrelHostConfig& config = command_host_config(context);
  // The located runtime is dropped here: this is an early check, and the tool callback locates it
  // again when the run is near.
  if (auto runtime = config.locate(); !runtime) return command_failure(std::move(runtime).error());

  // Put together by hand, since this command enters no scope that could supply it.
  const ostrel_host::HostAccess host{context.states.ostrel_host, config, *app_data};
  // Both callbacks capture this function's locals by reference, so services must not be kept after
  // the call. The writer runs further down, while those locals are still alive.
  const journeys::BriefingWriteServices services{
      .reread =
          [&] {
            // The guard lives until the callback returns, which covers the whole read and leaves
            // the lock free while the tool runs.
            const auto lock = take_desktop_command_lock(context.states);
            return journeys::read_journey_briefing(host, *id);
          },
      // The runtime is checked against its pin receipt again just before the run, so the
      // script that runs is the one the receipt pins.
      .tool = [&]() -> support::Result<platform::ChildSpec, std::string> {
        auto runtime = config.locate();
        if (!runtime) return std::unexpected(std::move(runtime).error());
        // Anything but a regular file at the script's path, a folder for instance, gets the same
        // answer as a missing runtime.
        if (platform::inspect_entry(runtime->root / ostrel_home::kOstrelCliScript) !=
            platform::EntryKind::regular_file) {
          return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
        }
        return journeys::briefing_tool_child(*runtime, *home, *id);
      },
  };
  return guarded_command("write_journey_briefing", "The briefing write stopped: ", [&] {
    return command_outcome(
        journeys::write_journey_briefing_with_cli(services, *content, *expected));
  });
}

// Takes the same steps as the briefing read, but command_outcome turns the value and the error
// alike into the answer.
CommandOutcome list_journey_memories_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return command_outcome(journeys::list_journey_memories(scope->host(), *journey));
}

CommandOutcome read_journey_document_command(CommandContext& context, const CommandArgs& args) {
  auto entered = enter_journey_workspace(context, args, WorkspacePath::required);
  if (!entered) return command_failure(std::move(entered).error());
  // A reference into entered, which therefore has to stay in scope; it also keeps the command lock
  // held while the document is read.
  const JourneyWorkspaceTarget& target = entered->target;
  return command_outcome(journeys::read_journey_document(target.workspace, *target.relative_path));
}

CommandOutcome preview_journey_workspace_command(CommandContext& context, const CommandArgs& args) {
  auto working = enter_working_folder(context, args);
  if (!working) return command_failure(std::move(working).error());
  const journeys::ResolvedJourneyFolder& folder = working->folder;
  ordered_json answer = ordered_json::object();
  // The JSON library refuses to serialize text that is not UTF-8, so other bytes in the path are
  // replaced. The text is for display and can differ from the name on disk.
  answer["path"] = support::to_valid_utf8_lossy(folder.folder.string());
  // The key is present in each successful answer, with null when the folder came without a
  // warning.
  answer["note"] = folder.warning ? ordered_json(*folder.warning) : ordered_json(nullptr);
  return answer;
}

CommandOutcome open_journey_workspace_command(CommandContext& context, const CommandArgs& args) {
  auto working = enter_working_folder(context, args);
  if (!working) return command_failure(std::move(working).error());
  const fs::path& folder = working->folder.folder;
  // The lookup made nothing, so a Journey without a folder on disk is told so here instead of
  // having the shell open a missing path.
  if (!platform::is_folder_following_links(folder)) {
    return command_failure(support::to_valid_utf8_lossy(folder.string()) +
                           " does not exist yet. It is made when a turn runs there.");
  }
  return command_outcome(attachments::open_with_system_shell(folder));
}

CommandOutcome open_journey_folder_command(CommandContext& context, const CommandArgs& args) {
  // A blank path gives the workspace's root, so this command can open the whole workspace as well
  // as a folder inside it.
  auto target = find_workspace_artifact(context, args);
  if (!target) return command_failure(std::move(target).error());
  if (!platform::is_folder_following_links(*target)) {
    return command_failure("Selected Journey artifact is not a folder.");
  }
  return command_outcome(attachments::open_with_system_shell(*target));
}

CommandOutcome open_journey_document_command(CommandContext& context, const CommandArgs& args) {
  // Goes around find_workspace_artifact on purpose of its result: a blank path is not turned into
  // the root here but goes to the file check as it is.
  auto target = find_journey_workspace(context, args, WorkspacePath::required);
  if (!target) return command_failure(std::move(target).error());
  auto file = attachments::check_linked_artifact_is_file(target->workspace, *target->relative_path);
  if (!file) return command_failure(std::move(file).error());
  // The opener hands the file to its associated program; one that could run is refused.
  return command_outcome(attachments::open_with_system_shell(file->path));
}

CommandOutcome reveal_journey_artifact_command(CommandContext& context, const CommandArgs& args) {
  auto target = find_workspace_artifact(context, args);
  if (!target) return command_failure(std::move(target).error());
  // The type is ignored because a file and a folder can both be revealed; an error in reading the
  // status is what ends the command. Links are followed.
  std::error_code error;
  (void)fs::status(*target, error);
  if (error) return command_failure("Could not inspect the selected Journey artifact.");
  // Refused rather than converted as in the preview, because a path with replaced bytes would name
  // a different item.
  if (!support::is_valid_utf8(target->string())) {
    return command_failure(
        "The selected Artifact path is not supported by the system file manager.");
  }
  return command_outcome(reveal_in_file_manager(*target));
}

CommandOutcome choose_project_directory_command(CommandContext& context, const CommandArgs& args) {
  auto title = dialog_title(args, "Choose Journey project directory");
  if (!title) return command_failure(std::move(title).error());
  const auto chosen = context.shell.choose_folder(*title);
  // Closing the dialog without a choice is no failure: the page gets null and can tell it from a
  // path.
  if (!chosen) return nullptr;
  std::error_code error;
  // Looks at the chosen entry itself without following a link. With fs::status, a link to a
  // directory would look like a directory and get past the test below.
  const auto status = fs::symlink_status(*chosen, error);
  if (error) return command_failure("Could not inspect selected directory: " + error.message());
  // A missing entry can show up as a type instead of an error code, so this branch gives it the
  // same wording with the system's text for "no such file".
  if (status.type() == fs::file_type::not_found) {
    return command_failure("Could not inspect selected directory: " +
                           std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  if (fs::is_symlink(status) || !fs::is_directory(status)) {
    return command_failure("Selected project path is not a safe directory.");
  }
  return support::to_valid_utf8_lossy(chosen->string());
}

}  // namespace tesselin::desktop

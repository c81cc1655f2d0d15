// The start of the commands on a Journey's registered workspace: the Journey's id and, for
// most, a path inside the workspace, read as the bridge reads them, then the workspace the
// registry names for that Journey, found under the command lock or without it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_args.h"
#include "desktop/command_scope.h"
#include "support/result.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::desktop {

// Whether a command names a path inside the workspace ("relativePath"), after the Journey.
enum class WorkspacePath { none, required, optional };

struct JourneyWorkspaceTarget {
  std::string journey_id;
  // As sent; nothing when the command reads none or the optional one is absent.
  std::optional<std::string> relative_path;
  // The workspace as the registry names it, not yet made canonical.
  std::filesystem::path workspace;
};

// The user's profile folder as the shell names it; the failure is the shell's reason.
support::Result<std::filesystem::path, std::string> profile_folder_of(platform::WindowShell& shell);

// The registered workspace of the Journey, found without the command lock.
support::Result<std::filesystem::path, std::string> registered_workspace_of(
    CommandContext& context, std::string_view journey_id);

// The arguments, then the command scope, then the workspace: the scope, and the lock with it,
// lives as long as the answer.
struct LockedJourneyWorkspace {
  CommandScope scope;
  JourneyWorkspaceTarget target;
};
support::Result<LockedJourneyWorkspace, std::string> enter_journey_workspace(
    CommandContext& context, const CommandArgs& args, WorkspacePath path);

// The arguments, then the workspace, without the command lock: for the synchronous commands,
// which only read the registry file and the disk.
support::Result<JourneyWorkspaceTarget, std::string> find_journey_workspace(CommandContext& context,
                                                                            const CommandArgs& args,
                                                                            WorkspacePath path);

}  // namespace tesselin::desktop

// The shell operations the page may call ("plugin:<module>|<command>"), on the WindowShell.
#pragma once

#include <span>
#include <string_view>

#include "desktop/command_args.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

using PluginImplementation = CommandOutcome (*)(platform::WindowShell& shell,
                                                const platform::PageCall& call,
                                                const CommandArgs& args);

struct PluginOperation {
  std::string_view name;
  PluginImplementation run;
};

// Exactly the shell operations the page uses, and no more: a page that is taken over can
// reach nothing else of the shell. Access control grants these and only these; the
// dispatch runs them from the same rows. The operations:
//   window show, hide, set_focus, unminimize, close: none; they act on the calling window.
//   event listen {"event"}: answers a listener id; the page keeps its own listener registry,
//     so the id only has to be unique. unlisten {"eventId"}: answers null.
//   app version, name: none; the configured version and product name.
//   path resolve_directory {"directory": "home"}: the user's home folder as text; other
//     folder names are refused.
//   clipboard-manager write_text {"text"}: answers null.
//   updater check: null, as this build has no self-update; download_and_install and
//     process restart are refused with one sentence each.
std::span<const PluginOperation> plugin_operations();

// Exact and case-sensitive; nothing for a name outside the table.
const PluginOperation* find_plugin_operation(std::string_view name);

// Runs one admitted shell operation for the calling window. An operation outside the
// table is "Command {name} not found".
CommandOutcome run_plugin_command(platform::WindowShell& shell, const platform::PageCall& call);

inline constexpr std::string_view kNoSelfUpdateText =
    "This build of Tesselin does not update itself.";
inline constexpr std::string_view kNoRestartText =
    "This build of Tesselin does not restart itself; quit and open it again.";

}  // namespace tesselin::desktop

// The shell operations the page may call ("plugin:<module>|<command>"), on the WindowShell.
#pragma once

#include <span>
#include <string_view>

#include "desktop/command_args.h"
#include "desktop/command_table.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

using PluginImplementation = CommandOutcome (*)(platform::WindowShell& shell,
                                                const platform::PageCall& call,
                                                const CommandArgs& args);

// An operation either acts on the shell alone, at once on the event loop (`run`), or is a
// command of `mode` over the managed states (`command`), as the updater's are.
struct PluginOperation {
  std::string_view name;
  PluginImplementation run = nullptr;
  CommandImplementation command = nullptr;
  CommandMode mode = CommandMode::sync;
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
//   updater check, download_and_install and process restart: desktop/updater_commands.h.
std::span<const PluginOperation> plugin_operations();

// Exact and case-sensitive; nothing for a name outside the table.
const PluginOperation* find_plugin_operation(std::string_view name);

// Runs one admitted shell operation that acts on the shell alone, for the calling window.
// An operation outside the table, or one that is a command, is "Command {name} not found".
CommandOutcome run_plugin_command(platform::WindowShell& shell, const platform::PageCall& call);

}  // namespace tesselin::desktop

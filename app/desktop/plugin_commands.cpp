/*
 * Answers the page's "plugin:" calls from one constant table that ties each exact name to a
 * function. Rows with `run` act on the WindowShell and are carried out by run_plugin_command. Rows
 * with `command` leave `run` null and are refused there, since they work on the managed states and
 * need a CommandContext. A handler that takes arguments reads them first and answers a failure
 * before it acts. The only state kept here is the counter behind the listener ids.
 */
#include "desktop/plugin_commands.h"

#include <atomic>
#include <cstdint>

#include "desktop/app_config.h"
#include "desktop/command_table.h"
#include "desktop/updater_commands.h"
#include "platform/environment.h"

namespace tesselin::desktop {
namespace {

using Shell = platform::WindowShell;
using Call = platform::PageCall;

// The shell's own error is dropped: for a label "main" the page gets "The window main is not
// available." whatever went wrong, and null on success.
CommandOutcome window_outcome(const support::Status& status, std::string_view label) {
  if (!status) return command_failure("The window " + std::string(label) + " is not available.");
  return nullptr;
}

// The label comes from the call and not from its arguments, so no argument can point this at
// another window. The five operations below keep the same rule.
CommandOutcome show(Shell& shell, const Call& call, const CommandArgs&) {
  return window_outcome(shell.show_window(call.window_label), call.window_label);
}
CommandOutcome hide(Shell& shell, const Call& call, const CommandArgs&) {
  return window_outcome(shell.hide_window(call.window_label), call.window_label);
}
CommandOutcome set_focus(Shell& shell, const Call& call, const CommandArgs&) {
  return window_outcome(shell.focus_window(call.window_label), call.window_label);
}
CommandOutcome unminimize(Shell& shell, const Call& call, const CommandArgs&) {
  return window_outcome(shell.unminimize_window(call.window_label), call.window_label);
}
CommandOutcome hide_tooltips(Shell& shell, const Call& call, const CommandArgs&) {
  return window_outcome(shell.hide_tooltips(call.window_label), call.window_label);
}
CommandOutcome close(Shell& shell, const Call& call, const CommandArgs&) {
  return window_outcome(shell.close_window(call.window_label), call.window_label);
}

// The event name must be present but is not kept, as nothing is registered here. The counter is
// shared by all windows and atomic, so ids start at 1 and do not repeat while the process runs; a
// refused call uses up no number.
CommandOutcome listen(Shell&, const Call&, const CommandArgs& args) {
  static std::atomic<std::uint64_t> next{1};
  auto event = args.required<std::string>("event");
  if (!event) return command_failure(event.error());
  return next.fetch_add(1);
}

// No listener is stored under the id, so an unknown or repeated one is answered with null too;
// only an id that cannot be read is refused.
CommandOutcome unlisten(Shell&, const Call&, const CommandArgs& args) {
  auto id = args.required<std::uint64_t>("eventId");
  if (!id) return command_failure(id.error());
  return nullptr;
}

CommandOutcome version(Shell&, const Call&, const CommandArgs&) {
  return std::string(app_version());
}
CommandOutcome name(Shell&, const Call&, const CommandArgs&) { return std::string(kProductName); }

CommandOutcome resolve_directory(Shell&, const Call&, const CommandArgs& args) {
  auto directory = args.required<std::string>("directory");
  if (!directory) return command_failure(directory.error());
  // The comparison is exact, so "Home" or an empty name is refused before the home folder is
  // looked up.
  if (*directory != "home") {
    return command_failure("The folder " + *directory + " is not one Tesselin can name.");
  }
  const auto home = platform::home_folder();
  if (!home) return command_failure("Your home folder is unavailable.");
  return home->string();
}

CommandOutcome write_text(Shell& shell, const Call&, const CommandArgs& args) {
  auto text = args.required<std::string>("text");
  if (!text) return command_failure(text.error());
  if (!shell.write_clipboard_text(*text)) {
    return command_failure("The text could not be put on the clipboard.");
  }
  return nullptr;
}

// A row fills either `run` or `command`; the nullptr in the last rows stands in the place of
// `run`, and `mode` matters only for those. The array lives as long as the program, so the span
// and the row pointers handed out below stay valid.
constexpr PluginOperation kPluginOperations[] = {
    {"plugin:window|show", &show},
    {"plugin:window|hide", &hide},
    {"plugin:window|set_focus", &set_focus},
    {"plugin:window|unminimize", &unminimize},
    {"plugin:window|hide_tooltips", &hide_tooltips},
    {"plugin:window|close", &close},
    {"plugin:event|listen", &listen},
    {"plugin:event|unlisten", &unlisten},
    {"plugin:app|version", &version},
    {"plugin:app|name", &name},
    {"plugin:path|resolve_directory", &resolve_directory},
    {"plugin:clipboard-manager|write_text", &write_text},
    {"plugin:process|restart", nullptr, &process_restart_command, CommandMode::sync},
    {"plugin:updater|check", nullptr, &update_check_command, CommandMode::task},
    {"plugin:updater|download_and_install", nullptr, &update_download_and_install_command,
     CommandMode::task},
};

}  // namespace

std::span<const PluginOperation> plugin_operations() { return kPluginOperations; }

const PluginOperation* find_plugin_operation(std::string_view name) {
  for (const auto& operation : kPluginOperations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

CommandOutcome run_plugin_command(platform::WindowShell& shell, const platform::PageCall& call) {
  const PluginOperation* operation = find_plugin_operation(call.command);
  // A command row such as "plugin:updater|check" gets the same answer as an unknown name; the
  // second test also keeps its null `run` from being called.
  if (operation == nullptr || operation->run == nullptr) {
    return command_failure(command_not_found_text(call.command));
  }
  const CommandArgs args(call.command, call.args, call.bytes_payload);
  return operation->run(shell, call, args);
}

}  // namespace tesselin::desktop

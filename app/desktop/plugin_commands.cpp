#include "desktop/plugin_commands.h"

#include <atomic>
#include <cstdint>

#include "desktop/app_config.h"
#include "desktop/command_table.h"
#include "platform/environment.h"

namespace tesselin::desktop {
namespace {

CommandOutcome window_outcome(const support::Status& status, std::string_view label) {
  if (!status) return command_failure("The window " + std::string(label) + " is not available.");
  return nullptr;
}

std::uint64_t next_listener_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

CommandOutcome run_plugin_command(platform::WindowShell& shell, const platform::PageCall& call) {
  const std::string_view name = call.command;
  const std::string_view label = call.window_label;
  const CommandArgs args(name, call.args, call.bytes_payload);
  if (name == "plugin:window|show") return window_outcome(shell.show_window(label), label);
  if (name == "plugin:window|hide") return window_outcome(shell.hide_window(label), label);
  if (name == "plugin:window|set_focus") return window_outcome(shell.focus_window(label), label);
  if (name == "plugin:window|unminimize") {
    return window_outcome(shell.unminimize_window(label), label);
  }
  if (name == "plugin:window|close") return window_outcome(shell.close_window(label), label);
  if (name == "plugin:event|listen") {
    auto event = args.required<std::string>("event");
    if (!event) return command_failure(event.error());
    return next_listener_id();
  }
  if (name == "plugin:event|unlisten") {
    auto id = args.required<std::uint64_t>("eventId");
    if (!id) return command_failure(id.error());
    return nullptr;
  }
  if (name == "plugin:app|version") return std::string(kVersion);
  if (name == "plugin:app|name") return std::string(kProductName);
  if (name == "plugin:path|resolve_directory") {
    auto directory = args.required<std::string>("directory");
    if (!directory) return command_failure(directory.error());
    if (*directory != "home") {
      return command_failure("The folder " + *directory + " is not one Tesselin can name.");
    }
    const auto home = platform::home_folder();
    if (!home) return command_failure("Your home folder is unavailable.");
    return home->string();
  }
  if (name == "plugin:clipboard-manager|write_text") {
    auto text = args.required<std::string>("text");
    if (!text) return command_failure(text.error());
    if (!shell.write_clipboard_text(*text)) {
      return command_failure("The text could not be put on the clipboard.");
    }
    return nullptr;
  }
  if (name == "plugin:updater|check") return nullptr;
  if (name == "plugin:updater|download_and_install") {
    return command_failure(std::string(kNoSelfUpdateText));
  }
  if (name == "plugin:process|restart") return command_failure(std::string(kNoRestartText));
  return command_failure(command_not_found_text(name));
}

}  // namespace tesselin::desktop

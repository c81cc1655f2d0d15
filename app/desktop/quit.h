// The quit protocol, the application menu with its own quit item, and the second launch.
#pragma once

#include <cstddef>
#include <string_view>

#include "desktop/command_args.h"
#include "desktop/desktop_quit_state.h"
#include "pi_runtime/pi_process_state.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

inline constexpr std::string_view kQuitMenuItemId = "ostrel-desktop-quit";
inline constexpr std::string_view kQuitMenuAccelerator = "CmdOrCtrl+Q";
inline constexpr std::string_view kQuitRequestedEvent = "ostrel-desktop-quit-requested";
// The main window's close button, handed to the page, which quits or hides the window.
inline constexpr std::string_view kWindowCloseRequestedEvent = "tesselin-window-close-requested";

// A second request while one is pending exits with code 0; the first raises the flag and
// asks the page to confirm.
void request_desktop_quit(platform::WindowShell& shell, DesktopQuitState& quit);

// The shell's default menu with its predefined "Quit ..." item replaced by our own, which
// asks the page first. Looks only at the direct items of top-level submenus; the first match
// is taken out and the own item appended at the end of the same submenu. A menu without such
// an item is answered unchanged.
support::Result<platform::Menu> build_app_menu(const platform::Menu& default_menu);

void on_menu_event(platform::WindowShell& shell, DesktopQuitState& quit, std::string_view id);

// Show, unminimize and focus the main window; each failure is ignored.
void focus_main_window(platform::WindowShell& shell);

// Asks every live Pi child (at most the registry's limit) to terminate, after the registry's
// lock has been released, and does not wait; from then on every turn ends its Pi (killing it
// after the turn's grace) and sends no new prompt. A poisoned registry stops nothing. Answers
// how many children were asked.
std::size_t stop_all_pi_children(pi_runtime::PiProcessState& state);

CommandOutcome confirm_desktop_quit_command(CommandContext& context, const CommandArgs& args);
CommandOutcome cancel_desktop_quit_command(CommandContext& context, const CommandArgs& args);
CommandOutcome desktop_close_quits_app_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop

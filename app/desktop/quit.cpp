/*
 * Turns a wish to quit into a question to the page and, once confirmed, into an exit. The shared
 * quit_requested flag carries the state: the first request raises it and emits the event,
 * confirming requests the exit with it raised, and cancelling lowers it so that the next request
 * asks again. The menu's own quit item joins this path through its id. Stopping the Pi children is
 * a separate step with a flag of its own.
 */
#include "desktop/quit.h"

#include <vector>

#include "desktop/app_config.h"
#include "desktop/managed_states.h"
#include "pi_runtime/pi_rpc_channel.h"

namespace tesselin::desktop {
namespace {

// Case and the trailing space both count: "Quit Tesselin" matches, "quit Tesselin" and the four
// bytes of "Quit" do not.
bool is_predefined_quit(const platform::MenuItem& item) {
  return item.kind == platform::MenuItem::Kind::predefined && item.text.size() >= 5 &&
         item.text.starts_with("Quit ");
}

}  // namespace

void request_desktop_quit(platform::WindowShell& shell, DesktopQuitState& quit) {
  if (quit.quit_requested.load()) {
    shell.request_exit(0);
    return;
  }
  quit.quit_requested.exchange(true);
  shell.emit(kQuitRequestedEvent, nullptr);
}

support::Result<platform::Menu> build_app_menu(const platform::Menu& default_menu) {
  platform::Menu menu = default_menu;
  for (auto& top : menu) {
    if (top.kind != platform::MenuItem::Kind::submenu) continue;
    for (std::size_t i = 0; i < top.items.size(); ++i) {
      if (!is_predefined_quit(top.items[i])) continue;
      platform::MenuItem own;
      own.kind = platform::MenuItem::Kind::normal;
      own.id = std::string(kQuitMenuItemId);
      own.text = top.items[i].text;
      own.enabled = true;
      own.accelerator = std::string(kQuitMenuAccelerator);
      // Comes after the text was copied, because erasing destroys the item it was read from. The
      // return that follows keeps the loop from going on with shifted indexes.
      top.items.erase(top.items.begin() + static_cast<std::ptrdiff_t>(i));
      top.items.push_back(std::move(own));
      return menu;
    }
  }
  return menu;
}

void on_menu_event(platform::WindowShell& shell, DesktopQuitState& quit, std::string_view id) {
  if (id == kQuitMenuItemId) request_desktop_quit(shell, quit);
}

void focus_main_window(platform::WindowShell& shell) {
  if (!shell.has_window(kMainWindowLabel)) return;
  (void)shell.show_window(kMainWindowLabel);
  (void)shell.unminimize_window(kMainWindowLabel);
  (void)shell.focus_window(kMainWindowLabel);
}

std::size_t stop_all_pi_children(pi_runtime::PiProcessState& state) {
  // Before the list is taken: a turn attaching its Pi after it sees the flag itself.
  state.exiting.store(true);
  std::vector<pi_runtime::LivePiChild> live;
  {
    auto registry = state.registry.lock();
    // Without the list nothing is killed and 0 is answered, but `exiting` stays raised.
    if (!registry) return 0;
    live = pi_runtime::list_live_pi_children(**registry);
  }
  std::size_t asked = 0;
  for (const auto& child : live) {
    if (asked == 4) break;
    if (child.child) (void)pi_runtime::kill_pi_child(*child.child);
    ++asked;
  }
  return asked;
}

CommandOutcome confirm_desktop_quit_command(CommandContext& context, const CommandArgs&) {
  // Raised even when no request came before, so that a later exit request without a code is let
  // through instead of asking the page again.
  context.states.desktop_quit.quit_requested.exchange(true);
  context.shell.request_exit(0);
  return nullptr;
}

CommandOutcome cancel_desktop_quit_command(CommandContext& context, const CommandArgs&) {
  context.states.desktop_quit.quit_requested.exchange(false);
  return nullptr;
}

CommandOutcome desktop_close_quits_app_command(CommandContext&, const CommandArgs&) { return true; }

}  // namespace tesselin::desktop

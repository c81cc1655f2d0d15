// The application's menu bar: the default menu, and the program's menu installed as GIO
// actions with their accelerators.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace tesselin::platform::gtk {

// The menu the program starts from: the application's submenu (about, hide, quit) and
// the edit submenu.
Menu default_menu(const AppSettings& settings);

// What the menu's items act on; asked each time an item is chosen.
class MenuTarget {
 public:
  // One of the program's own items.
  virtual void menu_item_chosen(const std::string& id) = 0;
  // The quit item: the platform's exit request.
  virtual void quit_chosen() = 0;
  // The window and its view, or nullptr once they are gone.
  virtual GtkWindow* menu_window() = 0;
  virtual WebKitWebView* menu_view() = 0;

 protected:
  ~MenuTarget() = default;
};

// Installs menus as the application's menu bar. Must outlive the application's actions
// (they call back into it).
class AppMenu {
 public:
  AppMenu(GtkApplication* app, const AppSettings& settings, MenuTarget& target)
      : app_(app), settings_(settings), target_(target) {}
  AppMenu(const AppMenu&) = delete;
  AppMenu& operator=(const AppMenu&) = delete;

  void install(const Menu& menu);

 private:
  void append_items(GMenu* menu, const std::vector<MenuItem>& items);
  std::string add_action(const MenuItem& item);
  std::function<void()> predefined_action(std::string_view role);

  GtkApplication* app_;
  const AppSettings& settings_;
  MenuTarget& target_;
  std::vector<std::function<void()>> actions_;
};

}  // namespace tesselin::platform::gtk

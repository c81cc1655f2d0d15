/*
 * Builds the default menu as a tree of MenuItem values and turns such a tree into GIO menus backed
 * by application actions. install() walks the tree through append_items(), which asks add_action()
 * for the action of a clickable item and links the entry to it as "app." plus the action's name.
 * The callbacks are kept in actions_, and a name carries its callback's index there, so activation
 * goes from name to index to callback.
 */
#include "platform/gtk/app_menu.h"

#include <utility>

#include "platform/gtk/accelerator.h"
#include "platform/panic_boundary.h"

namespace tesselin::platform::gtk {
namespace {

// The role picks the behaviour in predefined_action(), so it must be one of the strings compared
// there, or the item is left out of the menu. An empty accelerator registers no shortcut.
MenuItem predefined(std::string role, std::string text, std::string accelerator = {}) {
  MenuItem item;
  item.kind = MenuItem::Kind::predefined;
  item.role = std::move(role);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}

MenuItem submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItem::Kind::submenu;
  item.text = std::move(text);
  item.items = std::move(items);
  return item;
}

}  // namespace

Menu default_menu(const AppSettings& settings) {
  const std::string& name = settings.product_name;
  // The edit items carry no accelerators: the web view already answers the usual keys
  // itself, and an application accelerator would take them away from it.
  return {
      submenu(name, {predefined("about", "About " + name), separator(),
                     predefined("hide", "Hide " + name), separator(),
                     predefined("quit", "Quit " + name, "CmdOrCtrl+Q")}),
      submenu("Edit", {predefined("undo", "Undo"), predefined("redo", "Redo"), separator(),
                       predefined("cut", "Cut"), predefined("copy", "Copy"),
                       predefined("paste", "Paste"), predefined("select-all", "Select All")}),
  };
}

void AppMenu::install(const Menu& menu) {
  GMenu* bar = g_menu_new();
  append_items(bar, menu);
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  // The application holds its own reference to the model, so ours is given back.
  g_object_unref(bar);
}

// Separators split a GMenu into sections, which GTK draws with a line between.
void AppMenu::append_items(GMenu* menu, const std::vector<MenuItem>& items) {
  GMenu* section = g_menu_new();
  // Closes the current section and opens a fresh one. Empty sections are skipped, so a leading,
  // trailing or doubled separator adds nothing: A, separator, separator, B gives two sections.
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        flush();
        break;
      case MenuItem::Kind::submenu: {
        GMenu* sub = g_menu_new();
        // Recurses with the submenu as the parent, so separators inside it split that submenu
        // alone.
        append_items(sub, item.items);
        g_menu_append_submenu(section, item.text.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case MenuItem::Kind::normal:
      case MenuItem::Kind::predefined: {
        const std::string action = add_action(item);
        // An empty name means a role without a behaviour; the item gets no entry.
        if (action.empty()) break;
        const std::string detailed = "app." + action;
        GMenuItem* entry = g_menu_item_new(item.text.c_str(), detailed.c_str());
        if (!item.accelerator.empty()) {
          // An accelerator that cannot be translated costs the item its shortcut, not its place in
          // the menu.
          if (auto accel = gtk_accelerator(item.accelerator)) {
            // GTK reads this list up to the null entry.
            const char* accels[] = {accel->c_str(), nullptr};
            gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
          }
        }
        g_menu_append_item(section, entry);
        g_object_unref(entry);
        break;
      }
    }
  }
  flush();
  // flush() leaves a new, empty section behind, which is released here.
  g_object_unref(section);
}

// Item ids are the program's text; actions get names of our own so that no id can
// fall outside GIO's action name rules or collide with another action.
std::string AppMenu::add_action(const MenuItem& item) {
  std::function<void()> activate;
  if (item.kind == MenuItem::Kind::normal) {
    // The id is copied, since the callback stays in actions_ and may outlive the item.
    activate = [this, id = item.id] {
      run_guarded("menu " + id, [&] { target_.menu_item_chosen(id); });
    };
  } else {
    activate = predefined_action(item.role);
    // Returns before anything is stored, so a dropped item uses up no index.
    if (!activate) return {};
  }
  // The size before the push is the index the callback will have: with three stored, the name is
  // "menu-3". Nothing here clears actions_, so a later install goes on counting and its names stay
  // distinct.
  const std::string name = "menu-" + std::to_string(actions_.size());
  actions_.push_back(std::move(activate));
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_simple_action_set_enabled(action, item.enabled);
  g_signal_connect(action, "activate",
                   G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                     auto* menu = static_cast<AppMenu*>(self);
                     const std::string name = g_action_get_name(G_ACTION(action));
                     // Skips the five characters of "menu-", so "menu-12" gives index 12.
                     const std::size_t index = std::stoul(name.substr(5));
                     if (index < menu->actions_.size()) menu->actions_[index]();
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  g_object_unref(action);
  return name;
}

std::function<void()> AppMenu::predefined_action(std::string_view role) {
  // Makes a callback that asks for the view when it runs and does nothing if there is none. The
  // command is kept as a bare pointer, so it must be a string constant, as the ones passed below
  // are.
  auto editing = [this](const char* command) {
    return [this, command] {
      if (WebKitWebView* view = target_.menu_view()) {
        webkit_web_view_execute_editing_command(view, command);
      }
    };
  };
  if (role == "quit") return [this] { target_.quit_chosen(); };
  if (role == "about") {
    return [this] {
      gtk_show_about_dialog(target_.menu_window(), "program-name", settings_.product_name.c_str(),
                            "version", settings_.version.c_str(), nullptr);
    };
  }
  // A hidden window could not be found again on a desktop without a dock; minimise.
  if (role == "hide" || role == "minimize") {
    return [this] {
      if (GtkWindow* window = target_.menu_window()) gtk_window_iconify(window);
    };
  }
  if (role == "undo") return editing(WEBKIT_EDITING_COMMAND_UNDO);
  if (role == "redo") return editing(WEBKIT_EDITING_COMMAND_REDO);
  if (role == "cut") return editing(WEBKIT_EDITING_COMMAND_CUT);
  if (role == "copy") return editing(WEBKIT_EDITING_COMMAND_COPY);
  if (role == "paste") return editing(WEBKIT_EDITING_COMMAND_PASTE);
  if (role == "select-all" || role == "selectAll") {
    return editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }
  return {};
}

}  // namespace tesselin::platform::gtk

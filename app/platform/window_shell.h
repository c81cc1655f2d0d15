// The window shell: the native application, its one web-view window, menus, dialogs and
// the bridge between the page and the back end, as the rest of the program sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tesselin::platform {

class EventLoop;

// One window of the configuration. Sizes are the content area in logical pixels.
struct WindowSettings {
  std::string label = "main";
  std::string title;
  // The entry page, a path served by WindowShellDelegate::serve_asset ("index.html").
  std::string url = "index.html";
  int width = 1100;
  int height = 760;
  int min_width = 860;
  int min_height = 620;
  // Created hidden; the program shows it once its geometry is applied.
  bool visible = false;
};

struct AppSettings {
  // The application identifier: the single-instance name on the session bus.
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowSettings window;
  // Driven by a WebDriver session (the program was started with --automation).
  bool automation = false;
};

// A rectangle in physical pixels of the desktop's virtual screen.
struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The application menu as a tree the program may rewrite before the shell builds it.
struct MenuItem {
  enum class Kind { normal, predefined, submenu, separator };
  Kind kind = Kind::normal;
  // For normal items: the id reported to on_menu_event.
  std::string id;
  // What the item shows; for predefined items the shell's own text ("Quit Tesselin for Ostrel").
  std::string text;
  // For predefined items: what the shell does itself ("quit", "about", ...).
  std::string role;
  // "CmdOrCtrl+Q" style; empty for none.
  std::string accelerator;
  bool enabled = true;
  std::vector<MenuItem> items;  // for submenus
};
using Menu = std::vector<MenuItem>;

enum class WindowEvent { moved, resized, focused, unfocused, other };

// A file served to the page from the embedded front end.
struct Asset {
  std::string bytes;
  std::string content_type;
  // Sent as the response's Content-Security-Policy header; empty sends none.
  std::string content_security_policy;
};

// The files on the clipboard, as the system keeps their list; the program parses it.
struct ClipboardFileList {
  enum class Format {
    // "text/uri-list": file URIs, one a line.
    uri_list,
    // "x-special/gnome-copied-files": "copy" or "cut", then file URIs, one a line.
    gnome_copied_files,
    // A drop-file block (a DROPFILES header and its list of names).
    dropfiles,
  };
  Format format = Format::uri_list;
  std::string bytes;
};

// The kinds of file an open dialog offers: a name for the user and the extensions, without
// their dot.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The largest clipboard file list the shell hands over.
inline constexpr std::size_t kMaxClipboardFileListBytes = 4'194'304;

// One call of the page: a command name and its arguments.
struct PageCall {
  std::string command;
  // The argument object; an empty object when the page sent none.
  nlohmann::json args = nlohmann::json::object();
  // True when the page sent raw bytes instead of an argument object.
  bool bytes_payload = false;
  std::string bytes;
  // The label of the calling window and the origin of its page as the shell saw them
  // ("tesselin://localhost" for the program's own page).
  std::string window_label;
  std::string origin;
};

// The most that one answer or one event to the page holds, as JSON text. The page reads
// an answer whole (WebKit hands it over as one string, and the page parses it at once),
// as the command driver's reader reads one line: a longer one is refused with
// kPageAnswerTooLong (an event is not sent), and what can be longer is asked for page by
// page.
inline constexpr std::size_t kPageMessageMaxBytes = 128u << 20;
inline constexpr std::string_view kPageAnswerTooLong =
    "The answer is longer than the page takes (128 MiB).";

// The one answer to a PageCall. Thread-safe; the first answer wins and later ones are
// ignored. A reply dropped unanswered rejects the call, so the page never waits for ever.
class CallReply {
 public:
  virtual ~CallReply() = default;
  // The value goes to the page as it is, its objects' members in their order.
  virtual void resolve(nlohmann::ordered_json value) = 0;
  // An answer already written as JSON text (one written straight from a file): sent as it
  // is where the shell writes text; by default read back into a value.
  virtual void resolve_text(std::string json_text);
  virtual void reject(std::string error) = 0;
};

// What the shell calls back into the program. Every call arrives on the event-loop thread.
class WindowShellDelegate {
 public:
  virtual ~WindowShellDelegate() = default;

  // Called once while the application is built; answers the menu to install.
  virtual support::Result<Menu> build_menu(const Menu& default_menu) = 0;
  // After the windows exist (hidden) and before on_ready; a failure ends the program.
  virtual support::Status on_setup() = 0;
  virtual void on_ready() = 0;
  // An exit request: `code` is present when the program asked to exit with a code, absent
  // when the platform asked (the main window's close button, the session ending). Answer
  // true to prevent the exit.
  virtual bool on_exit_requested(std::optional<int> code) = 0;
  // The window's close button (or a close by the program): the window stays open, and
  // the delegate decides what follows.
  virtual void on_close_requested(std::string_view label) = 0;
  virtual void on_window_event(std::string_view label, WindowEvent event) = 0;
  virtual void on_menu_event(std::string_view id) = 0;
  // Another launch of the program handed over to this one.
  virtual void on_second_launch(const std::vector<std::string>& args,
                                const std::filesystem::path& working_folder) = 0;
  virtual void on_page_call(PageCall call, std::shared_ptr<CallReply> reply) = 0;
  // The page's request for a path of the program's own origin, still percent-encoded as
  // the request carries it (the delegate decodes it); nothing answers a 404.
  virtual std::optional<Asset> serve_asset(std::string_view path) = 0;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Builds the application (menu, the hidden window), runs on_setup and on_ready, then
  // the event loop until an exit proceeds; answers the process's exit code. When another
  // instance already runs, hands over to it and answers 0 without building anything.
  virtual int run(const AppSettings& settings, WindowShellDelegate& delegate) = 0;

  // Thread-safe: runs work on the event-loop thread.
  virtual EventLoop& event_loop() = 0;
  // Thread-safe: delivers a named event with its payload to every page listening, its
  // objects' members in their order.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Asks the application to exit with a code; on_exit_requested sees the code.
  virtual void request_exit(int code) = 0;

  // Window operations, event-loop thread only. A missing window is an error.
  virtual bool has_window(std::string_view label) = 0;
  virtual support::Status show_window(std::string_view label) = 0;
  virtual support::Status hide_window(std::string_view label) = 0;
  virtual support::Status unminimize_window(std::string_view label) = 0;
  virtual support::Status focus_window(std::string_view label) = 0;
  // As the window's close button: reaches on_close_requested.
  virtual support::Status close_window(std::string_view label) = 0;
  // Hides the tooltip the window shows and holds its tooltips back until the pointer
  // moves: a dialog or menu that opened under a still pointer is not covered by the
  // tooltip of what lay there before.
  virtual support::Status hide_tooltips(std::string_view label) = 0;
  virtual support::Result<bool> is_minimized(std::string_view label) = 0;
  virtual support::Result<bool> is_fullscreen(std::string_view label) = 0;
  virtual support::Result<bool> is_maximized(std::string_view label) = 0;
  virtual support::Result<bool> is_visible(std::string_view label) = 0;
  // The window's position and size, in the same terms set_window_size and
  // set_window_position apply them, so a frame read and set again does not move or grow
  // the window.
  virtual support::Result<PixelRect> window_frame(std::string_view label) = 0;
  virtual support::Status set_window_size(std::string_view label, std::int64_t width,
                                          std::int64_t height) = 0;
  virtual support::Status set_window_position(std::string_view label, std::int64_t x,
                                              std::int64_t y) = 0;
  virtual support::Status set_window_icon(std::string_view label,
                                          std::span<const std::uint8_t> png) = 0;
  // Each monitor's work area (the part not covered by panels), in the shell's order.
  virtual support::Result<std::vector<PixelRect>> monitor_work_areas() = 0;

  // Modal dialogs on the event-loop thread; nothing answers a cancelled dialog.
  virtual std::optional<std::vector<std::filesystem::path>> choose_files(std::string_view title,
                                                                         bool multiple) = 0;
  virtual std::optional<std::filesystem::path> choose_folder(std::string_view title) = 0;
  // Thread-safe: the open dialog for one file of the filter's kinds. It runs on the
  // event-loop thread; a caller on another thread waits, holding nothing of the shell's,
  // until the user answers. Nothing when the dialog is cancelled or the shell is ending.
  virtual std::optional<std::filesystem::path> choose_file(std::string_view title,
                                                           const FileFilter& filter) = 0;

  virtual support::Status write_clipboard_text(std::string_view text) = 0;
  // Thread-safe: the clipboard's list of files, or nothing when it holds none, holds one
  // over kMaxClipboardFileListBytes, or cannot be read within a short wait.
  virtual std::optional<ClipboardFileList> read_clipboard_files() = 0;

  // The application data folder: platform::application_data_folder of the identifier.
  virtual support::Result<std::filesystem::path> app_data_folder() = 0;
  // The user's profile folder (the home folder): platform::home_folder.
  virtual support::Result<std::filesystem::path> profile_folder() = 0;
};

}  // namespace tesselin::platform

/*
 * Runs a GTK application with one window around a web view, and passes what happens in the window,
 * the menu and the page to a delegate. The run method enters the GTK loop; its "startup" signal
 * builds page, window and menu in that order and then lets the delegate set itself up. Work from
 * other threads is posted to the shared queue and done on the loop, where a task first checks a
 * weak pointer to see that the shell still exists. The running flag is set from start-up until the
 * exit; while it is clear, exit requests, page calls and window events are dropped. An exit asked
 * for by the program, the menu or the close button goes through the delegate, which can prevent
 * it.
 */
#include "platform/gtk/gtk_window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <utility>

#include "platform/environment.h"
#include "platform/gtk/app_menu.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/file_dialogs.h"
#include "platform/gtk/file_drop.h"
#include "platform/gtk/main_loop_queue.h"
#include "platform/gtk/web_view.h"
#include "platform/panic_boundary.h"

namespace tesselin::platform::gtk {
namespace {

support::Error no_window(std::string_view label) {
  return support::Error{"no_such_window", std::string(label)};
}

// The targets a file manager offers a copied file list in, the richer one first.
constexpr std::pair<const char*, ClipboardFileList::Format> kClipboardFileTargets[] = {
    {"x-special/gnome-copied-files", ClipboardFileList::Format::gnome_copied_files},
    {"text/uri-list", ClipboardFileList::Format::uri_list},
};
// How long a reader on another thread waits for the clipboard's owner to answer.
constexpr std::chrono::seconds kClipboardWait{3};

// Copies the bytes out, so the result stays valid after GTK or the caller frees the selection
// data. No data, an empty list and one over the size limit all answer nothing, so a caller cannot
// tell them apart.
std::optional<ClipboardFileList> clipboard_file_list(GtkSelectionData* data,
                                                     ClipboardFileList::Format format) {
  if (data == nullptr) return std::nullopt;
  const gint length = gtk_selection_data_get_length(data);
  // GTK reports a negative length when the owner could not deliver the target, so the sign is
  // tested before the cast to an unsigned size.
  if (length <= 0 || static_cast<std::size_t>(length) > kMaxClipboardFileListBytes) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  return ClipboardFileList{format, std::string(bytes, static_cast<std::size_t>(length))};
}

// The richest file-list target among those the clipboard's owner lists. Owners answer a
// request for a target they never offered with what they hold (xclip does), so only a
// listed one is asked for.
std::optional<std::size_t> offered_file_target(const GdkAtom* atoms, gint count) {
  // The outer loop walks our table, so our order of preference decides and not the owner's: an
  // owner listing "text/uri-list" before "x-special/gnome-copied-files" still gives index 0, the
  // richer format.
  for (std::size_t i = 0; i < std::size(kClipboardFileTargets); ++i) {
    // Atoms are interned, one value for each name, so comparing them with == compares the names.
    const GdkAtom wanted = gdk_atom_intern_static_string(kClipboardFileTargets[i].first);
    // With a count of zero or less the array is not read, which covers the null array GTK passes
    // when the targets could not be fetched.
    for (gint j = 0; j < count; ++j) {
      if (atoms[j] == wanted) return i;
    }
  }
  return std::nullopt;
}

using ClipboardFilesAnswer = std::shared_ptr<std::promise<std::optional<ClipboardFileList>>>;

// One read of the clipboard on the main thread: its targets, then the chosen one's bytes,
// answered through the promise once. The reader may have stopped waiting by then; the
// promise outlives it.
struct ClipboardFilesRequest {
  ClipboardFilesAnswer answer;
  // Index into kClipboardFileTargets, kept so that the second callback knows in which format to
  // label the bytes.
  std::size_t target = 0;
};

// Returns at once; the answer comes from one of two chained callbacks. The request travels through
// GTK as a raw pointer, and each callback takes it back into a unique_ptr, so it is freed on
// whichever path ends the read. Must be called on the main thread with a display open.
void request_clipboard_files(ClipboardFilesAnswer answer) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(
      clipboard,
      +[](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer raw) {
        std::unique_ptr<ClipboardFilesRequest> request(static_cast<ClipboardFilesRequest*>(raw));
        const auto chosen = offered_file_target(atoms, count);
        if (!chosen) {
          request->answer->set_value(std::nullopt);
          return;
        }
        // Stored before the request is released to the second callback, which reads the index from
        // it.
        request->target = *chosen;
        GdkAtom target = gdk_atom_intern_static_string(kClipboardFileTargets[*chosen].first);
        gtk_clipboard_request_contents(
            clipboard, target,
            +[](GtkClipboard*, GtkSelectionData* data, gpointer raw) {
              std::unique_ptr<ClipboardFilesRequest> request(
                  static_cast<ClipboardFilesRequest*>(raw));
              request->answer->set_value(
                  clipboard_file_list(data, kClipboardFileTargets[request->target].second));
            },
            request.release());
      },
      new ClipboardFilesRequest{std::move(answer), 0});
}

// The window: the application and its one window, composed of the web view, the menu
// and the dialogs. Everything but emit, request_exit and event_loop runs on the main
// thread.
class GtkWindowShell final : public WindowShell, WebViewHost, MenuTarget {
 public:
  // The queue is made before the loop that is constructed from it; the order of the member
  // declarations decides this, not the order written here. The argument vector is kept as a
  // pointer, so it must stay valid until run has returned.
  GtkWindowShell(int argc, char** argv, bool automation)
      : argc_(argc),
        argv_(argv),
        automation_(automation),
        queue_(make_loop_queue()),
        loop_(queue_),
        alive_(std::make_shared<int>(0)) {}
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // Destroying the window runs the "destroy" handler, which clears window_. The drop target goes
  // before the page, because it sits on the page's web view. The last step gives back the
  // reference from gtk_application_new.
  ~GtkWindowShell() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    drop_target_.reset();
    page_.reset();
    if (app_ != nullptr) g_object_unref(app_);
  }

  // Blocks until the application ends. The settings are copied, but the delegate is kept as a
  // pointer and must outlive the call.
  int run(const AppSettings& settings, WindowShellDelegate& delegate) override {
    settings_ = settings;
    // Automation is on when either the settings or the constructor's argument ask for it.
    settings_.automation = settings.automation || automation_;
    delegate_ = &delegate;
    // Checked first because GTK refuses to create an application with an invalid identifier;
    // returning here leaves app_ null, which the destructor allows for.
    if (!g_application_id_is_valid(settings.identifier.c_str())) {
      std::fprintf(stderr, "%s: the application identifier is not valid.\n",
                   settings.product_name.c_str());
      return 1;
    }
    g_set_application_name(settings.product_name.c_str());
    // With this flag GApplication sends the command line of a second launch to the instance
    // already running, where the "command-line" handler receives it. The "startup" signal fires in
    // that first instance alone.
    app_ = gtk_application_new(settings.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkWindowShell*>(self)->start_up();
                     }),
                     this);
    g_signal_connect(app_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                       static_cast<GtkWindowShell*>(self)->command_line(line);
                       return 0;
                     }),
                     this);
    const int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
    // Cleared also when the loop ended without quit, so that tasks still in the queue and events
    // raised by destroying the window do not reach the delegate.
    running_ = false;
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // The first instance returns the code given to quit, or 1 after a failed start-up, since
    // g_application_quit carries no code of its own. A second launch never ran start_up and
    // returns what GApplication reports.
    return primary_ ? exit_code_ : status;
  }

  EventLoop& event_loop() override { return loop_; }

  // The script is built on the calling thread, so the payload need not outlive the call; the page
  // itself is touched on the main thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::string script = emit_script(event, payload);
    // An oversized event is dropped whole with a message on stderr; the caller gets no sign of it.
    if (script.size() > kPageMessageMaxBytes) {
      std::fprintf(stderr, "tesselin: event %.*s not sent: %zu bytes, more than the page takes\n",
                   static_cast<int>(event.size()), event.data(), script.size());
      return;
    }
    post_to(queue_, [this, alive = std::weak_ptr<int>(alive_), script = std::move(script)] {
      // The expiry test comes first because nothing may be read through this once the shell is
      // gone. An event that arrives while the view shows something other than our page is lost,
      // not kept for later.
      if (alive.expired() || !page_ || !page_->shows_own_page()) return;
      page_->run_script(script);
    });
  }

  void request_exit(int code) override {
    post_to(queue_, [this, alive = std::weak_ptr<int>(alive_), code] {
      if (alive.expired() || !running_) return;
      // Stays false unless the delegate's answer is assigned, so the exit goes ahead by default.
      bool prevent = false;
      run_guarded("exit request", [&] { prevent = delegate_->on_exit_requested(code); });
      if (!prevent) quit(code);
    });
  }

  bool has_window(std::string_view label) override { return window_for(label) != nullptr; }

  support::Status show_window(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return {};
  }

  support::Status hide_window(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_widget_hide(GTK_WIDGET(window));
    return {};
  }

  support::Status unminimize_window(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_window_deiconify(window);
    return {};
  }

  support::Status focus_window(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    // Passes the time of the event being handled, which window managers compare with the last user
    // action before they give focus; outside an event it is GDK_CURRENT_TIME.
    gtk_window_present_with_time(window, gtk_get_current_event_time());
    return {};
  }

  support::Status hide_tooltips(std::string_view label) override {
    if (window_for(label) == nullptr) return std::unexpected(no_window(label));
    if (page_) page_->hold_tooltips();
    return {};
  }

  support::Status close_window(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    // As the close button: the delete-event handler hands it to the delegate.
    gtk_window_close(window);
    // Success means that the close was asked for, not that the window is gone: the delegate may
    // keep it open.
    return {};
  }

  support::Result<bool> is_minimized(std::string_view label) override {
    return state_has(label, GDK_WINDOW_STATE_ICONIFIED);
  }
  support::Result<bool> is_fullscreen(std::string_view label) override {
    return state_has(label, GDK_WINDOW_STATE_FULLSCREEN);
  }
  support::Result<bool> is_maximized(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    return gtk_window_is_maximized(window) != FALSE;
  }
  support::Result<bool> is_visible(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    // This is GTK's shown flag, so a minimized window still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  }

  // Position as GTK reports it for the default gravity and size as gtk_window_resize
  // takes it: read and applied in the same terms, a saved frame does not grow by the
  // window manager's decorations at every start.
  support::Result<PixelRect> window_frame(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    // GTK works in logical units and callers in device pixels: at scale 2 a window at 100,50 is
    // reported at 200,100. The 64-bit scale makes the products 64-bit too, so they cannot overflow
    // an int.
    const std::int64_t scale = scale_of(window);
    return PixelRect{x * scale, y * scale, width * scale, height * scale};
  }

  support::Status set_window_size(std::string_view label, std::int64_t width,
                                  std::int64_t height) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    const std::int64_t scale = scale_of(window);
    // The range is tested after the division, since the quotient is what gets cast to int. The
    // division drops the remainder: at scale 2 a width of 1601 becomes 800, which window_frame
    // reads back as 1600.
    if (width <= 0 || height <= 0 || width / scale > G_MAXINT || height / scale > G_MAXINT) {
      return support::fail("invalid_window_size",
                           std::to_string(width) + "x" + std::to_string(height));
    }
    gtk_window_resize(window, static_cast<int>(width / scale), static_cast<int>(height / scale));
    return {};
  }

  support::Status set_window_position(std::string_view label, std::int64_t x,
                                      std::int64_t y) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    const std::int64_t scale = scale_of(window);
    // Negative positions are allowed, as a monitor may lie left of or above the origin; only
    // values beyond the int range are refused. Division rounds toward zero, so -3 at scale 2
    // becomes -1.
    if (x / scale > G_MAXINT || x / scale < G_MININT || y / scale > G_MAXINT ||
        y / scale < G_MININT) {
      return support::fail("invalid_window_position", std::to_string(x) + "," + std::to_string(y));
    }
    gtk_window_move(window, static_cast<int>(x / scale), static_cast<int>(y / scale));
    return {};
  }

  support::Status set_window_icon(std::string_view label,
                                  std::span<const std::uint8_t> png) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // Closing is part of the test because a truncated image may only show as an error there.
    // Either call can set the error, which is freed below on both paths.
    const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                        gdk_pixbuf_loader_close(loader, &error);
    support::Status status;
    if (loaded) {
      // The pixbuf belongs to the loader; the window takes its own reference, so the loader can be
      // released afterwards.
      gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      status = support::fail("invalid_icon", error != nullptr ? error->message : "not a PNG");
      // After a failed write the close in the condition above was skipped, and a loader must be
      // closed before its last reference goes.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return status;
  }

  support::Result<std::vector<PixelRect>> monitor_work_areas() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return support::fail("no_display", "no display is open");
    std::vector<PixelRect> areas;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      // Each area is scaled by its own monitor's factor, so mixed scales leave gaps: beside a
      // monitor 1920 wide at scale 1, a second one at x 1920 with scale 2 is reported at x 3840.
      const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
      areas.push_back(
          PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return areas;
  }

  std::optional<std::vector<std::filesystem::path>> choose_files(std::string_view title,
                                                                 bool multiple) override {
    return dialogs_.choose_files(main_window(), title, multiple);
  }

  std::optional<std::filesystem::path> choose_folder(std::string_view title) override {
    return dialogs_.choose_folder(main_window(), title);
  }

  std::optional<std::filesystem::path> choose_file(std::string_view title,
                                                   const FileFilter& filter) override {
    // The thread that runs the loop must show the dialog directly: if it posted the task and
    // waited, it would block the very loop that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) {
      return dialogs_.choose_file(main_window(), title, filter);
    }
    // No time limit: the user may keep the dialog open as long as they like. A task
    // dropped unrun when the loop ends breaks the promise, which answers a cancel.
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto future = answer->get_future();
    post_to(queue_,
            [this, alive = std::weak_ptr<int>(alive_), answer, title = std::string(title), filter] {
              // Once the application is quitting no dialog is opened, and the waiting thread gets
              // the same answer as for a cancel.
              if (alive.expired() || !running_) {
                answer->set_value(std::nullopt);
                return;
              }
              answer->set_value(dialogs_.choose_file(main_window(), title, filter));
            });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  support::Status write_clipboard_text(std::string_view text) override {
    if (gdk_display_get_default() == nullptr) {
      return support::fail("no_display", "no display is open");
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is passed because a string_view need not end in a NUL.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks a clipboard manager to take over the contents, so the text can still be pasted after
    // the program has ended.
    gtk_clipboard_store(clipboard);
    return {};
  }

  // On the main thread this waits inside a nested loop, so other events can be handled before it
  // returns. On another thread it posts the read and waits for at most kClipboardWait. No files, a
  // failure and a timeout all answer nothing.
  std::optional<ClipboardFileList> read_clipboard_files() override {
    if (g_main_context_is_owner(g_main_context_default())) {
      // On the main thread itself: GTK's own wait runs the loop until the owner answers.
      if (gdk_display_get_default() == nullptr) return std::nullopt;
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      GdkAtom* atoms = nullptr;
      gint count = 0;
      if (!gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) return std::nullopt;
      const auto chosen = offered_file_target(atoms, count);
      // The array is ours to free; the choice is an index and does not point into it.
      g_free(atoms);
      if (!chosen) return std::nullopt;
      const auto& [target, format] = kClipboardFileTargets[*chosen];
      GtkSelectionData* data =
          gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(target));
      auto files = clipboard_file_list(data, format);
      // The bytes were already copied into the result. The data is null when the owner did not
      // answer, which clipboard_file_list accepts.
      if (data != nullptr) gtk_selection_data_free(data);
      return files;
    }
    auto answer = std::make_shared<std::promise<std::optional<ClipboardFileList>>>();
    auto future = answer->get_future();
    // The promise is shared with the task, so an answer that comes after the reader gave up still
    // has somewhere to go. The task does not capture this, as it uses no member of the shell.
    post_to(queue_, [alive = std::weak_ptr<int>(alive_), answer] {
      if (alive.expired() || gdk_display_get_default() == nullptr) {
        answer->set_value(std::nullopt);
        return;
      }
      request_clipboard_files(answer);
    });
    // The limit covers the whole way: the wait in the queue, the request for the targets and the
    // request for the bytes.
    if (future.wait_for(kClipboardWait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  support::Result<std::filesystem::path> app_data_folder() override {
    // The identifier comes from the settings that run copies, so this has a meaningful answer once
    // run has begun.
    auto folder = application_data_folder(settings_.identifier);
    if (!folder) return support::fail("no_home_folder", "no home folder for the data folder");
    return *folder;
  }

  support::Result<std::filesystem::path> profile_folder() override {
    auto folder = home_folder();
    if (!folder) return support::fail("no_home_folder", "Could not resolve your home folder.");
    return *folder;
  }

 private:
  // Runs in the first instance only, inside g_application_run: builds everything.
  void start_up() {
    // Tells run that this process is the first instance, and so which of the two exit codes to
    // return.
    primary_ = true;
    running_ = true;
    // Stays false unless build returns true, so a build cut short counts as failed.
    bool built = false;
    run_guarded("start-up", [&] { built = build(); });
    if (!built) {
      exit_code_ = 1;
      // Cleared before the window is destroyed, so that events raised by its destruction do not
      // reach a delegate whose set-up failed.
      running_ = false;
      if (window_ != nullptr) gtk_widget_destroy(window_);
      g_application_quit(G_APPLICATION(app_));
    }
  }

  void command_line(GApplicationCommandLine* line) {
    // The first instance's own command line arrives here too and is not remote; it is ignored, so
    // only later launches reach the delegate.
    if (!g_application_command_line_get_is_remote(line) || !running_) return;
    std::vector<std::string> args;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    // The sender may not have told its working directory; the delegate then gets an empty path.
    const std::filesystem::path folder = cwd != nullptr ? cwd : "";
    run_guarded("second launch", [&] { delegate_->on_second_launch(args, folder); });
  }

  // The order matters: build_window puts the page's view into the window, and the delegate's
  // set-up runs once window and menu exist. A false result makes start_up end the application with
  // code 1.
  bool build() {
    page_.emplace(settings_, queue_, static_cast<WebViewHost&>(*this));
    // WebKit starts its processes for the first load, which takes a while: it is asked for
    // the page before the window, the menu and the program's own set-up, which run beside
    // that start. Nothing of the page reaches the program before this returns to the loop.
    page_->load_entry_page();
    build_window();
    auto menu = delegate_->build_menu(default_menu(settings_));
    if (!menu) {
      std::fprintf(stderr, "error while building Tesselin: the menu could not be built: %s (%s)\n",
                   menu.error().code.c_str(), menu.error().context.c_str());
      return false;
    }
    menu_.emplace(app_, settings_, static_cast<MenuTarget&>(*this));
    menu_->install(*menu);
    if (auto setup = delegate_->on_setup(); !setup) {
      // The setup's own sentence where it has one, else its code.
      const std::string& why =
          setup.error().context.empty() ? setup.error().code : setup.error().context;
      std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
      return false;
    }
    delegate_->on_ready();
    return true;
  }

  void build_window() {
    WebKitWebView* view = page_->view();
    window_ = gtk_application_window_new(app_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings_.window.title.c_str());
    gtk_window_set_default_size(window, settings_.window.width, settings_.window.height);
    // The minimum is set on the view, not the window, so the menu bar's height comes on top of it,
    // while the default size above is the window's own.
    gtk_widget_set_size_request(GTK_WIDGET(view), settings_.window.min_width,
                                settings_.window.min_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    // The page learns of dropped files only from us: WebKit keeps their paths from it.
    drop_target_.emplace(GTK_WIDGET(view),
                         [this](const nlohmann::json& payload) { emit(kDragDropEvent, payload); });
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->close_requested();
                       // TRUE stops GTK's default handling of a close, which would destroy the
                       // window.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       // From here window_for and main_window answer null instead of a dangling
                       // pointer, and neither run nor the destructor destroys the window twice.
                       static_cast<GtkWindowShell*>(self)->window_ = nullptr;
                     }),
                     this);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->configured();
                       // FALSE lets GTK go on with its own handling of the event, which it needs
                       // to follow the window's size.
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->window_event(WindowEvent::focused);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->window_event(WindowEvent::unfocused);
                       return FALSE;
                     }),
                     this);
    // A window that starts hidden appears once show_window or automation_took_view shows it.
    if (settings_.window.visible) gtk_widget_show_all(window_);
  }

  // What the web view asks of the window.
  std::optional<Asset> serve_asset(std::string_view path) override {
    return delegate_->serve_asset(path);
  }

  void page_call(PageCall call, std::shared_ptr<CallReply> reply) override {
    // Handed on from the loop rather than from inside WebKit's signal: a command may run a
    // modal dialog, whose nested loop must not run inside WebKit's message dispatch.
    post_to(queue_, [this, alive = std::weak_ptr<int>(alive_), call = std::move(call),
                     reply = std::move(reply)]() mutable {
      // When the shell has gone or is quitting, the call is dropped with its task and this code
      // sends no reply.
      if (alive.expired() || !running_) return;
      // Built before the call is moved into the delegate, as the move may leave the command empty.
      const std::string boundary = "page call " + call.command;
      run_guarded(boundary, [&] { delegate_->on_page_call(std::move(call), std::move(reply)); });
    });
  }

  void automation_took_view() override {
    // Shows the window even when the settings start it hidden.
    if (window_ != nullptr) gtk_widget_show_all(window_);
  }

  // Ends the application without asking the delegate, unlike the menu and the close button.
  void automation_closed_view() override { quit(0); }

  // What the menu's items act on.
  void menu_item_chosen(const std::string& id) override { delegate_->on_menu_event(id); }
  void quit_chosen() override { platform_exit_request(); }
  GtkWindow* menu_window() override { return main_window(); }
  WebKitWebView* menu_view() override { return page_ ? page_->view() : nullptr; }

  // The close button never closes the window itself: our page decides between quitting
  // and hiding. A view that does not show our page (it failed to load) has nobody to ask,
  // so the close is the platform's exit request then, and the window can still be closed.
  void close_requested() {
    if (!running_) return;
    if (!page_ || !page_->shows_own_page()) {
      platform_exit_request();
      return;
    }
    // Nothing is returned here: the window stays open until the delegate's side hides it or asks
    // for an exit.
    run_guarded("close request", [&] { delegate_->on_close_requested(settings_.window.label); });
  }

  void platform_exit_request() {
    if (!running_) return;
    bool prevent = false;
    // An empty code tells the delegate that the menu or the close button asked, where request_exit
    // passes the program's own code. If not prevented, the exit code is 0.
    run_guarded("exit request", [&] { prevent = delegate_->on_exit_requested(std::nullopt); });
    if (!prevent) quit(0);
  }

  void quit(int code) {
    // The first quit wins: a later one neither changes the exit code nor stops the loop again.
    if (!running_) return;
    running_ = false;
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
  }

  // GTK sends the same event for moves and resizes, so the frame is compared with the last one
  // seen. Going from 100,100 at 800x600 to 120,100 at 800x600 reports a move alone; an event that
  // changes nothing reports nothing.
  void configured() {
    if (window_ == nullptr) return;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const bool moved = x != last_x_ || y != last_y_;
    const bool resized = width != last_width_ || height != last_height_;
    // Stored before the delegate is told, so that an event raised while it reacts is compared with
    // the new frame and not reported twice.
    last_x_ = x;
    last_y_ = y;
    last_width_ = width;
    last_height_ = height;
    if (moved) window_event(WindowEvent::moved);
    if (resized) window_event(WindowEvent::resized);
  }

  void window_event(WindowEvent event) {
    if (!running_) return;
    run_guarded("window event", [&] { delegate_->on_window_event(settings_.window.label, event); });
  }

  GtkWindow* window_for(std::string_view label) const {
    // A destroyed window and an unknown label look the same to callers: both become
    // "no_such_window".
    if (window_ == nullptr || label != settings_.window.label) return nullptr;
    return GTK_WINDOW(window_);
  }

  support::Result<bool> state_has(std::string_view label, GdkWindowState flag) {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Before the window is first realized it has no GdkWindow and so no state; the answer is then
    // false, not an error.
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & flag) != 0;
  }

  // Never below 1, as the size and position setters divide by it.
  static std::int64_t scale_of(GtkWindow* window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  }

  GtkWindow* main_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  int argc_;
  char** argv_;
  bool automation_;
  std::shared_ptr<LoopQueue> queue_;
  GtkEventLoop loop_;
  // Tasks hold weak pointers to this, and it expires with the shell. Being declared after the
  // queue it is destroyed before our share of the queue, so a task outliving the shell finds it
  // expired.
  std::shared_ptr<int> alive_;
  AppSettings settings_;
  // Null until run sets it; handlers that use it are connected after that.
  WindowShellDelegate* delegate_ = nullptr;
  GtkApplication* app_ = nullptr;
  std::optional<WebView> page_;
  std::optional<AppMenu> menu_;
  FileDialogs dialogs_;
  std::optional<FileDropTarget> drop_target_;
  GtkWidget* window_ = nullptr;
  bool primary_ = false;
  bool running_ = false;
  int exit_code_ = 0;
  // Values that differ from a real frame, so the first configure event reports both a move and a
  // resize.
  int last_x_ = G_MININT, last_y_ = G_MININT, last_width_ = -1, last_height_ = -1;
};

}  // namespace

// Creates no window yet: the GTK application is made when run is called.
std::unique_ptr<WindowShell> make_gtk_window_shell(int argc, char** argv, bool automation) {
  return std::make_unique<GtkWindowShell>(argc, argv, automation);
}

}  // namespace tesselin::platform::gtk

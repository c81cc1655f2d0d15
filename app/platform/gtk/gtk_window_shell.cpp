#include "platform/gtk/gtk_window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/environment.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/gtk/accelerator.h"
#include "platform/gtk/bridge.h"
#include "platform/panic_boundary.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::platform::gtk {
namespace {

constexpr std::string_view kDevtoolsVariable = "TESSELIN_DEVTOOLS";
constexpr std::string_view kDialogAnswersVariable = "TESSELIN_DIALOG_ANSWERS_FOR_TESTING";
// For the start-up benchmark: report when the entry page has produced its first frame.
constexpr std::string_view kFirstFrameProbeVariable = "TESSELIN_FIRST_FRAME_PROBE";
// Two animation frames after the load: the first has been painted by then. The time is
// the page's own clock in milliseconds since the epoch, comparable across processes.
constexpr const char* kFirstFrameScript =
    "return await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame("
    "() => done(performance.timeOrigin + performance.now()))));";

// The queue behind the event loop. Whatever answers from another thread (a reply, an
// event) holds it, so a late answer after the shell is gone finds a queue and not freed
// memory; it then simply never runs.
struct LoopQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
};

gboolean drain_queue(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<LoopQueue>*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue->mutex);
    tasks.swap(queue->tasks);
    queue->scheduled = false;
  }
  for (auto& task : tasks) run_guarded("task", task);
  return G_SOURCE_REMOVE;
}

// One idle source drains everything queued when it runs, so tasks keep their order
// even when posted from the loop thread itself (g_main_context_invoke would run those
// at once, ahead of earlier ones).
void post_to(const std::shared_ptr<LoopQueue>& queue, std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
    schedule = !queue->scheduled;
    queue->scheduled = true;
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<LoopQueue>(queue),
                    [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
  }
}

class GtkEventLoop final : public EventLoop {
 public:
  explicit GtkEventLoop(std::shared_ptr<LoopQueue> queue) : queue_(std::move(queue)) {}
  void post(std::function<void()> task) override { post_to(queue_, std::move(task)); }

 private:
  std::shared_ptr<LoopQueue> queue_;
};

class GtkCallReply final : public CallReply {
 public:
  GtkCallReply(WebKitScriptMessageReply* reply, JSCContext* context,
               std::shared_ptr<LoopQueue> queue)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        queue_(std::move(queue)) {}
  GtkCallReply(const GtkCallReply&) = delete;
  GtkCallReply& operator=(const GtkCallReply&) = delete;
  ~GtkCallReply() override { answer(std::nullopt, std::string(kNoAnswer)); }

  void resolve(nlohmann::json value) override {
    if (answered_.load()) return;
    answer(support::write_json_compact(value), {});
  }
  void reject(std::string error) override { answer(std::nullopt, std::move(error)); }

 private:
  void answer(std::optional<std::string> value, std::string error) {
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    post_to(queue_, [reply, context, value = std::move(value), error = std::move(error)] {
      if (value) {
        JSCValue* text = jsc_value_new_string(context, value->c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<LoopQueue> queue_;
};

support::Error no_window(std::string_view label) {
  return support::Error{"no_such_window", std::string(label)};
}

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

// major.minor.micro of a version text, what WebDriver reports as the browser version.
void version_numbers(std::string_view version, guint64 (&numbers)[3]) {
  for (auto& number : numbers) {
    const char* begin = version.data();
    const char* end = begin + version.size();
    const auto [next, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc{}) number = 0;
    if (next == end || *next != '.') {
      version = {};
    } else {
      version.remove_prefix(static_cast<std::size_t>(next + 1 - begin));
    }
  }
}

class GtkWindowShell final : public WindowShell {
 public:
  GtkWindowShell(int argc, char** argv, bool automation)
      : argc_(argc),
        argv_(argv),
        automation_(automation),
        queue_(std::make_shared<LoopQueue>()),
        loop_(queue_),
        alive_(std::make_shared<int>(0)) {}
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  ~GtkWindowShell() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
    if (app_ != nullptr) g_object_unref(app_);
  }

  int run(const AppSettings& settings, WindowShellDelegate& delegate) override {
    settings_ = settings;
    settings_.automation = settings.automation || automation_;
    delegate_ = &delegate;
    if (!g_application_id_is_valid(settings.identifier.c_str())) {
      std::fprintf(stderr, "%s: the application identifier is not valid.\n",
                   settings.product_name.c_str());
      return 1;
    }
    g_set_application_name(settings.product_name.c_str());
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
    running_ = false;
    if (window_ != nullptr) gtk_widget_destroy(window_);
    return primary_ ? exit_code_ : status;
  }

  EventLoop& event_loop() override { return loop_; }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::string script = emit_script(event, payload);
    post_to(queue_, [this, alive = std::weak_ptr<int>(alive_), script = std::move(script)] {
      if (alive.expired() || view_ == nullptr) return;
      const char* uri = webkit_web_view_get_uri(view_);
      if (uri == nullptr || page_origin(uri) != kOwnOrigin) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void request_exit(int code) override {
    post_to(queue_, [this, alive = std::weak_ptr<int>(alive_), code] {
      if (alive.expired() || !running_) return;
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
    gtk_window_present_with_time(window, gtk_get_current_event_time());
    return {};
  }

  support::Status close_window(std::string_view label) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    // As the close button: the delete-event handler turns it into an exit request.
    gtk_window_close(window);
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
    const std::int64_t scale = scale_of(window);
    return PixelRect{x * scale, y * scale, width * scale, height * scale};
  }

  support::Status set_window_size(std::string_view label, std::int64_t width,
                                  std::int64_t height) override {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    const std::int64_t scale = scale_of(window);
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
    const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                        gdk_pixbuf_loader_close(loader, &error);
    support::Status status;
    if (loaded) {
      gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      status = support::fail("invalid_icon", error != nullptr ? error->message : "not a PNG");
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
      const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
      areas.push_back(
          PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return areas;
  }

  std::optional<std::vector<std::filesystem::path>> choose_files(std::string_view title,
                                                                 bool multiple) override {
    if (auto answer = scripted_dialog_answer()) return *answer;
    return run_chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, multiple);
  }

  std::optional<std::filesystem::path> choose_folder(std::string_view title) override {
    auto chosen = scripted_dialog_answer();
    if (!chosen) chosen = run_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
    if (!*chosen || (*chosen)->empty()) return std::nullopt;
    return (*chosen)->front();
  }

  support::Status write_clipboard_text(std::string_view text) override {
    if (gdk_display_get_default() == nullptr) {
      return support::fail("no_display", "no display is open");
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  }

  support::Result<std::filesystem::path> app_data_folder() override {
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
    primary_ = true;
    running_ = true;
    bool built = false;
    run_guarded("start-up", [&] { built = build(); });
    if (!built) {
      exit_code_ = 1;
      running_ = false;
      if (window_ != nullptr) gtk_widget_destroy(window_);
      g_application_quit(G_APPLICATION(app_));
    }
  }

  void command_line(GApplicationCommandLine* line) {
    if (!g_application_command_line_get_is_remote(line) || !running_) return;
    std::vector<std::string> args;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    const std::filesystem::path folder = cwd != nullptr ? cwd : "";
    run_guarded("second launch", [&] { delegate_->on_second_launch(args, folder); });
  }

  bool build() {
    build_web_view();
    build_window();
    auto menu = delegate_->build_menu(default_menu(settings_));
    if (!menu) {
      std::fprintf(stderr, "error while building Tesselin: the menu could not be built: %s (%s)\n",
                   menu.error().code.c_str(), menu.error().context.c_str());
      return false;
    }
    install_menu(*menu);
    if (auto setup = delegate_->on_setup(); !setup) {
      // The setup's own sentence where it has one, else its code.
      const std::string& why =
          setup.error().context.empty() ? setup.error().code : setup.error().context;
      std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
      return false;
    }
    const std::string entry = std::string(kOwnOrigin) + "/" + settings_.window.url;
    webkit_web_view_load_uri(view_, entry.c_str());
    delegate_->on_ready();
    return true;
  }

  void build_web_view() {
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkWindowShell*>(self)->serve(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());

    if (settings_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(
          context_, "automation-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            static_cast<GtkWindowShell*>(self)->automation_started(session);
          }),
          this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = std::string(kOwnOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->page_message(message, reply);
                       return TRUE;
                     }),
                     this);

    const bool devtools = env_var(kDevtoolsVariable) == "1";
    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
        web_settings, "is-controlled-by-automation", settings_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(web_settings);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return decide_policy(decision, type);
                     }),
                     nullptr);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       trim_context_menu(menu);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* shell = static_cast<GtkWindowShell*>(self);
                       // Under automation the driver ends its session by closing the
                       // view; a page's own window.close() is ignored otherwise.
                       if (shell->settings_.automation) shell->quit(0);
                     }),
                     this);
    if (env_var(kFirstFrameProbeVariable) == "1") {
      g_signal_connect(view_, "load-changed",
                       G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) report_first_frame(view);
                       }),
                       nullptr);
    }
  }

  static void report_first_frame(WebKitWebView* view) {
    webkit_web_view_call_async_javascript_function(
        view, kFirstFrameScript, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer) {
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(object), result, nullptr);
          if (value == nullptr) return;
          std::fprintf(stderr, "first-frame-epoch-ms %.1f\n", jsc_value_to_double(value));
          g_object_unref(value);
        },
        nullptr);
  }

  void build_window() {
    window_ = gtk_application_window_new(app_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings_.window.title.c_str());
    gtk_window_set_default_size(window, settings_.window.width, settings_.window.height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.window.min_width,
                                settings_.window.min_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->close_requested();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<GtkWindowShell*>(self);
                       shell->window_ = nullptr;
                       shell->view_ = nullptr;
                     }),
                     this);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowShell*>(self)->configured();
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
    if (settings_.window.visible) gtk_widget_show_all(window_);
  }

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && page_origin(uri) == kOwnOrigin) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void trim_context_menu(WebKitContextMenu* menu) {
    static constexpr WebKitContextMenuAction kRefused[] = {
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    };
    std::vector<WebKitContextMenuItem*> doomed;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(node->data);
      const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
      for (WebKitContextMenuAction refused : kRefused) {
        if (action == refused) doomed.push_back(item);
      }
    }
    for (WebKitContextMenuItem* item : doomed) webkit_context_menu_remove(menu, item);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    bool failed = false;
    if (uri != nullptr && raw_path != nullptr && page_origin(uri) == kOwnOrigin) {
      // Handed over as the request escaped it: the delegate decodes it once, so "%2541"
      // stays "%41" and an escaped "/" is looked up like any other path.
      std::string_view path(raw_path);
      while (path.starts_with('/')) path.remove_prefix(1);
      failed = !run_guarded("asset", [&] { asset = delegate_->serve_asset(path); });
    }
    GBytes* body =
        asset ? g_bytes_new(asset->bytes.data(), asset->bytes.size()) : g_bytes_new_static("", 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    // The content type goes into the headers as well: once headers are set, WebKit
    // takes the type from them, and without it "nosniff" refuses every script.
    const std::string type = asset ? asset->content_type : "text/plain";
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // WebKit checks module scripts of a CORS-enabled scheme like cross-origin ones, even
    // from the page's own origin.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kOwnOrigin).c_str());
    if (asset && !asset->content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  asset->content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (!asset) {
      if (failed) {
        webkit_uri_scheme_response_set_status(response, 500, "Internal Server Error");
      } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      }
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  void page_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto answer = std::make_shared<GtkCallReply>(reply, jsc_value_get_context(message), queue_);
    if (!jsc_value_is_string(message) || delegate_ == nullptr || view_ == nullptr) {
      answer->reject(std::string(kMalformedCall));
      return;
    }
    gchar* text = jsc_value_to_string(message);
    auto call = parse_page_message(text != nullptr ? text : "");
    g_free(text);
    if (!call) {
      answer->reject(std::string(kMalformedCall));
      return;
    }
    call->window_label = settings_.window.label;
    const char* uri = webkit_web_view_get_uri(view_);
    call->origin = page_origin(uri != nullptr ? uri : "");
    // Handed on from the loop rather than from inside WebKit's signal: a command may run a
    // modal dialog, whose nested loop must not run inside WebKit's message dispatch.
    post_to(queue_, [this, alive = std::weak_ptr<int>(alive_), call = std::move(*call),
                     answer = std::move(answer)]() mutable {
      if (alive.expired() || !running_) return;
      const std::string boundary = "page call " + call.command;
      run_guarded(boundary, [&] { delegate_->on_page_call(std::move(call), std::move(answer)); });
    });
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, settings_.product_name.c_str());
    guint64 version[3] = {0, 0, 0};
    version_numbers(settings_.version, version);
    webkit_application_info_set_version(info, version[0], version[1], version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       auto* shell = static_cast<GtkWindowShell*>(self);
                       if (shell->window_ != nullptr) gtk_widget_show_all(shell->window_);
                       return shell->view_;
                     }),
                     this);
  }

  void install_menu(const Menu& menu) {
    GMenu* bar = g_menu_new();
    append_items(bar, menu);
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    g_object_unref(bar);
  }

  // Separators split a GMenu into sections, which GTK draws with a line between.
  void append_items(GMenu* menu, const std::vector<MenuItem>& items) {
    GMenu* section = g_menu_new();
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
          append_items(sub, item.items);
          g_menu_append_submenu(section, item.text.c_str(), G_MENU_MODEL(sub));
          g_object_unref(sub);
          break;
        }
        case MenuItem::Kind::normal:
        case MenuItem::Kind::predefined: {
          const std::string action = add_action(item);
          if (action.empty()) break;
          const std::string detailed = "app." + action;
          GMenuItem* entry = g_menu_item_new(item.text.c_str(), detailed.c_str());
          if (!item.accelerator.empty()) {
            if (auto accel = gtk_accelerator(item.accelerator)) {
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
    g_object_unref(section);
  }

  // Item ids are the program's text; actions get names of our own so that no id can
  // fall outside GIO's action name rules or collide with another action.
  std::string add_action(const MenuItem& item) {
    std::function<void()> activate;
    if (item.kind == MenuItem::Kind::normal) {
      activate = [this, id = item.id] {
        run_guarded("menu " + id, [&] { delegate_->on_menu_event(id); });
      };
    } else {
      activate = predefined_action(item.role);
      if (!activate) return {};
    }
    const std::string name = "menu-" + std::to_string(menu_actions_.size());
    menu_actions_.push_back(std::move(activate));
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, item.enabled);
    g_signal_connect(action, "activate",
                     G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                       auto* shell = static_cast<GtkWindowShell*>(self);
                       const std::string name = g_action_get_name(G_ACTION(action));
                       const std::size_t index = std::stoul(name.substr(5));
                       if (index < shell->menu_actions_.size()) shell->menu_actions_[index]();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
    return name;
  }

  std::function<void()> predefined_action(std::string_view role) {
    auto editing = [this](const char* command) {
      return [this, command] {
        if (view_ != nullptr) webkit_web_view_execute_editing_command(view_, command);
      };
    };
    if (role == "quit") return [this] { platform_exit_request(); };
    if (role == "about") {
      return [this] {
        gtk_show_about_dialog(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, "program-name",
                              settings_.product_name.c_str(), "version", settings_.version.c_str(),
                              nullptr);
      };
    }
    // A hidden window could not be found again on a desktop without a dock; minimise.
    if (role == "hide" || role == "minimize") {
      return [this] {
        if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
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

  // The close button never closes the window itself: our page decides between quitting
  // and hiding. A view that does not show our page (it failed to load) has nobody to ask,
  // so the close is the platform's exit request then, and the window can still be closed.
  void close_requested() {
    if (!running_) return;
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || page_origin(uri) != kOwnOrigin) {
      platform_exit_request();
      return;
    }
    run_guarded("close request", [&] { delegate_->on_close_requested(settings_.window.label); });
  }

  void platform_exit_request() {
    if (!running_) return;
    bool prevent = false;
    run_guarded("exit request", [&] { prevent = delegate_->on_exit_requested(std::nullopt); });
    if (!prevent) quit(0);
  }

  void quit(int code) {
    if (!running_) return;
    running_ = false;
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
  }

  void configured() {
    if (window_ == nullptr) return;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const bool moved = x != last_x_ || y != last_y_;
    const bool resized = width != last_width_ || height != last_height_;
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
    if (window_ == nullptr || label != settings_.window.label) return nullptr;
    return GTK_WINDOW(window_);
  }

  support::Result<bool> state_has(std::string_view label, GdkWindowState flag) {
    GtkWindow* window = window_for(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & flag) != 0;
  }

  static std::int64_t scale_of(GtkWindow* window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  }

  // The test seam: the next line of the answers file, when one is named.
  std::optional<std::optional<std::vector<std::filesystem::path>>> scripted_dialog_answer() {
    const auto file = env_var(kDialogAnswersVariable);
    if (!file || file->empty()) return std::nullopt;
    const std::size_t index = dialogs_answered_++;
    std::optional<std::vector<std::filesystem::path>> none;
    auto text = read_file_bounded(*file, 1 << 20);
    if (!text) return none;
    std::istringstream lines(*text);
    std::string line;
    for (std::size_t i = 0; i <= index; ++i) {
      if (!std::getline(lines, line)) return none;
    }
    auto value = support::parse_json_strict(line);
    if (!value || !value->is_array()) return none;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : *value) {
      if (!entry.is_string()) return none;
      paths.emplace_back(entry.get<std::string>());
    }
    return paths;
  }

  std::optional<std::vector<std::filesystem::path>> run_chooser(std::string_view title,
                                                                GtkFileChooserAction action,
                                                                bool multiple) {
    const std::string text(title);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        text.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr, action,
        action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      chosen.emplace();
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      for (GSList* node = names; node != nullptr; node = node->next) {
        chosen->emplace_back(static_cast<const char*>(node->data));
      }
      g_slist_free_full(names, g_free);
    }
    g_object_unref(chooser);
    return chosen;
  }

  int argc_;
  char** argv_;
  bool automation_;
  std::shared_ptr<LoopQueue> queue_;
  GtkEventLoop loop_;
  std::shared_ptr<int> alive_;
  AppSettings settings_;
  WindowShellDelegate* delegate_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool primary_ = false;
  bool running_ = false;
  int exit_code_ = 0;
  int last_x_ = G_MININT, last_y_ = G_MININT, last_width_ = -1, last_height_ = -1;
  std::vector<std::function<void()>> menu_actions_;
  std::size_t dialogs_answered_ = 0;
};

}  // namespace

std::unique_ptr<WindowShell> make_gtk_window_shell(int argc, char** argv, bool automation) {
  return std::make_unique<GtkWindowShell>(argc, argv, automation);
}

}  // namespace tesselin::platform::gtk

#include "platform/gtk/web_view.h"

#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/page_call_reply.h"
#include "platform/panic_boundary.h"

namespace tesselin::platform::gtk {
namespace {

constexpr std::string_view kDevtoolsVariable = "TESSELIN_DEVTOOLS";
// For the start-up benchmark: report when the entry page has produced its first frame.
constexpr std::string_view kFirstFrameProbeVariable = "TESSELIN_FIRST_FRAME_PROBE";

// WebKit's memory monitor measures the page's process by reading its whole memory map
// (/proc/self/smaps), on the thread that runs the page: 40 to 60 ms with a long
// conversation open, so a streaming answer stuttered at every measurement, which comes
// every 30 seconds by default. The program shows one page; five minutes between
// measurements still lets WebKit give memory back long before it matters.
constexpr double kMemoryPollSeconds = 300;

// Two animation frames after the load: the first has been painted by then. The time is
// the page's own clock in milliseconds since the epoch, comparable across processes.
constexpr const char* kFirstFrameScript =
    "return await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame("
    "() => done(performance.timeOrigin + performance.now()))));";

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

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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

void trim_context_menu(WebKitContextMenu* menu) {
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

void report_first_frame(WebKitWebView* view) {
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

}  // namespace

WebView::WebView(const AppSettings& settings, std::shared_ptr<LoopQueue> queue, WebViewHost& host)
    : settings_(settings), queue_(std::move(queue)), host_(host) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<WebView*>(self)->serve(request);
      },
      this, nullptr);
  // Not registered as local as well: WebKit reads no Blob on a local scheme's page ("The
  // I/O read operation failed."), and the page reads the pictures it is pasted and the
  // voice it records as Blobs.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (settings_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          static_cast<WebView*>(self)->automation_started(session);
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
                     static_cast<WebView*>(self)->page_message(message, reply);
                     return TRUE;
                   }),
                   this);

  const bool devtools = env_var(kDevtoolsVariable) == "1";
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  // The microphone of voice input: media streams and the recorder are on, and each request
  // is answered in "permission-request" below.
  webkit_settings_set_enable_media_stream(web_settings, TRUE);
  webkit_settings_set_enable_media(web_settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      web_settings, "is-controlled-by-automation", settings_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);

  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<WebView*>(self)->view_ = nullptr;
                   }),
                   this);
  g_signal_connect(
      view_, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean { return decide_policy(decision, type); }),
      nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // Microphone capture and the names of the microphones are granted to the program's own
  // page and to nothing else; every other request (camera, screen, geolocation,
  // notifications, …) is refused.
  g_signal_connect(
      view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer) -> gboolean {
        const char* uri = webkit_web_view_get_uri(view);
        const bool own = uri != nullptr && page_origin(uri) == kOwnOrigin;
        bool audio_only = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
          auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
          audio_only = webkit_user_media_permission_is_for_audio_device(media) &&
                       !webkit_user_media_permission_is_for_video_device(media) &&
                       !webkit_user_media_permission_is_for_display_device(media);
        } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
          audio_only = true;
        }
        if (own && audio_only) {
          webkit_permission_request_allow(request);
        } else {
          webkit_permission_request_deny(request);
        }
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean {
                     trim_context_menu(menu);
                     return FALSE;
                   }),
                   nullptr);
  // While the page holds the tooltips back, the view's own answer to GTK's tooltip query
  // (the title of what was under the pointer when it last moved) is not asked for. The
  // pointer's next move lets the view answer again, for what it is over then.
  g_signal_connect(view_, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*,
                                  gpointer self) -> gboolean {
                     if (!static_cast<WebView*>(self)->tooltips_held_) return FALSE;
                     g_signal_stop_emission_by_name(widget, "query-tooltip");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion* motion, gpointer self) -> gboolean {
                     auto* web_view = static_cast<WebView*>(self);
                     if (web_view->tooltips_held_ &&
                         (motion->x != web_view->held_x_ || motion->y != web_view->held_y_)) {
                       web_view->tooltips_held_ = false;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* web_view = static_cast<WebView*>(self);
                     // Under automation the driver ends its session by closing the
                     // view; a page's own window.close() is ignored otherwise.
                     if (web_view->settings_.automation) web_view->host_.automation_closed_view();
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

WebView::~WebView() {
  // The view normally went with its window already; one still here must not call back.
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (context_ != nullptr) g_object_unref(context_);
}

bool WebView::shows_own_page() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && page_origin(uri) == kOwnOrigin;
}

void WebView::load_entry_page() {
  const std::string entry = std::string(kOwnOrigin) + "/" + settings_.window.url;
  webkit_web_view_load_uri(view_, entry.c_str());
}

void WebView::hold_tooltips() {
  if (view_ == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(view_);
  tooltips_held_ = true;
  held_x_ = -1;
  held_y_ = -1;
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
  if (window != nullptr && pointer != nullptr) {
    gdk_window_get_device_position_double(window, pointer, &held_x_, &held_y_, nullptr);
  }
  // GTK asks again at once, is answered nothing, and hides what it showed.
  gtk_widget_trigger_tooltip_query(widget);
}

void WebView::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebView::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  bool failed = false;
  if (uri != nullptr && raw_path != nullptr && page_origin(uri) == kOwnOrigin) {
    // Handed over as the request escaped it: the delegate decodes it once, so "%2541"
    // stays "%41" and an escaped "/" is looked up like any other path.
    std::string_view path(raw_path);
    while (path.starts_with('/')) path.remove_prefix(1);
    failed = !run_guarded("asset", [&] { asset = host_.serve_asset(path); });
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

void WebView::page_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto answer = make_page_call_reply(reply, jsc_value_get_context(message), queue_);
  if (!jsc_value_is_string(message) || view_ == nullptr) {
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
  host_.page_call(std::move(*call), std::move(answer));
}

void WebView::automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, settings_.product_name.c_str());
  guint64 version[3] = {0, 0, 0};
  version_numbers(settings_.version, version);
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     auto* web_view = static_cast<WebView*>(self);
                     web_view->host_.automation_took_view();
                     return web_view->view_;
                   }),
                   this);
}

}  // namespace tesselin::platform::gtk

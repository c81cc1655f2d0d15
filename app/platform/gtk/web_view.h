// The web view that shows the program's page: its web context, the tesselin:// scheme it
// is served from, the bridge injected into it and the policies that keep it on our page.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/main_loop_queue.h"
#include "platform/window_shell.h"

namespace tesselin::platform::gtk {

// What the web view asks of the window around it; every call comes on the main thread.
class WebViewHost {
 public:
  // A path of the program's own origin, still escaped as the request carries it;
  // nothing answers a 404.
  virtual std::optional<Asset> serve_asset(std::string_view path) = 0;
  // A call the page made, read and checked; called inside WebKit's message dispatch.
  virtual void page_call(PageCall call, std::shared_ptr<CallReply> reply) = 0;
  // A WebDriver session takes the view: its window should show.
  virtual void automation_took_view() = 0;
  // The WebDriver session closed the view, which ends its session.
  virtual void automation_closed_view() = 0;

 protected:
  ~WebViewHost() = default;
};

// Environment variables it reads:
// - TESSELIN_DEVTOOLS=1: the web inspector, and the page's console on standard output.
// - TESSELIN_FIRST_FRAME_PROBE=1: prints "first-frame-epoch-ms <ms>" on standard error
//   once the page has painted after a load.
class WebView {
 public:
  // Builds the context and the view; `settings` and `host` must outlive it. The view
  // belongs to the window it is added to and goes with it.
  WebView(const AppSettings& settings, std::shared_ptr<LoopQueue> queue, WebViewHost& host);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  ~WebView();

  // nullptr once the view is destroyed.
  WebKitWebView* view() const { return view_; }
  // Whether the view shows a page of the program's own origin.
  bool shows_own_page() const;
  // Loads the settings' window URL of the program's own origin.
  void load_entry_page();
  // Evaluates a script in the page, answering nothing.
  void run_script(const std::string& script);
  // Hides the tooltip shown and shows none until the pointer moves from where it is.
  void hold_tooltips();

 private:
  void serve(WebKitURISchemeRequest* request);
  void page_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void automation_started(WebKitAutomationSession* session);

  const AppSettings& settings_;
  std::shared_ptr<LoopQueue> queue_;
  WebViewHost& host_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Tooltips held back since the page asked, and where the pointer was then.
  bool tooltips_held_ = false;
  double held_x_ = 0, held_y_ = 0;
};

}  // namespace tesselin::platform::gtk

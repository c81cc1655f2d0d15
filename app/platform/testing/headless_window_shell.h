// A WindowShell with no window system: it records what it is asked, for tests and the
// command driver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "platform/window_shell.h"

namespace tesselin::platform::for_testing {

inline constexpr std::string_view kHeadlessOwnOrigin = "tesselin://localhost";

struct HeadlessWindow {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  PixelRect frame;
  int min_width = 0;
  int min_height = 0;
  std::vector<std::uint8_t> icon;
  // "show", "hide", "unminimize", "focus", "close", "size", "position", "icon", in order.
  std::vector<std::string> operations;
};

// What one page call answered.
struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;  // when ok, as the page would get it (null when it is kept as
                                 // text only)
  std::string error;             // when not
  // The answer as the program wrote it, when it wrote JSON text (see CallReply).
  std::optional<std::string> text;
};

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// run() builds the menu, makes the hidden windows, runs on_setup (a failure prints
// "Failed to setup app: ..." on the error stream and answers 1) and on_ready, then serves
// its queue until an exit proceeds. Every helper below is thread-safe and may be called
// while run() runs on another thread; those that return a future post to the loop and the
// future is ready once the posted work has run.
class HeadlessWindowShell final : public WindowShell {
 public:
  HeadlessWindowShell();
  ~HeadlessWindowShell() override;

  int run(const AppSettings& settings, WindowShellDelegate& delegate) override;
  EventLoop& event_loop() override { return loop_; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void request_exit(int code) override;

  bool has_window(std::string_view label) override;
  support::Status show_window(std::string_view label) override;
  support::Status hide_window(std::string_view label) override;
  support::Status unminimize_window(std::string_view label) override;
  support::Status focus_window(std::string_view label) override;
  support::Status close_window(std::string_view label) override;
  support::Status hide_tooltips(std::string_view label) override;
  support::Result<bool> is_minimized(std::string_view label) override;
  support::Result<bool> is_fullscreen(std::string_view label) override;
  support::Result<bool> is_maximized(std::string_view label) override;
  support::Result<bool> is_visible(std::string_view label) override;
  support::Result<PixelRect> window_frame(std::string_view label) override;
  support::Status set_window_size(std::string_view label, std::int64_t width,
                                  std::int64_t height) override;
  support::Status set_window_position(std::string_view label, std::int64_t x,
                                      std::int64_t y) override;
  support::Status set_window_icon(std::string_view label,
                                  std::span<const std::uint8_t> png) override;
  support::Result<std::vector<PixelRect>> monitor_work_areas() override;
  std::optional<std::vector<std::filesystem::path>> choose_files(std::string_view title,
                                                                 bool multiple) override;
  std::optional<std::filesystem::path> choose_folder(std::string_view title) override;
  // Answered at once on the calling thread, from the queued answers (the first path).
  std::optional<std::filesystem::path> choose_file(std::string_view title,
                                                   const FileFilter& filter) override;
  support::Status write_clipboard_text(std::string_view text) override;
  std::optional<ClipboardFileList> read_clipboard_files() override;
  support::Result<std::filesystem::path> app_data_folder() override;
  support::Result<std::filesystem::path> profile_folder() override;

  // --- set-up before run() ---
  // The menu handed to build_menu; a small desktop-like menu by default.
  void set_default_menu(Menu menu);
  // A fixed application data folder instead of application_data_folder(identifier).
  void set_app_data_folder(std::filesystem::path folder);

  // --- driving the program ---
  // A page call from our own page in the main window, or exactly the call given.
  std::future<Answer> call(std::string command, nlohmann::json args = nlohmann::json::object());
  std::future<Answer> call(PageCall call);
  // The main window's close button.
  std::future<void> request_close();
  // The system asks the program to end (the session ending): an exit request without a
  // code.
  std::future<void> request_platform_exit();
  std::future<void> activate_menu(std::string id);
  std::future<void> second_launch(std::vector<std::string> args = {},
                                  std::filesystem::path working_folder = {});
  void set_monitors(std::vector<PixelRect> work_areas);
  // As the user moving or resizing it: sets the frame and reports the window event.
  std::future<void> move_window(std::string label, PixelRect frame);
  std::future<void> set_minimized(std::string label, bool minimized);
  // Answers for the next dialogs, in order; a dialog with no answer queued is cancelled.
  void queue_dialog_answer(std::optional<std::vector<std::filesystem::path>> answer);
  // Runs inside every choose_file before it answers, as the user would while the dialog is
  // open; nothing by default.
  void set_while_dialog_open(std::function<void()> work);
  // What read_clipboard_files answers from now on (nothing: a clipboard without files).
  void set_clipboard_files(std::optional<ClipboardFileList> files);
  // Called on the emitting thread for every event, after it is recorded.
  void set_event_listener(std::function<void(const EmittedEvent&)> listener);
  // Answers written as JSON text are kept as text alone, not read back into values (the
  // command driver prints them as they are).
  void keep_text_answers_as_text();

  // --- what happened ---
  bool wait_until_ready(std::chrono::milliseconds timeout);
  // The exit code once run() has decided to end.
  std::optional<int> wait_until_exited(std::chrono::milliseconds timeout);
  // Waits until the loop has run everything posted to it before this call, or run() has
  // decided to end, at most `timeout`; answers the exit code once it has. An exit that an
  // answered call or a finished request set off was posted before it was answered, so it
  // is seen here however long the loop takes to reach it, and without it this answers
  // as soon as the loop has caught up.
  std::optional<int> wait_until_settled(std::chrono::milliseconds timeout);
  std::optional<int> exit_code();
  std::optional<HeadlessWindow> window(std::string_view label);
  std::vector<EmittedEvent> events();
  Menu installed_menu();
  std::vector<std::string> dialog_titles();
  // The filter of each choose_file, in order.
  std::vector<FileFilter> dialog_filters();
  std::optional<std::string> clipboard_text();
  int exit_requests();

 private:
  std::future<void> post_for_testing(std::function<void(WindowShellDelegate&)> work);
  void finish(int code);
  HeadlessWindow* find(std::string_view label);  // with mutex_ held

  QueueEventLoop loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Held while an event is recorded and its listener runs, so listeners see record order.
  std::mutex emit_mutex_;
  WindowShellDelegate* delegate_ = nullptr;
  AppSettings settings_;
  Menu default_menu_;
  Menu installed_menu_;
  std::optional<std::filesystem::path> app_data_folder_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  std::vector<PixelRect> monitors_;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> event_listener_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> dialog_answers_;
  std::vector<std::string> dialog_titles_;
  std::vector<FileFilter> dialog_filters_;
  std::function<void()> while_dialog_open_;
  std::optional<std::string> clipboard_;
  std::optional<ClipboardFileList> clipboard_files_;
  bool ready_ = false;
  bool text_answers_as_text_ = false;
  std::optional<int> exit_code_;
  int exit_requests_ = 0;
};

}  // namespace tesselin::platform::for_testing

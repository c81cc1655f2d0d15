/*
 * Plays the window shell without a screen: windows are plain records, and what the program does to
 * them is kept for a test to read back. `run` registers the delegate and the window, takes the
 * delegate through menu, setup and ready, then works the loop until an exit code is set. Page
 * calls and simulated user actions are posted to that loop, and each task looks the delegate up
 * only when it runs. Shared state is read and written under `mutex_`, which is let go before the
 * delegate, the event listener or the dialog hook is called, since these may call the shell again.
 */
#include "platform/testing/headless_window_shell.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/environment.h"
#include "support/json_convert.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::platform::for_testing {
namespace {

// Turns a reply into the future a test waits on. The first answer wins and later ones are ignored,
// because setting a promise twice throws.
class PromiseReply final : public CallReply {
 public:
  PromiseReply(std::promise<Answer> promise, bool text_as_text)
      : promise_(std::move(promise)), text_as_text_(text_as_text) {}
  // Does nothing once answered. Otherwise the last owner letting go, be it the delegate or a
  // dropped loop task, still completes the future.
  ~PromiseReply() override { reject("The call was dropped unanswered."); }

  // The page's bound holds here as in the window: the text is what the window would send.
  void resolve(nlohmann::ordered_json value) override {
    // Checked before the lock is taken, as `reject` locks the same non-recursive mutex. An answer
    // of exactly the limit still passes.
    if (support::write_json_compact(value).size() > kPageMessageMaxBytes) {
      reject(std::string(kPageAnswerTooLong));
      return;
    }
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    promise_.set_value(
        Answer{.ok = true, .value = std::move(value), .error = {}, .text = std::nullopt});
  }
  // The text goes into the answer in both modes. Parsing only decides whether `value` is filled as
  // well: with `text_as_text_` it stays null, and malformed JSON is then passed on instead of
  // rejected.
  void resolve_text(std::string json_text) override {
    if (json_text.size() > kPageMessageMaxBytes) {
      reject(std::string(kPageAnswerTooLong));
      return;
    }
    nlohmann::ordered_json value;
    if (!text_as_text_) {
      auto parsed = support::parse_json_strict(json_text);
      if (!parsed) {
        reject("The answer could not be read back.");
        return;
      }
      value = support::to_ordered_json(*parsed);
    }
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    promise_.set_value(
        Answer{.ok = true, .value = std::move(value), .error = {}, .text = std::move(json_text)});
  }
  // Also the way out for the failures found in `resolve` and `resolve_text`, so it must be called
  // without `mutex_` held.
  void reject(std::string error) override {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    promise_.set_value(
        Answer{.ok = false, .value = nullptr, .error = std::move(error), .text = std::nullopt});
  }

 private:
  std::mutex mutex_;
  bool answered_ = false;
  std::promise<Answer> promise_;
  // Fixed when the call is made and never changed, so it is read without the lock.
  const bool text_as_text_;
};

// For the methods that answer a Status; those that answer a Result build the same "window_missing"
// error themselves.
support::Status missing(std::string_view label) {
  return support::fail("window_missing", std::string(label));
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}

MenuItem predefined(std::string text, std::string role) {
  MenuItem item;
  item.kind = MenuItem::Kind::predefined;
  item.text = std::move(text);
  item.role = std::move(role);
  return item;
}

// Stands in when no default menu was set. The product name titles the first submenu and is worked
// into its entries: "Demo" gives "About Demo" and "Quit Demo".
Menu desktop_like_menu(std::string_view product_name) {
  MenuItem app;
  app.kind = MenuItem::Kind::submenu;
  app.text = std::string(product_name);
  app.items = {predefined("About " + std::string(product_name), "about"), separator(),
               predefined("Quit " + std::string(product_name), "quit")};
  MenuItem edit;
  edit.kind = MenuItem::Kind::submenu;
  edit.text = "Edit";
  edit.items = {predefined("Undo", "undo"),   predefined("Redo", "redo"),
                predefined("Cut", "cut"),     predefined("Copy", "copy"),
                predefined("Paste", "paste"), predefined("Select All", "select_all")};
  return {app, edit};
}

}  // namespace

// One monitor of 1920 by 1080 at the origin, until `set_monitors` replaces the list.
HeadlessWindowShell::HeadlessWindowShell() : monitors_{PixelRect{0, 0, 1920, 1080}} {}

HeadlessWindowShell::~HeadlessWindowShell() = default;

// Blocks the calling thread until the exit. Answers 1 when the menu or the setup fails, otherwise
// the code given to `finish`.
int HeadlessWindowShell::run(const AppSettings& settings, WindowShellDelegate& delegate) {
  {
    // The delegate, the settings and the window are in place before the first callback, so the
    // menu and setup steps can already look up the window and the data folder.
    std::lock_guard lock(mutex_);
    delegate_ = &delegate;
    settings_ = settings;
    HeadlessWindow window;
    window.title = settings.window.title;
    window.visible = settings.window.visible;
    window.frame = PixelRect{0, 0, settings.window.width, settings.window.height};
    window.min_width = settings.window.min_width;
    window.min_height = settings.window.min_height;
    windows_[settings.window.label] = window;
  }
  Menu default_menu;
  {
    // Copied under the lock and handed over after it, so the delegate may call the shell while it
    // builds its menu.
    std::lock_guard lock(mutex_);
    default_menu = default_menu_.empty() ? desktop_like_menu(settings.product_name) : default_menu_;
  }
  auto menu = delegate.build_menu(default_menu);
  if (!menu) {
    std::fprintf(stderr, "error while building Tesselin: %s\n", menu.error().context.c_str());
    // Sets the exit code as well as returning it: threads in `wait_until_ready` or
    // `wait_until_exited` wake at once instead of sitting out their timeout.
    finish(1);
    return 1;
  }
  {
    std::lock_guard lock(mutex_);
    installed_menu_ = *menu;
  }
  if (auto setup = delegate.on_setup(); !setup) {
    // The context is the readable part of the error; the code is printed only when there is none.
    const std::string& why =
        setup.error().context.empty() ? setup.error().code : setup.error().context;
    std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
    finish(1);
    return 1;
  }
  delegate.on_ready();
  {
    // Set after `on_ready` has returned, so a test released by `wait_until_ready` finds that step
    // finished.
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
  // The predicate takes `mutex_` itself because `finish` may set the code from another thread.
  loop_.run_until([this] {
    std::lock_guard lock(mutex_);
    return exit_code_.has_value();
  });
  // Whatever was posted after the exit is dropped with the loop; a call among it is
  // rejected as dropped, so no caller waits for ever.
  std::lock_guard lock(mutex_);
  // A task that still runs after this finds no delegate and skips its work or rejects its call.
  delegate_ = nullptr;
  return exit_code_.value_or(0);
}

// The first code stays: `finish(1)` followed by `finish(0)` leaves 1.
void HeadlessWindowShell::finish(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  changed_.notify_all();
}

// Records the event, then tells the listener on the emitting thread.
void HeadlessWindowShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // As the window: an event longer than the page takes is not sent.
  const std::size_t bytes = support::write_json_compact(payload).size();
  if (bytes > kPageMessageMaxBytes) {
    // The name is printed with an explicit length because a string_view need not end in a null
    // byte.
    std::fprintf(stderr, "tesselin: event %.*s not sent: %zu bytes, more than the page takes\n",
                 static_cast<int>(event.size()), event.data(), bytes);
    return;
  }
  // Held until the listener returns, so that with several emitting threads it hears events in the
  // order `events_` lists them. A listener must therefore not emit in turn.
  std::lock_guard emitting(emit_mutex_);
  EmittedEvent emitted{std::string(event), payload};
  std::function<void(const EmittedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(emitted);
    // The listener is copied so that it can run without `mutex_`: it may read the shell's state,
    // or be replaced meanwhile.
    listener = event_listener_;
  }
  if (listener) listener(emitted);
}

// Returns before anything is decided. On the loop the delegate is asked, and a true answer from it
// keeps the program running; the request is counted either way.
void HeadlessWindowShell::request_exit(int code) {
  loop_.post([this, code] {
    WindowShellDelegate* delegate;
    {
      std::lock_guard lock(mutex_);
      ++exit_requests_;
      delegate = delegate_;
    }
    if (delegate != nullptr && !delegate->on_exit_requested(code)) finish(code);
  });
}

// The caller must hold `mutex_` and keep it for as long as it uses the pointer, since other
// threads change the same record.
HeadlessWindow* HeadlessWindowShell::find(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

// Stays true after `close_window`, which leaves the record in place.
bool HeadlessWindowShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

// Touches visibility only: a minimized window stays minimized and the focus does not move. The
// operation is logged under the same lock, so `operations` keeps the order of the changes.
support::Status HeadlessWindowShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  window->visible = true;
  window->operations.push_back("show");
  return {};
}

// A hidden window also loses the focus; a later show does not give it back.
support::Status HeadlessWindowShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  window->visible = false;
  window->focused = false;
  window->operations.push_back("hide");
  return {};
}

support::Status HeadlessWindowShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  window->minimized = false;
  window->operations.push_back("unminimize");
  return {};
}

// Sets the flag even on a hidden or minimized window, so a test can tell from `operations` whether
// show and unminimize came first.
support::Status HeadlessWindowShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  window->focused = true;
  window->operations.push_back("focus");
  return {};
}

// There is nothing to hide here, so the call is only logged.
support::Status HeadlessWindowShell::hide_tooltips(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  window->operations.push_back("hide_tooltips");
  return {};
}

// Changes neither the visibility nor the record; what happens next is the delegate's choice. The
// lock is released first because the request is posted through the loop, and the discarded future
// does not block, as it comes from a promise.
support::Status HeadlessWindowShell::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto* window = find(label);
    if (window == nullptr) return missing(label);
    window->operations.push_back("close");
  }
  // As the real shell does: a close of the main window is its close button.
  (void)request_close();
  return {};
}

// Follows `set_minimized` and `unminimize_window`. An unknown label is an error, not false, here
// and in the queries below.
support::Result<bool> HeadlessWindowShell::is_minimized(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return support::fail("window_missing", std::string(label));
  return window->minimized;
}

support::Result<bool> HeadlessWindowShell::is_fullscreen(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return support::fail("window_missing", std::string(label));
  return window->fullscreen;
}

support::Result<bool> HeadlessWindowShell::is_maximized(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return support::fail("window_missing", std::string(label));
  return window->maximized;
}

support::Result<bool> HeadlessWindowShell::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return support::fail("window_missing", std::string(label));
  return window->visible;
}

support::Result<PixelRect> HeadlessWindowShell::window_frame(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return support::fail("window_missing", std::string(label));
  return window->frame;
}

// Each side is raised on its own: with a minimum of 800 by 600, asking for 500 by 900 gives 800 by
// 900. No window event is sent, unlike with `move_window`.
support::Status HeadlessWindowShell::set_window_size(std::string_view label, std::int64_t width,
                                                     std::int64_t height) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  // A window manager keeps the window at least its minimum size.
  window->frame.width = std::max<std::int64_t>(width, window->min_width);
  window->frame.height = std::max<std::int64_t>(height, window->min_height);
  window->operations.push_back("size");
  return {};
}

// Taken as given: negative positions and ones outside every monitor are kept.
support::Status HeadlessWindowShell::set_window_position(std::string_view label, std::int64_t x,
                                                         std::int64_t y) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  window->frame.x = x;
  window->frame.y = y;
  window->operations.push_back("position");
  return {};
}

support::Status HeadlessWindowShell::set_window_icon(std::string_view label,
                                                     std::span<const std::uint8_t> png) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return missing(label);
  // Copied because the span does not own its bytes. They are stored as they come, without being
  // decoded.
  window->icon.assign(png.begin(), png.end());
  window->operations.push_back("icon");
  return {};
}

support::Result<std::vector<PixelRect>> HeadlessWindowShell::monitor_work_areas() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// The three choosers take their answers from one queue, first in first out, so a test queues them
// in the order the dialogs will open. With nothing queued the dialog counts as cancelled, though
// its title is still recorded.
std::optional<std::vector<std::filesystem::path>> HeadlessWindowShell::choose_files(
    std::string_view title, bool multiple) {
  std::lock_guard lock(mutex_);
  dialog_titles_.emplace_back(title);
  if (dialog_answers_.empty()) return std::nullopt;
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  // A single choice keeps the first path: three queued paths come back as one. An empty list is
  // passed on as it is.
  if (answer && !multiple && answer->size() > 1) answer->resize(1);
  return answer;
}

// Records the filter without applying it, so a queued path that does not match is still answered.
std::optional<std::filesystem::path> HeadlessWindowShell::choose_file(std::string_view title,
                                                                      const FileFilter& filter) {
  std::function<void()> while_open;
  {
    std::lock_guard lock(mutex_);
    dialog_titles_.emplace_back(title);
    dialog_filters_.push_back(filter);
    while_open = while_dialog_open_;
  }
  // As the user would be, while the dialog is open: outside the shell's own lock.
  if (while_open) while_open();
  // The queue is read only after the hook has run, so the hook may itself queue the answer to this
  // dialog.
  std::lock_guard lock(mutex_);
  if (dialog_answers_.empty()) return std::nullopt;
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  // An empty list counts as a cancel here, and is used up like any other answer.
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

// Takes from the same queue, but does not run the hook set by `set_while_dialog_open`.
std::optional<std::filesystem::path> HeadlessWindowShell::choose_folder(std::string_view title) {
  std::lock_guard lock(mutex_);
  dialog_titles_.emplace_back(title);
  if (dialog_answers_.empty()) return std::nullopt;
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

support::Status HeadlessWindowShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::string(text);
  return {};
}

// A list over the limit is answered like an empty clipboard; one of exactly the limit passes.
// Reading does not clear it.
std::optional<ClipboardFileList> HeadlessWindowShell::read_clipboard_files() {
  std::lock_guard lock(mutex_);
  if (clipboard_files_ && clipboard_files_->bytes.size() > kMaxClipboardFileListBytes) {
    return std::nullopt;
  }
  return clipboard_files_;
}

void HeadlessWindowShell::set_clipboard_files(std::optional<ClipboardFileList> files) {
  std::lock_guard lock(mutex_);
  clipboard_files_ = std::move(files);
}

// A folder set by the test wins. Otherwise it follows from the identifier in the settings, which
// `run` stores, so that path needs `run` to have begun.
support::Result<std::filesystem::path> HeadlessWindowShell::app_data_folder() {
  std::lock_guard lock(mutex_);
  if (app_data_folder_) return *app_data_folder_;
  auto folder = application_data_folder(settings_.identifier);
  if (!folder) return support::fail("home_missing", "no home folder could be found");
  return *folder;
}

// Uses no member and so takes no lock; the folder set for the application data has no effect here.
support::Result<std::filesystem::path> HeadlessWindowShell::profile_folder() {
  auto folder = home_folder();
  if (!folder) return support::fail("no_home_folder", "Could not resolve your home folder.");
  return *folder;
}

// Read once, as `run` starts, so it must be set before. An empty menu brings back the built-in
// one.
void HeadlessWindowShell::set_default_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  default_menu_ = std::move(menu);
}

void HeadlessWindowShell::set_app_data_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  app_data_folder_ = std::move(folder);
}

// A call as the program's own page makes it. Tests of other windows or origins fill in a PageCall
// themselves.
std::future<Answer> HeadlessWindowShell::call(std::string command, nlohmann::json args) {
  PageCall page_call;
  page_call.command = std::move(command);
  page_call.args = std::move(args);
  page_call.window_label = "main";
  page_call.origin = std::string(kHeadlessOwnOrigin);
  return call(std::move(page_call));
}

// May be called from any thread; the delegate gets the call on the loop and may keep the reply to
// answer later.
std::future<Answer> HeadlessWindowShell::call(PageCall page_call) {
  std::promise<Answer> promise;
  // Taken before the promise moves into the reply, after which this one can no longer give a
  // future.
  auto answer = promise.get_future();
  bool as_text = false;
  {
    std::lock_guard lock(mutex_);
    // Read now, so a later `keep_text_answers_as_text` does not change calls already made.
    as_text = text_answers_as_text_;
  }
  auto reply = std::make_shared<PromiseReply>(std::move(promise), as_text);
  loop_.post([this, page_call = std::move(page_call), reply]() mutable {
    WindowShellDelegate* delegate;
    {
      std::lock_guard lock(mutex_);
      delegate = delegate_;
    }
    if (delegate == nullptr) {
      reply->reject("The program is not running.");
      return;
    }
    delegate->on_page_call(std::move(page_call), reply);
  });
  return answer;
}

// The future tells that the task is over, not that the work was done: it also completes when there
// was no delegate. If the loop drops the task unrun, the promise goes with it and `get` throws a
// broken promise error.
std::future<void> HeadlessWindowShell::post_for_testing(
    std::function<void(WindowShellDelegate&)> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  loop_.post([this, work = std::move(work), done] {
    WindowShellDelegate* delegate;
    {
      std::lock_guard lock(mutex_);
      delegate = delegate_;
    }
    // The promise is kept whatever happens, so a waiting test is never left hanging.
    struct Keep {
      // Its destructor runs after the work returns or throws, so the future is not ready while the
      // delegate is still busy.
      std::shared_ptr<std::promise<void>> done;
      ~Keep() { done->set_value(); }
    } keep{done};
    if (delegate != nullptr) work(*delegate);
  });
  return future;
}

std::future<void> HeadlessWindowShell::request_close() {
  return post_for_testing(
      [](WindowShellDelegate& delegate) { delegate.on_close_requested("main"); });
}

// An exit asked for by the platform carries no code, so the delegate gets an empty optional and an
// accepted exit ends with 0.
std::future<void> HeadlessWindowShell::request_platform_exit() {
  return post_for_testing([this](WindowShellDelegate& delegate) {
    {
      std::lock_guard lock(mutex_);
      ++exit_requests_;
    }
    if (!delegate.on_exit_requested(std::nullopt)) finish(0);
  });
}

// The id goes to the delegate unchecked, whether or not the installed menu has such an item.
std::future<void> HeadlessWindowShell::activate_menu(std::string id) {
  return post_for_testing(
      [id = std::move(id)](WindowShellDelegate& delegate) { delegate.on_menu_event(id); });
}

std::future<void> HeadlessWindowShell::second_launch(std::vector<std::string> args,
                                                     std::filesystem::path working_folder) {
  return post_for_testing(
      [args = std::move(args), working_folder = std::move(working_folder)](
          WindowShellDelegate& delegate) { delegate.on_second_launch(args, working_folder); });
}

void HeadlessWindowShell::set_monitors(std::vector<PixelRect> work_areas) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(work_areas);
}

// Moves the window as a user would: the delegate hears of it, nothing is added to `operations`,
// and the minimum size is not applied.
std::future<void> HeadlessWindowShell::move_window(std::string label, PixelRect frame) {
  return post_for_testing([this, label = std::move(label), frame](WindowShellDelegate& delegate) {
    // The new frame is stored and the lock released before the events, so a delegate that asks for
    // `window_frame` gets the new one. An unknown label answers `frame` itself, which then shows
    // no difference and sends no event.
    const PixelRect before = [&] {
      std::lock_guard lock(mutex_);
      auto* window = find(label);
      if (window == nullptr) return frame;
      const PixelRect old = window->frame;
      window->frame = frame;
      return old;
    }();
    // Going from 0,0 at 800 by 600 to 10,0 at the same size sends only `moved`; changing both
    // sends `moved` first, then `resized`.
    if (before.x != frame.x || before.y != frame.y) {
      delegate.on_window_event(label, WindowEvent::moved);
    }
    if (before.width != frame.width || before.height != frame.height) {
      delegate.on_window_event(label, WindowEvent::resized);
    }
  });
}

// An unknown label is ignored, and the delegate gets no event.
std::future<void> HeadlessWindowShell::set_minimized(std::string label, bool minimized) {
  return post_for_testing([this, label = std::move(label), minimized](WindowShellDelegate&) {
    std::lock_guard lock(mutex_);
    if (auto* window = find(label)) window->minimized = minimized;
  });
}

// An empty optional stands for a cancelled dialog; each entry serves one dialog.
void HeadlessWindowShell::queue_dialog_answer(
    std::optional<std::vector<std::filesystem::path>> answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

void HeadlessWindowShell::keep_text_answers_as_text() {
  std::lock_guard lock(mutex_);
  text_answers_as_text_ = true;
}

// Replaces the previous listener, and an empty function turns listening off. Events already
// emitted are not repeated to it.
void HeadlessWindowShell::set_event_listener(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  event_listener_ = std::move(listener);
}

// An exit ends the wait too, so a failed setup answers false without using up the timeout. Once
// ready was reached the answer stays true, even after the exit.
bool HeadlessWindowShell::wait_until_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return ready_ || exit_code_.has_value(); }) &&
         ready_;
}

// Empty means the time ran out with the program still running.
std::optional<int> HeadlessWindowShell::wait_until_exited(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return exit_code_.has_value(); });
  return exit_code_;
}

// Posts a marker and waits for it, so that work queued earlier is done. Call it from a thread
// other than the loop's, which could not reach the marker while it waits. Without an exit the
// answer is empty, whether the marker was reached or the time ran out.
std::optional<int> HeadlessWindowShell::wait_until_settled(std::chrono::milliseconds timeout) {
  // Guarded by mutex_. Once the exit proceeds the loop drops the rest of its queue, this
  // task with it; the exit code set by then ends the wait instead.
  auto reached = std::make_shared<bool>(false);
  // The flag is shared, not a local, because the task may run after a timeout has ended this call.
  loop_.post([this, reached] {
    {
      std::lock_guard lock(mutex_);
      *reached = true;
    }
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return *reached || exit_code_.has_value(); });
  return exit_code_;
}

std::optional<int> HeadlessWindowShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// A copy, so a test can compare it with a later one without the window changing under it.
std::optional<HeadlessWindow> HeadlessWindowShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* window = find(label);
  if (window == nullptr) return std::nullopt;
  return *window;
}

// Everything emitted so far, oldest first; events refused for their length are not in it.
std::vector<EmittedEvent> HeadlessWindowShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

Menu HeadlessWindowShell::installed_menu() {
  std::lock_guard lock(mutex_);
  return installed_menu_;
}

// Only `choose_file` runs this, on the thread that opened the dialog.
void HeadlessWindowShell::set_while_dialog_open(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  while_dialog_open_ = std::move(work);
}

// Only `choose_file` adds a filter while all three choosers add a title, so the two lists need not
// match index by index.
std::vector<FileFilter> HeadlessWindowShell::dialog_filters() {
  std::lock_guard lock(mutex_);
  return dialog_filters_;
}

std::vector<std::string> HeadlessWindowShell::dialog_titles() {
  std::lock_guard lock(mutex_);
  return dialog_titles_;
}

std::optional<std::string> HeadlessWindowShell::clipboard_text() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// Counts requests from the program and the platform, refused ones included; a failed start adds
// none.
int HeadlessWindowShell::exit_requests() {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

}  // namespace tesselin::platform::for_testing

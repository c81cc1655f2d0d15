/*
 * run_guarded catches whatever leaves a body, describe_current_exception turns it into a
 * PanicInfo, and report_panic hands that to the installed hook, or writes it to standard error
 * when there is none or the hook throws. The hook lives in one process-wide HookState, while a
 * per-thread flag marks a thread that is already reporting. Nothing on the reporting path may
 * throw, so each step that can fail has a plainer fallback behind it.
 */
#include "platform/panic_boundary.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "support/check.h"

namespace tesselin::platform {
namespace {

void write_line_to_stderr(const std::string& line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Keeps a report on one line whatever the message holds.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

// Gives one line such as "panic in task on thread 'worker' at a.cpp:12 in f: text". Parts that are
// empty are left out, except that a missing thread name is stated.
void write_panic_to_stderr(const PanicInfo& info) noexcept {
  try {
    std::string line = "panic";
    if (!info.boundary.empty()) {
      line += " in ";
      append_escaped(line, info.boundary);
    }
    if (info.thread_name) {
      line += " on thread '";
      append_escaped(line, *info.thread_name);
      line += "'";
    } else {
      line += " on an unnamed thread";
    }
    if (!info.file.empty()) {
      line += " at ";
      append_escaped(line, info.file);
      line += ":" + std::to_string(info.line);
    }
    if (!info.function.empty()) {
      line += " in ";
      append_escaped(line, info.function);
    }
    line += ": ";
    append_escaped(line, info.message);
    line += "\n";
    write_line_to_stderr(line);
  } catch (...) {
    // Building the line allocates and may throw; a fixed text needs no allocation.
    std::fputs("panic (no memory left to describe it)\n", stderr);
  }
}

// Two mutexes so that a slow hook holds up other reports but not set_panic_hook.
struct HookState {
  std::mutex hook_mutex;  // guards hook
  std::shared_ptr<const PanicHook> hook;
  std::mutex report_mutex;  // hands reports to the hook one at a time
};

// Built on first use, so it is ready even for a panic during static initialization.
HookState& hook_state() {
  static HookState state;
  return state;
}

PanicHook default_hook() { return PanicHook(&write_panic_to_stderr); }

// Per thread: it tells a nested report from one that merely comes from another thread and should
// wait.
thread_local bool t_reporting = false;

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  if (!hook) hook = default_hook();
  auto replacement = std::make_shared<const PanicHook>(std::move(hook));
  HookState& state = hook_state();
  std::lock_guard lock(state.hook_mutex);
  std::shared_ptr<const PanicHook> previous = std::exchange(state.hook, std::move(replacement));
  // No stored hook means the default was in force, so the caller still gets something it can call
  // or put back.
  return previous ? *previous : default_hook();
}

void report_panic(const PanicInfo& info) noexcept {
  // A panic inside the hook itself must not wait for the report it interrupts.
  if (t_reporting) {
    write_panic_to_stderr(info);
    return;
  }
  t_reporting = true;
  HookState& state = hook_state();
  std::shared_ptr<const PanicHook> hook;
  {
    // The lock covers only the copy. The hook may therefore call set_panic_hook without deadlock,
    // and the shared pointer keeps it alive if it is replaced while running.
    std::lock_guard lock(state.hook_mutex);
    hook = state.hook;
  }
  if (!hook) {
    write_panic_to_stderr(info);
  } else {
    std::lock_guard lock(state.report_mutex);
    try {
      (*hook)(info);
    } catch (...) {
      std::fputs("panic hook failed; the report follows\n", stderr);
      write_panic_to_stderr(info);
    }
  }
  t_reporting = false;
}

PanicInfo describe_current_exception(std::string_view boundary) {
  PanicInfo info;
  info.boundary = std::string(boundary);
  info.thread_name = current_thread_name();
  std::exception_ptr current = std::current_exception();
  if (!current) {
    info.message = "no exception was being handled";
    info.message_is_text = false;
    return info;
  }
  try {
    // Throwing it again lets the handlers sort it by type. They are tried in order, so Panic
    // stands first to have its source place read.
    std::rethrow_exception(current);
  } catch (const support::Panic& panic) {
    info.message = panic.what();
    info.file = panic.where().file_name();
    info.line = panic.where().line();
    info.column = panic.where().column();
    info.function = panic.where().function_name();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (const std::string& text) {
    info.message = text;
  } catch (const char* text) {
    // A thrown null pointer must not reach std::string, which requires a real text.
    info.message = text == nullptr ? "" : text;
  } catch (...) {
    info.message = "an exception that is not a std::exception";
    info.message_is_text = false;
  }
  return info;
}

bool run_guarded(std::string_view boundary, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    // Describing copies strings and can itself throw; inside a noexcept function that would end
    // the process.
    try {
      report_panic(describe_current_exception(boundary));
    } catch (...) {
      std::fputs("panic (it could not be described)\n", stderr);
    }
    return false;
  }
}

// Success means only that the thread was started; body may not have begun. A failure to start it
// comes back as an error status.
support::Status start_named_thread(std::string name, std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      run_guarded("thread", [&] {
        // Naming happens inside the guard, so an exception from it is reported as well. The lambda
        // is mutable because the name is moved out.
        set_current_thread_name(std::move(name));
        body();
      });
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return support::fail("thread_start_failed", e.what());
  }
}

}  // namespace tesselin::platform

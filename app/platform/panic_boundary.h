// Panic boundary: catches what escapes a task or thread body and reports it to one hook.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::platform {

// What is known of one panic: an exception that escaped a command, a task or a
// thread body. Only support::Panic carries a place in the source; for other
// exceptions file and function are empty and line and column are 0.
struct PanicInfo {
  std::string message;
  // False when the exception carried no text of its own (an int, a custom type), so
  // message only describes what was thrown.
  bool message_is_text = true;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string function;
  std::optional<std::string> thread_name;
  // The boundary that caught it, as given to run_guarded ("task", "command x").
  std::string boundary;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook every panic is reported to, answering the one it replaces so
// that the new hook can pass reports on to it. An empty hook restores the
// default, which writes one line to standard error. Reports are handed to the
// hook one at a time, on the thread that caught the panic; a hook that throws
// is contained and the report falls back to the default.
PanicHook set_panic_hook(PanicHook hook);

// For code that catches on its own and must still record the panic.
void report_panic(const PanicInfo& info) noexcept;

// Describes the exception being handled; call only inside a catch block.
PanicInfo describe_current_exception(std::string_view boundary);

// Runs body; answers true when it returns, false when it panicked (the panic
// has then been reported and swallowed).
bool run_guarded(std::string_view boundary, const std::function<void()>& body) noexcept;

// Names the calling thread for panic reports, and for the operating system as
// far as it allows (Linux keeps 15 bytes, cut here at a character boundary).
void set_current_thread_name(std::string name);

// The name given by set_current_thread_name; none for a thread never named.
std::optional<std::string> current_thread_name();

// Starts a detached thread that names itself and runs body under run_guarded.
// Whoever needs to know when it ends must arrange that through body.
support::Status start_named_thread(std::string name, std::function<void()> body);

}  // namespace tesselin::platform

// The native panic trace: one JSON line per panic in a file that only ever grows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tesselin::shell {

// The turn a thread is working on, so a turn that stopped without its terminal record
// can be traced back to the panic that ended it.
struct PanicContext {
  std::string journey_id;
  std::string run_id;
  std::string turn_id;
};

// Payloads longer than this many characters are cut and marked "truncated".
inline constexpr std::size_t kPanicPayloadMaxScalars = 2048;

// Installs the trace in front of the panic hook in force, which still receives every
// report after the line is written. Also records an exception that escapes a thread no
// boundary guards (std::terminate) before the terminate handler in force runs. `clock`
// answers the time for "at" (format_rfc3339_millis of now). Writing never fails
// outward: a folder that cannot be made or a file that cannot be opened loses the line.
// Fatal signals are not recorded.
void install_native_panic_trace(std::filesystem::path trace_file,
                                std::function<std::string()> clock);

// The calling thread's context for the panics it may raise, replacing an earlier one.
void set_panic_context(PanicContext context);
void clear_panic_context();

}  // namespace tesselin::shell

#include "shell/native_panic_trace.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/panic_boundary.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotText = "<panic payload was not a string>";

// Trivially destructible, so it can still be read while the thread's other locals are
// being destroyed; it tells the hook that the slot below is gone.
thread_local bool t_slot_destroyed = false;

struct ContextSlot {
  std::optional<PanicContext> context;
  // Set while the owning thread changes the slot, so a panic raised in the middle of
  // the change reads no context rather than a half-written one.
  bool changing = false;
  ~ContextSlot() { t_slot_destroyed = true; }
};

thread_local ContextSlot t_slot;

std::optional<PanicContext> current_context() {
  if (t_slot_destroyed || t_slot.changing) return std::nullopt;
  return t_slot.context;
}

struct TraceState {
  fs::path file;
  std::function<std::string()> clock;
  // Set just after the trace is in force, so it is read under the lock.
  std::mutex previous_mutex;
  platform::PanicHook previous;
};

std::string take_time(const TraceState& state) {
  try {
    if (state.clock) return state.clock();
  } catch (...) {
    // A broken clock must not cost the line; the system clock stands in.
  }
  return support::format_rfc3339_millis(std::chrono::system_clock::now());
}

std::string location_of(const platform::PanicInfo& info) {
  // Exceptions other than support::Panic carry no place; the shape stays file:line:column.
  const std::string file = info.file.empty() ? std::string("<unknown>") : info.file;
  return file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
}

std::string trace_line(const platform::PanicInfo& info, std::string at) {
  nlohmann::json line = nlohmann::json::object();
  line["at"] = std::move(at);
  if (std::optional<std::string> name = platform::current_thread_name()) {
    line["thread"] = std::move(*name);
  }
  if (std::optional<PanicContext> context = current_context()) {
    line["journeyId"] = std::move(context->journey_id);
    line["runId"] = std::move(context->run_id);
    line["turnId"] = std::move(context->turn_id);
  }
  const std::string_view message = info.message_is_text ? info.message : kNotText;
  const std::string_view payload = support::cut_at_scalars(message, kPanicPayloadMaxScalars);
  line["payload"] = std::string(payload);
  line["truncated"] = payload.size() < message.size();
  line["location"] = location_of(info);
  line["schemaVersion"] = 1;
  // nlohmann::json keeps its keys in ascending byte order, the order the line promises.
  return support::write_json_compact(line) + "\n";
}

void append_line(const TraceState& state, const platform::PanicInfo& info) noexcept {
  try {
    std::string line = trace_line(info, take_time(state));
    if (state.file.has_parent_path()) {
      (void)platform::ensure_folder_tree(state.file.parent_path());
    }
    // One write per line: panics on several threads at once never tear each other's lines.
    // Not synced: a trace cut short by a power cut costs nothing.
    (void)platform::append_to_file(state.file, line);
  } catch (...) {
    // The trace is a best effort; the report that follows must still happen.
  }
}

// For exceptions that escape a thread no boundary guards.
struct TerminateRecord {
  std::mutex mutex;  // guards state
  std::shared_ptr<const TraceState> state;
  std::terminate_handler previous = nullptr;
  std::once_flag installed;
};

TerminateRecord& terminate_record() {
  static TerminateRecord record;
  return record;
}

[[noreturn]] void on_terminate() noexcept {
  TerminateRecord& record = terminate_record();
  std::shared_ptr<const TraceState> state;
  {
    std::lock_guard lock(record.mutex);
    state = record.state;
  }
  if (state) {
    try {
      platform::PanicInfo info;
      if (std::current_exception()) {
        info = platform::describe_current_exception("terminate");
      } else {
        info.message = "std::terminate called without an active exception";
        info.boundary = "terminate";
      }
      append_line(*state, info);
    } catch (...) {
    }
  }
  if (record.previous != nullptr) record.previous();
  std::abort();
}

}  // namespace

void install_native_panic_trace(fs::path trace_file, std::function<std::string()> clock) {
  auto state = std::make_shared<TraceState>();
  state->file = std::move(trace_file);
  state->clock = std::move(clock);
  // set_panic_hook answers the previous hook only once the trace is in force; a report
  // that arrives in between waits for it on the lock.
  std::unique_lock hold(state->previous_mutex);
  platform::PanicHook previous = platform::set_panic_hook([state](const platform::PanicInfo& info) {
    append_line(*state, info);
    platform::PanicHook next;
    {
      std::lock_guard lock(state->previous_mutex);
      next = state->previous;
    }
    if (next) next(info);
  });
  state->previous = std::move(previous);
  hold.unlock();

  TerminateRecord& record = terminate_record();
  {
    std::lock_guard lock(record.mutex);
    record.state = state;
  }
  std::call_once(record.installed, [&] { record.previous = std::set_terminate(&on_terminate); });
}

void set_panic_context(PanicContext context) {
  if (t_slot_destroyed) return;
  t_slot.changing = true;
  t_slot.context = std::move(context);
  t_slot.changing = false;
}

void clear_panic_context() {
  if (t_slot_destroyed) return;
  t_slot.changing = true;
  t_slot.context.reset();
  t_slot.changing = false;
}

}  // namespace tesselin::shell

// What the page learns of a running Pi turn: one "tesselin-pi-process" event per launch
// notice, output line, warning, error, cancellation and end, each with the turn's identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "turn_journal/records.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::pi_runtime {

inline constexpr std::string_view kPiProcessEventName = "tesselin-pi-process";

enum class PiProcessEventKind : std::uint8_t {
  started = 0,
  stdout_line = 1,
  stderr_line = 2,
  error = 3,
  cancelled = 4,
  done = 5,
};

// "started", "stdout", "stderr", "error", "cancelled", "done".
std::string_view to_json_name(PiProcessEventKind kind);

struct PiProcessEvent {
  PiProcessEventKind kind = PiProcessEventKind::done;
  std::string content;
  turn_journal::TurnJournalAuthority authority;
};

// The payload: kind, content and the authority as the turn journal writes it. The content of
// stderr and error events has its key-like tokens redacted: Pi's own error lines and
// provider failures may quote a key.
nlohmann::ordered_json pi_process_event_json(const PiProcessEvent& event);

// Builds the event and hands it to the window shell; an event that cannot be delivered is
// lost without a word and changes nothing.
void emit_pi_process_event(platform::WindowShell& shell,
                           const turn_journal::TurnJournalAuthority& authority,
                           PiProcessEventKind kind, std::string content);

}  // namespace tesselin::pi_runtime

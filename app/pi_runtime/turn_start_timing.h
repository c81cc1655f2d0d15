// The time between the page asking for a turn and Pi's agent starting, step by step: marks
// taken on the command task, the worker and the output reader, turned once into a
// "turn_start" settlement timing record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/poisonable_mutex.h"
#include "support/time.h"
#include "turn_journal/run_journal.h"

namespace tesselin::pi_runtime {

inline constexpr std::string_view kTurnStartAgentStarted = "agent_started";
inline constexpr std::string_view kTurnStartEndedBeforeAgent = "ended_before_agent_start";

using TurnStartMark = std::pair<std::string, std::chrono::nanoseconds>;

class TurnStartTiming {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  // Takes the wall-clock start, then the monotonic instant every mark is measured from.
  explicit TurnStartTiming(const support::Clock& clock = support::SystemClock::instance(),
                           MonotonicNow monotonic = &std::chrono::steady_clock::now);

  struct State {
    std::vector<TurnStartMark> marks;
    bool recorded = false;
  };

  std::chrono::system_clock::time_point started_at() const { return started_at_; }
  std::chrono::nanoseconds elapsed() const { return monotonic_() - start_; }
  platform::PoisonableMutex<State>& state() { return state_; }

 private:
  std::chrono::system_clock::time_point started_at_;
  MonotonicNow monotonic_;
  std::chrono::steady_clock::time_point start_;
  platform::PoisonableMutex<State> state_;
};

// Keeps the first time of each name; nothing once the record was taken or the lock poisoned.
void mark_turn_start(TurnStartTiming& timing, std::string_view name);
// A poisoned lock answers true, so a reader stops looking.
bool has_turn_start_mark(TurnStartTiming& timing, std::string_view name);

// One phase per mark, each from the previous mark (or the start) to its own.
nlohmann::json build_turn_start_phases(const std::vector<TurnStartMark>& marks,
                                       std::chrono::system_clock::time_point started_at);

// The record, once: a second call, or a poisoned lock, gives none.
std::optional<nlohmann::json> summarize_turn_start_timing(TurnStartTiming& timing,
                                                          std::string_view journey_id,
                                                          std::string_view run_id,
                                                          std::string_view outcome);

// Takes the record and appends it to the Journey's settlement timings; a failure is only a
// line on the error stream, the turn goes on.
void record_turn_start_timing(const turn_journal::TurnJournalAccess& access,
                              std::string_view journey_id, std::string_view run_id,
                              TurnStartTiming& timing, std::string_view outcome);

}  // namespace tesselin::pi_runtime

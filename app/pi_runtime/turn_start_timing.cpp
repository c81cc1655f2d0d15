/*
 * Collects named marks while a turn starts and turns them into one timing record for the Journey's
 * settlement log. Wall-clock time is read once, at construction; everything after it is measured
 * on the monotonic source and added to that start, so a clock change in between cannot distort the
 * spans. Marks and the "recorded" flag share one lock. Summarizing sets the flag, which closes the
 * timing to further marks and to a second record.
 */
#include "pi_runtime/turn_start_timing.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pi_runtime/settlement_timings.h"

namespace tesselin::pi_runtime {
namespace {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Fractions are cut off, so 1.9 ms gives 1, and a negative span gives 0 instead of wrapping to a
// huge unsigned number.
std::uint64_t whole_millis(nanoseconds span) {
  return span.count() <= 0 ? 0
                           : static_cast<std::uint64_t>(duration_cast<milliseconds>(span).count());
}

// The cast brings the offset to the system clock's own precision, which may be coarser than
// nanoseconds.
std::string at(std::chrono::system_clock::time_point started_at, nanoseconds offset) {
  return support::format_rfc3339_millis(started_at +
                                        duration_cast<std::chrono::system_clock::duration>(offset));
}

}  // namespace

// Members are initialised in the order the class declares them, so monotonic_ has to be declared
// before start_, which calls it.
TurnStartTiming::TurnStartTiming(const support::Clock& clock, MonotonicNow monotonic)
    : started_at_(clock.now()), monotonic_(std::move(monotonic)), start_(monotonic_()) {}

void mark_turn_start(TurnStartTiming& timing, std::string_view name) {
  // The time is taken before the lock, so waiting for another thread does not count as part of the
  // phase.
  const nanoseconds elapsed = timing.elapsed();
  auto state = timing.state().lock();
  if (!state) return;
  auto& marks = (*state)->marks;
  if ((*state)->recorded) return;
  // The first mark of a name stands; later ones with that name are ignored.
  if (std::ranges::any_of(marks, [&](const TurnStartMark& mark) { return mark.first == name; })) {
    return;
  }
  marks.emplace_back(std::string(name), elapsed);
}

bool has_turn_start_mark(TurnStartTiming& timing, std::string_view name) {
  auto state = timing.state().lock();
  // When the lock cannot be had the mark counts as present, so a caller that marks only what is
  // missing does nothing.
  if (!state) return true;
  return std::ranges::any_of((*state)->marks,
                             [&](const TurnStartMark& mark) { return mark.first == name; });
}

// Each mark ends a phase that began at the mark before it, or at the start. Marks at 5 ms and 12
// ms give phases of 5 and 7 ms, the second starting at 5. Each span is rounded down by itself, so
// the phases can add up to less than the total.
json build_turn_start_phases(const std::vector<TurnStartMark>& marks,
                             std::chrono::system_clock::time_point started_at) {
  json phases = json::array();
  nanoseconds previous{0};
  for (const auto& [name, elapsed] : marks) {
    phases.push_back({
        {"phase", name},
        {"depth", 0},
        {"startedAt", at(started_at, previous)},
        {"elapsedMs", whole_millis(elapsed - previous)},
        {"outcome", "completed"},
    });
    previous = elapsed;
  }
  return phases;
}

std::optional<json> summarize_turn_start_timing(TurnStartTiming& timing,
                                                std::string_view journey_id,
                                                std::string_view run_id, std::string_view outcome) {
  auto state = timing.state().lock();
  if (!state || (*state)->recorded) return std::nullopt;
  (*state)->recorded = true;
  const auto& marks = (*state)->marks;
  // The total runs to the last mark, not to this call. Without marks it is zero, and start and
  // finish are the same.
  const nanoseconds last = marks.empty() ? nanoseconds{0} : marks.back().second;
  return json{
      {"kind", "turn_start"},
      {"journeyId", journey_id},
      {"runId", run_id},
      {"startedAt", at(timing.started_at(), nanoseconds{0})},
      {"finishedAt", at(timing.started_at(), last)},
      {"elapsedMs", whole_millis(last)},
      {"outcome", outcome},
      {"phases", build_turn_start_phases(marks, timing.started_at())},
  };
}

void record_turn_start_timing(const turn_journal::TurnJournalAccess& access,
                              std::string_view journey_id, std::string_view run_id,
                              TurnStartTiming& timing, std::string_view outcome) {
  auto record = summarize_turn_start_timing(timing, journey_id, run_id, outcome);
  if (!record) return;
  // The timing's lock was released when the summary returned, so file work does not hold up other
  // users of the timing. A failed append is only logged, and it is not tried again because the
  // timing is already marked as recorded.
  auto appended = append_settlement_timing_record(access, journey_id, *record);
  if (!appended) {
    // The run id is a view that need not end in a null byte, so its length is passed along.
    std::fprintf(stderr, "turn start timing not recorded for %.*s: %s\n",
                 static_cast<int>(run_id.size()), run_id.data(), appended.error().c_str());
  }
}

}  // namespace tesselin::pi_runtime

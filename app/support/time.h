// RFC 3339 timestamps in UTC and the injectable clock every store reads time from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::support {

// "2026-12-21T16:42:07.123Z": UTC, always three fraction digits. The instant is
// floored to the millisecond, so times before 1970 round toward the past as well
// (one nanosecond before the epoch is "1969-12-31T23:59:59.999Z").
std::string format_rfc3339_millis(std::chrono::system_clock::time_point when);

// "2026-12-21T16:42:07Z": floored to the whole second.
std::string format_rfc3339_seconds(std::chrono::system_clock::time_point when);

// Reads an RFC 3339 date-time: "T" or "t" between date and time, an optional
// fraction of any length (digits past the clock's precision are dropped, which
// truncates toward the past), and "Z", "z" or a numeric offset "+hh:mm"/"-hh:mm"
// that is applied to give UTC ("-00:00" reads as UTC).
// Every field is range-checked against the calendar (Feb 29 only in leap years).
// A leap second (second 60) is refused with "invalid_rfc3339": the system clock
// cannot represent it, and mapping it onto a neighbouring second would make two
// distinct texts read as one instant.
// Errors: "invalid_rfc3339" for text that is not such a date-time,
// "rfc3339_out_of_range" for a valid one the system clock cannot hold.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// True for text that parse_rfc3339 reads as a date-time, also one the clock cannot hold.
bool is_rfc3339(std::string_view text);

// Nanoseconds since 1970-01-01T00:00:00Z on the system clock, 0 before it: what ids and
// file names that carry a time are made from.
std::uint64_t unix_nanos_now();

// Where code that stamps or compares times gets "now", so tests can set it.
class Clock {
 public:
  virtual ~Clock();
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
 public:
  // One instance for the whole process; it has no state, so sharing is free.
  static SystemClock& instance();
  std::chrono::system_clock::time_point now() const override;
};

}  // namespace tesselin::support

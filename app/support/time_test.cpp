/*
 * Pins down how the time functions map between instants and RFC 3339 text, and how the two clocks
 * behave. Expected instants are written as signed nanosecond counts from the epoch, so the tables
 * can reach both ends of a 64-bit nanosecond clock. Formatting and parsing are first checked apart
 * against literal values and then against each other, so an error shared by both directions cannot
 * cancel out. The two refusal tests divide bad input by error code: text that is no date-time, and
 * a real date-time beyond the clock's range.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "support/testing/manual_clock.h"

namespace tesselin::support {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The cast is needed because the tick of system_clock differs between standard libraries. The
// INT64_MIN and INT64_MAX cases are exact only where that tick is a nanosecond; a coarser one
// would truncate toward zero.
system_clock::time_point at_nanos(std::int64_t nanos) {
  return system_clock::time_point{
      std::chrono::duration_cast<system_clock::duration>(nanoseconds{nanos})};
}

// Its 64-bit type carries the products in the tables: 1'709'208'000 * kSecond would overflow a
// 32-bit int.
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(Rfc3339Format, MillisAndSecondsFloorTowardThePast) {
  struct Case {
    std::int64_t nanos;
    const char* millis;
    const char* seconds;
  };
  // Negative counts tell flooring from truncation: -1'001'000'000 is 1.001 s before the epoch, so
  // its whole second is -2 (23:59:58), where truncation would give -1 (23:59:59). An exact
  // -kSecond must not be pushed down a further step.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {999'999, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {-1'001'000'000, "1969-12-31T23:59:58.999Z", "1969-12-31T23:59:58Z"},
      {-kSecond, "1969-12-31T23:59:59.000Z", "1969-12-31T23:59:59Z"},
      {1'797'871'327'123'456'789, "2026-12-21T16:42:07.123Z", "2026-12-21T16:42:07Z"},
      {1'709'208'000 * kSecond + 7'000'000, "2024-02-29T12:00:00.007Z", "2024-02-29T12:00:00Z"},
      {951'782'400 * kSecond - 1, "2000-02-28T23:59:59.999Z", "2000-02-28T23:59:59Z"},
      // The ends of what the clock can hold.
      {INT64_MIN, "1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(format_rfc3339_millis(at_nanos(c.nanos)), c.millis);
    EXPECT_EQ(format_rfc3339_seconds(at_nanos(c.nanos)), c.seconds);
  }
}

TEST(Rfc3339Parse, AcceptsEveryFormAndConvertsToUtc) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // An offset is subtracted to reach UTC: midnight on January 2 at +23:59 is 86400 - 86340 = 60 s
  // after the epoch. In the INT64_MIN text the whole second, -9223372037 s, lies below the
  // nanosecond range by itself and only the fraction brings it back, so the order of conversion
  // and addition matters.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01T00:00:00.000Z", 0},
      {"1970-01-01T00:00:00.5Z", kSecond / 2},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1969-12-31T23:59:59.5Z", -kSecond / 2},
      // Digits past nanoseconds are dropped, never rounded up.
      {"1970-01-01T00:00:00.1234567899999Z", 123'456'789},
      {"1969-12-31T23:59:59.9999999999Z", -1},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"1970-01-01T00:00:00.25+00:30", -30 * 60 * kSecond + kSecond / 4},
      {"1970-01-02T00:00:00+23:59", (86400 - 23 * 3600 - 59 * 60) * kSecond},
      {"2000-01-01T00:00:00-00:00", 946'684'800 * kSecond},
      {"2026-12-21T17:42:07.123+01:00", 1'797'871'327'123'000'000},
      {"2024-02-29T12:00:00Z", 1'709'208'000 * kSecond},
      {"2000-02-29T00:00:00Z", 951'782'400 * kSecond},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    // Must stop the test on failure, since the next check dereferences the result; error() is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().context;
    EXPECT_EQ(*parsed, at_nanos(c.nanos));
  }
}

TEST(Rfc3339Parse, RoundTripsWhatTheFormattersWrite) {
  // INT64_MIN is left out because its text does not read back: floored to .145Z, it names an
  // instant earlier than the clock's first, .145224192.
  for (std::int64_t nanos : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-86'400'001'000'000},
                             std::int64_t{1'797'871'327'123'456'789}, std::int64_t{INT64_MAX}}) {
    SCOPED_TRACE(nanos);
    const auto when = at_nanos(nanos);
    const auto millis = parse_rfc3339(format_rfc3339_millis(when));
    ASSERT_TRUE(millis.has_value());
    EXPECT_EQ(*millis, std::chrono::floor<std::chrono::milliseconds>(when));
    const auto seconds = parse_rfc3339(format_rfc3339_seconds(when));
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(*seconds, std::chrono::floor<std::chrono::seconds>(when));
  }
}

TEST(Rfc3339Parse, RefusesMalformedAndImpossibleDateTimes) {
  // The views carry their length, so the case with a NUL inside reaches the parser whole; as a C
  // string it would end at the NUL and merely repeat the case without a zone.
  const std::string_view cases[] = {
      ""sv,
      "2026-12-21"sv,
      "2026-12-21T16:42:07"sv,         // no zone
      "2026-12-21 16:42:07Z"sv,        // space for T
      "2026-12-21T16:42Z"sv,           // no seconds
      "26-12-21T16:42:07Z"sv,          // two-digit year
      "2026-1-21T16:42:07Z"sv,         // one-digit month
      "+2026-12-21T16:42:07Z"sv,       // signed year
      "2026-00-10T00:00:00Z"sv,        // month 0
      "2026-13-01T00:00:00Z"sv,        // month 13
      "2026-01-00T00:00:00Z"sv,        // day 0
      "2026-01-32T00:00:00Z"sv,        // day 32
      "2026-02-30T00:00:00Z"sv,        // Feb 30
      "2023-02-29T00:00:00Z"sv,        // not a leap year
      "1900-02-29T00:00:00Z"sv,        // century, not a leap year
      "2026-04-31T00:00:00Z"sv,        // April has 30 days
      "2026-12-21T24:00:00Z"sv,        // hour 24
      "2026-12-21T16:60:00Z"sv,        // minute 60
      "2026-12-21T23:59:60Z"sv,        // leap second
      "2016-12-31T23:59:60Z"sv,        // even a real one
      "2026-12-21T16:42:61Z"sv,        // second 61
      "2026-12-21T16:42:07.Z"sv,       // empty fraction
      "2026-12-21T16:42:07,5Z"sv,      // comma fraction
      "2026-12-21T16:42:07+24:00"sv,   // offset hour 24
      "2026-12-21T16:42:07+01:60"sv,   // offset minute 60
      "2026-12-21T16:42:07+0100"sv,    // offset without colon
      "2026-12-21T16:42:07+01"sv,      // offset without minutes
      "2026-12-21T16:42:07+01:00Z"sv,  // both
      "2026-12-21T16:42:07ZZ"sv,       // trailing text
      "2026-12-21T16:42:07Z "sv,       // trailing space
      " 2026-12-21T16:42:07Z"sv,       // leading space
      "2026-12-21T16:42:07\0Z"sv,      // NUL inside
      "2026-12-21T1a:42:07Z"sv,        // letter in a number
      "2026-12-21T16:42:07.12a3Z"sv,   // letter in the fraction
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, "invalid_rfc3339");
  }
}

TEST(Rfc3339Parse, RefusesValidTextsTheClockCannotHold) {
  // The two fractional cases lie one nanosecond outside the limits that the accepting test reads
  // successfully, so together they fix the exact boundary on both sides.
  for (const char* text :
       {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z",
        "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:17+00:00"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, "rfc3339_out_of_range");
  }
}

TEST(SystemClock, IsSharedAndReadsTheWallClock) {
  EXPECT_EQ(&SystemClock::instance(), &SystemClock::instance());
  const Clock& clock = SystemClock::instance();
  const auto before = system_clock::now();
  const auto now = clock.now();
  const auto after = system_clock::now();
  // Equality is allowed because neighbouring reads can fall on the same tick.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ManualClock, SetsAndAdvances) {
  for_testing::ManualClock clock;
  EXPECT_EQ(format_rfc3339_millis(clock.now()), "2025-01-01T00:00:00.000Z");
  clock.advance(1500ms);
  EXPECT_EQ(format_rfc3339_millis(clock.now()), "2025-01-01T00:00:01.500Z");
  // Steps accumulate and may be negative: 1.5 s - 2 s leaves the clock half a second before its
  // start, across the year boundary.
  clock.advance(-2s);
  EXPECT_EQ(format_rfc3339_millis(clock.now()), "2024-12-31T23:59:59.500Z");
  clock.set(at_nanos(0));
  EXPECT_EQ(clock.now(), at_nanos(0));
  for_testing::ManualClock started(at_nanos(-5));
  EXPECT_EQ(started.now(), at_nanos(-5));
}

TEST(ManualClock, ConcurrentAdvancesAreNotLost) {
  for_testing::ManualClock clock(at_nanos(0));
  constexpr int kThreads = 4;
  constexpr int kSteps = 10'000;
  {
    // Declared after the clock and inside its own block: the jthread destructors join at the
    // closing brace, so the clock outlives its users and the final read comes after every advance.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&clock] {
        auto last = clock.now();
        for (int i = 0; i < kSteps; ++i) {
          clock.advance(1us);
          const auto seen = clock.now();
          // Strict, because a thread's own step has already landed and the other threads only move
          // the clock forward.
          EXPECT_GT(seen, last);
          last = seen;
        }
      });
    }
  }
  // 4 * 10'000 steps of 1000 ns make 40'000'000 ns; an advance done as a separate load and store
  // could overwrite another thread's step and end lower.
  EXPECT_EQ(clock.now(), at_nanos(std::int64_t{kThreads} * kSteps * 1000));
}

}  // namespace
}  // namespace tesselin::support

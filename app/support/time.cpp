/*
 * Converts between system clock instants and RFC 3339 text, and supplies the real clock. Both
 * formatters go through format_utc, which floors to the wanted precision and writes fixed-width
 * fields. parse_rfc3339 walks the text once with Reader, checks the ranges, then computes clock
 * ticks in integers wide enough to test before narrowing. is_rfc3339 relies on its error codes to
 * tell malformed text from an instant the clock cannot hold.
 */
#include "support/time.h"

#include <cstdint>
#include <limits>

#include "support/check.h"

namespace tesselin::support {
namespace {

using std::chrono::system_clock;

// Fills from the right and pads with zeros: 7 in width 2 gives "07". The value must not be
// negative, the width must fit the buffer, and digits beyond the width are lost.
void put_digits(std::string& out, int value, int width) {
  char buffer[8];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

// Shared by both formatters: the date and time of day of `when` floored to
// `Precision`, and the sub-second remainder in that precision.
template <class Precision>
std::string format_utc(system_clock::time_point when, bool with_millis) {
  using namespace std::chrono;
  // Floor rounds towards the past, also before 1970, where a cast would round towards zero. At
  // second precision, 1.5 s before the epoch becomes -2 s: the previous day at 23:59:58. The time
  // of day is therefore never negative.
  const auto floored = floor<Precision>(when);
  const auto day = floor<days>(floored);
  const year_month_day date{day};
  const hh_mm_ss time{floored - day};
  const int y = static_cast<int>(date.year());
  // The system clock spans roughly 1677..2262; a four-digit year is guaranteed.
  TESSELIN_CHECK(y >= 0 && y <= 9999);

  std::string out;
  // 24 is the length of the longer form, such as "2025-01-01T00:00:00.000Z".
  out.reserve(24);
  put_digits(out, y, 4);
  out += '-';
  put_digits(out, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  out += '-';
  put_digits(out, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  out += 'T';
  put_digits(out, static_cast<int>(time.hours().count()), 2);
  out += ':';
  put_digits(out, static_cast<int>(time.minutes().count()), 2);
  out += ':';
  put_digits(out, static_cast<int>(time.seconds().count()), 2);
  if (with_millis) {
    out += '.';
    put_digits(out, static_cast<int>(duration_cast<milliseconds>(time.subseconds()).count()), 3);
  }
  out += 'Z';
  return out;
}

// A cursor over the text. A read that fails leaves pos_ where it was, which is what lets one_of
// try a second character. pos_ never passes the end, so the subtraction in digits cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Exactly `width` ASCII digits.
  bool digits(int width, int& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(width);
    return true;
  }

  bool literal(char expected) {
    if (at_end() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  bool one_of(char a, char b) { return literal(a) || literal(b); }

  // One or more digits, kept to nanoseconds; further digits are read and dropped.
  bool fraction(std::int64_t& nanos) {
    nanos = 0;
    int kept = 0;
    const std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (text_[pos_] - '0');
        ++kept;
      }
      ++pos_;
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit kept, and eight
    // more factors of ten make it 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339_millis(system_clock::time_point when) {
  return format_utc<std::chrono::milliseconds>(when, true);
}

std::string format_rfc3339_seconds(system_clock::time_point when) {
  return format_utc<std::chrono::seconds>(when, false);
}

Result<system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto invalid = [&](std::string_view what) {
    return fail("invalid_rfc3339", std::string(what) + ": \"" + std::string(text) + "\"");
  };

  Reader in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!in.digits(4, y) || !in.literal('-') || !in.digits(2, mo) || !in.literal('-') ||
      !in.digits(2, d)) {
    return invalid("expected a date YYYY-MM-DD");
  }
  if (!in.one_of('T', 't')) return invalid("expected T between date and time");
  if (!in.digits(2, h) || !in.literal(':') || !in.digits(2, mi) || !in.literal(':') ||
      !in.digits(2, s)) {
    return invalid("expected a time hh:mm:ss");
  }
  std::int64_t nanos = 0;
  if (in.literal('.') && !in.fraction(nanos)) return invalid("expected digits after '.'");

  int offset_minutes = 0;
  if (!in.one_of('Z', 'z')) {
    // Read before one_of consumes it, since one_of does not tell which character matched.
    const char sign = in.peek();
    int oh = 0, om = 0;
    if (!in.one_of('+', '-') || !in.digits(2, oh) || !in.literal(':') || !in.digits(2, om)) {
      return invalid("expected Z or an offset +hh:mm");
    }
    if (oh > 23 || om > 59) return invalid("offset out of range");
    // "-05:30" gives -330. The offset is subtracted further down, so 10:00 at that offset becomes
    // 15:30 UTC.
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!in.at_end()) return invalid("unexpected text after the date-time");

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // The chrono types accept impossible dates and report them here, such as 29 February 2023.
  if (!date.ok()) return invalid("no such calendar date");
  if (h > 23 || mi > 59) return invalid("time of day out of range");
  if (s > 59) return invalid(s == 60 ? "leap seconds are not supported" : "second out of range");

  // Whole seconds first, in 64 bits, where years 0000..9999 cannot overflow; then
  // the clock's own unit in 128 bits, since the earliest instant the clock holds
  // is a negative whole second plus a positive fraction.
  const std::int64_t whole =
      static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 + h * 3600 +
      mi * 60 + s - offset_minutes * 60;
  constexpr std::int64_t per_second = system_clock::duration{seconds{1}}.count();
  // The fraction always counts forward from the whole second: 1969-12-31T23:59:59.5Z is -1 s plus
  // 0.5 s, half a second before the epoch. Digits finer than the clock's tick are dropped.
  const __int128 ticks = static_cast<__int128>(whole) * per_second +
                         duration_cast<system_clock::duration>(nanoseconds{nanos}).count();
  // Has to come before the cast below, which would otherwise change a value that does not fit.
  if (ticks < std::numeric_limits<system_clock::rep>::min() ||
      ticks > std::numeric_limits<system_clock::rep>::max()) {
    return fail("rfc3339_out_of_range", std::string(text));
  }
  return system_clock::time_point{system_clock::duration{static_cast<system_clock::rep>(ticks)}};
}

bool is_rfc3339(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  // An instant out of the clock's range is still well-formed text, because that error is returned
  // after the syntax and calendar checks have passed.
  return parsed.has_value() || parsed.error().code == "rfc3339_out_of_range";
}

std::uint64_t unix_nanos_now() {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; converting the negative count would give a huge number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

Clock::~Clock() = default;

SystemClock& SystemClock::instance() {
  // Built on the first call, once even if threads race, and shared by later callers.
  static SystemClock clock;
  return clock;
}

system_clock::time_point SystemClock::now() const { return system_clock::now(); }

}  // namespace tesselin::support

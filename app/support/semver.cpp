/*
 * Parses, formats and orders semantic versions. parse_semver works from the back of the text: it
 * cuts off the build metadata, then the pre-release, and reads what is left as three numbers.
 * Identifiers stay as text, which lets format_semver give back the same characters and lets
 * numbers of any length be compared. Both public comparisons share compare_identifiers;
 * compare_with_build consults the build lists after compare_precedence finds a tie.
 */
#include "support/semver.h"

#include <algorithm>

namespace tesselin::support {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// The empty check is needed because all_of is true for an empty range.
bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

auto refuse(std::string_view what, std::string_view text) {
  return fail("invalid_semver", std::string(what) + ": \"" + std::string(text) + "\"");
}

// Digits without a leading zero, in 64 bits.
bool parse_number(std::string_view digits, std::uint64_t& value) {
  if (!is_numeric(digits) || (digits.size() > 1 && digits.front() == '0')) return false;
  value = 0;
  for (const char c : digits) {
    // Both steps can overflow. For 18446744073709551616 the last multiplication still fits, giving
    // ...610, and adding the 6 does not.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return false;
    }
  }
  return true;
}

// Splits a dot-separated list and checks the characters of each identifier.
bool split_identifiers(std::string_view list, std::vector<std::string>& out) {
  // With no dot left, substr takes the whole remainder. A trailing dot, as in "alpha.", leaves an
  // empty list for the next turn, which is refused as an empty identifier. On failure `out` keeps
  // the identifiers already read.
  while (true) {
    const std::size_t dot = list.find('.');
    const std::string_view identifier = list.substr(0, dot);
    if (identifier.empty() ||
        !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return false;
    }
    out.emplace_back(identifier);
    if (dot == std::string_view::npos) return true;
    list.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare by value (by length, then digits, once leading
// zeros are set aside) and below alphanumeric ones, which compare by ASCII.
// Equal values in different texts ("01", "1") then compare by text.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric != b_numeric) {
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a_numeric) {
    // The min keeps one digit when the text is all zeros, where the search finds nothing: "000"
    // becomes "0" and "007" becomes "7".
    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    // With leading zeros gone, more digits means a larger value: "10" is above "9" although "1"
    // sorts before "9".
    if (const auto by_length = a_value.size() <=> b_value.size(); by_length != 0) return by_length;
    if (const auto by_value = a_value <=> b_value; by_value != 0) return by_value;
  }
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  // When one list begins the other, the shorter is less, so "alpha" is below "alpha.1".
  return std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const std::string& x, const std::string& y) { return compare_identifier(x, y); });
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;

  // The plus is handled before the dash because build metadata may contain dashes:
  // "1.1.2+meta-valid" has no pre-release.
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!split_identifiers(rest.substr(plus + 1), version.build)) {
      return refuse("invalid build metadata", text);
    }
    rest = rest.substr(0, plus);
  }
  // The first "-" after the numbers starts the pre-release; later ones belong to it.
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), version.pre_release)) {
      return refuse("invalid pre-release", text);
    }
    // Checked here and not in split_identifiers, which also serves build metadata, where "007" is
    // valid. A lone "0" passes.
    for (const std::string& identifier : version.pre_release) {
      if (is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0') {
        return refuse("leading zero in a numeric pre-release identifier", text);
      }
    }
    rest = rest.substr(0, dash);
  }

  std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return refuse("expected MAJOR.MINOR.PATCH", text);
    if (!parse_number(rest.substr(0, dot), *numbers[i])) {
      return refuse("expected a number without leading zeros that fits in 64 bits", text);
    }
    // After the third number dot + 1 is past the end, and remove_prefix must not go beyond the
    // size.
    rest.remove_prefix(std::min(dot + 1, rest.size()));
  }
  return version;
}

std::string format_semver(const SemVer& version) {
  std::string out = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                    std::to_string(version.patch);
  const auto append = [&out](char mark, const std::vector<std::string>& identifiers) {
    // The mark precedes the first identifier and dots the others; an empty list adds nothing, so
    // "1.0.0" gets no dash.
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      out += i == 0 ? mark : '.';
      out += identifiers[i];
    }
  };
  append('-', version.pre_release);
  append('+', version.build);
  return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release has no pre-release and is above every pre-release of itself.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a.pre_release, b.pre_release);
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
  if (const auto c = compare_precedence(a, b); c != 0) return c;
  // A version without build metadata comes first here: "1.0.0" is below "1.0.0+0".
  return compare_identifiers(a.build, b.build);
}

}  // namespace tesselin::support

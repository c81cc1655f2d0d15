// Semantic Versioning 2.0.0: strict parsing, canonical text and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tesselin::support {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers after "-", in order
  std::vector<std::string> build;        // identifiers after "+", in order

  // Field by field, build included; for ordering use the functions below.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Exactly the grammar of Semantic Versioning 2.0.0. Refuses a leading "v", fewer
// or more than three numbers, leading zeros in numbers and in numeric pre-release
// identifiers, empty identifiers, characters outside [0-9A-Za-z-], numbers past
// 64 bits, and any surrounding white space. Numeric pre-release identifiers may
// be of any length: they are kept as text and compared by value.
// Build identifiers may have leading zeros, as the standard allows.
// Error: "invalid_semver", context says what and where.
Result<SemVer> parse_semver(std::string_view text);

// The canonical text: format_semver(*parse_semver(t)) == t for every valid t.
std::string format_semver(const SemVer& version);

// The standard's precedence: numbers, then pre-release (a pre-release is below
// its release; identifiers compared in order, numeric ones by value and below
// alphanumeric ones, alphanumeric ones by ASCII; a shorter list below a longer one
// it begins). Build metadata is ignored, so "1.0.0+a" and "1.0.0+b" are equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Precedence first, then build metadata compared identifier by identifier the
// same way, for callers that sort versions and need ties broken. Numeric build
// identifiers equal in value ("01", "1") are then ordered by their text, so this
// is equal only for versions that are ==.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

}  // namespace tesselin::support

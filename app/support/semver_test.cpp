/*
 * Tests the version parser, its round trip through format_semver, and both orderings. The parsing
 * tests run over tables of valid and invalid texts. Most ordering tests give expect_ascending a
 * list written in ascending order, and it compares each text with each other one through the
 * function under test. The helper v turns the texts into versions for these comparisons.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tesselin::support {
namespace {

using namespace std::string_view_literals;

SemVer v(std::string_view text) {
  const auto parsed = parse_semver(text);
  // Records a failure and returns 0.0.0, so the calling test goes on without reading the value of
  // a failed result.
  if (!parsed) {
    ADD_FAILURE() << text << ": " << parsed.error().context;
    return {};
  }
  return *parsed;
}

TEST(SemVerParse, ReadsTheParts) {
  const SemVer full = v("1.20.300-rc.1.x-y+build.007.z");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 300u);
  // "x-y" stays whole because the dash before "rc" has already started the pre-release.
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007", "z"}));

  // The largest value 64 bits hold must be accepted; the table of invalid texts has the value one
  // above it.
  const SemVer biggest = v("18446744073709551615.0.18446744073709551615");
  EXPECT_EQ(biggest.major, UINT64_MAX);
  EXPECT_EQ(biggest.patch, UINT64_MAX);

  // "-" inside a pre-release or build identifier is a character, not a separator.
  const SemVer dashes = v("1.2.3----RC-SNAPSHOT.12.9.1--.12+788");
  // Of the four dashes after 1.2.3 the first is the separator, and the other three begin the first
  // identifier.
  EXPECT_EQ(dashes.pre_release,
            (std::vector<std::string>{"---RC-SNAPSHOT", "12", "9", "1--", "12"}));
  EXPECT_EQ(dashes.build, (std::vector<std::string>{"788"}));
}

TEST(SemVerParse, AcceptsValidVersionsAndFormatsThemBackUnchanged) {
  const std::string_view valid[] = {
      "0.0.0",
      "0.0.4",
      "1.2.3",
      "10.20.30",
      "1.1.2-prerelease+meta",
      "1.1.2+meta",
      "1.1.2+meta-valid",
      "1.0.0-alpha",
      "1.0.0-alpha.beta.1",
      "1.0.0-alpha0.valid",
      "1.0.0-alpha.0valid",
      "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
      "2.0.0-rc.1+build.123",
      "10.2.3-DEV-SNAPSHOT",
      "1.2.3-SNAPSHOT-123",
      "1.0.0-alpha+beta",
      "1.2.3----R-S.12.9.1--.12+meta",
      "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
      "1.0.0-0A.is.legal",
      "1.0.0-0",
      "1.0.0+001",                         // build identifiers may have leading zeros
      "1.0.0-99999999999999999999999999",  // numeric pre-release past 64 bits
      "18446744073709551615.18446744073709551615.18446744073709551615",
  };
  for (std::string_view text : valid) {
    const auto parsed = parse_semver(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().context;
    // Comparing text with text shows that nothing is normalized: "001" in the build metadata keeps
    // its zeros, and the long numeric pre-release keeps its digits.
    EXPECT_EQ(format_semver(*parsed), text);
  }
}

TEST(SemVerParse, RefusesEverythingOutsideTheGrammar) {
  // The sv suffix matters for "1.2.3\0": it takes the length from the literal and keeps the zero
  // byte. Built from a plain pointer, the view would stop there and hold the valid "1.2.3". A text
  // with a leading sign such as "-1.0.3-gamma+b7718" fails because its first dash leaves nothing
  // in front for the three numbers.
  const std::string_view invalid[] = {
      ""sv,
      "1"sv,
      "1.2"sv,
      "1.2.3.4"sv,
      "1..3"sv,
      "1.2."sv,
      ".1.2"sv,
      "v1.2.3"sv,
      "V1.2.3"sv,
      "=1.2.3"sv,
      " 1.2.3"sv,
      "1.2.3 "sv,
      "1.2.3\n"sv,
      "\t1.2.3"sv,
      "1.2.3\0"sv,
      "01.1.1"sv,
      "1.01.1"sv,
      "1.1.01"sv,
      "00.0.0"sv,
      "-1.0.3-gamma+b7718"sv,
      "+1.0.0"sv,
      "1.0.0-"sv,
      "1.0.0+"sv,
      "1.0.0-+meta"sv,
      "1.2.3-0123"sv,
      "1.2.3-0123.0123"sv,
      "1.2.3-00"sv,
      "1.2.3-alpha.01"sv,
      "1.1.2+.123"sv,
      "1.0.0-alpha."sv,
      "1.0.0-.alpha"sv,
      "1.0.0-alpha..1"sv,
      "1.0.0+build..1"sv,
      "1.0.0+build."sv,
      "1.0.0-alpha_beta"sv,
      "1.0.0-alpha beta"sv,
      "1.0.0-\u00E9"sv,
      "1.0.0+meta+meta"sv,
      "9.8.7-whatever+meta+meta"sv,
      "1.2-SNAPSHOT"sv,
      "1.2.3.DEV"sv,
      "1.2.3-RC-SNAPSHOT.12.09.1"sv,
      "1.2.3-RC+b@d"sv,
      "a.b.c"sv,
      "1.2.x"sv,
      "1.2.+3"sv,
      "1.2.3a"sv,
      "18446744073709551616.0.0"sv,  // one past 64 bits
      "0.0.99999999999999999999999"sv,
  };
  for (std::string_view text : invalid) {
    const auto parsed = parse_semver(text);
    // Must stop the test on an accepted text, since the next line reads the error.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code, "invalid_semver");
  }
}

// Every pair of an ascending list must compare as its positions do.
void expect_ascending(const std::vector<std::string_view>& texts,
                      std::strong_ordering (*compare)(const SemVer&, const SemVer&)) {
  // The inner loop starts at 0, not at i, so each pair is tried in both directions and each text
  // against itself. Twelve texts give 144 comparisons, and a comparison that is wrong in one
  // direction shows up.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      EXPECT_EQ(compare(v(texts[i]), v(texts[j])), i <=> j) << texts[i] << " vs " << texts[j];
    }
  }
}

TEST(SemVerPrecedence, FollowsTheStandardsChain) {
  // "beta.2" before "beta.11" and "2.0.0" before "10.0.0" would fail if numbers were compared as
  // text.
  expect_ascending(
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"},
      compare_precedence);
}

// The two long numbers are told apart by digit count alone. "1.0.0--" has the single identifier
// "-". "a.1.a" comes before "a-1" because lists are compared identifier by identifier, and "a" is
// below "a-1".
TEST(SemVerPrecedence, IdentifierRules) {
  // Numeric by value even past 64 bits, numeric below alphanumeric, ASCII order
  // (upper case before lower case, "-" before digits), shorter list first.
  expect_ascending({"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999",
                    "1.0.0-100000000000000000000", "1.0.0--", "1.0.0-1a", "1.0.0-A", "1.0.0-a",
                    "1.0.0-a.1", "1.0.0-a.1.0", "1.0.0-a.1.a", "1.0.0-a-1", "1.0.0-aa"},
                   compare_precedence);
}

TEST(SemVerPrecedence, IgnoresBuildMetadata) {
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0"), v("1.0.0+build.1")), std::strong_ordering::equal);
  // The pre-release decides, although "zzz" would sort after "aaa".
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa")), std::strong_ordering::less);
}

TEST(SemVerWithBuild, BreaksPrecedenceTiesOnBuildMetadata) {
  // "+01" and "+1" have the same value, so their text decides and "0" sorts before "1".
  // "1.0.1-0+zzz" stays below "1.0.1" because precedence is settled before build metadata is
  // looked at.
  expect_ascending(
      {"1.0.0-rc.1+z", "1.0.0", "1.0.0+0", "1.0.0+01", "1.0.0+1", "1.0.0+2", "1.0.0+10",
       "1.0.0+10.1", "1.0.0+A", "1.0.0+a", "1.0.0+a.0", "1.0.0+b", "1.0.1-0+zzz", "1.0.1"},
      compare_with_build);
}

}  // namespace
}  // namespace tesselin::support

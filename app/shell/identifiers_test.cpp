/*
 * Runs each sample id through both validators, which share one character check and differ only in
 * the refusal sentence: an accepted id must come back unchanged, a refused one with that
 * validator's exact wording.
 */
#include "shell/identifiers.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tesselin::shell {
namespace {

TEST(IdentifiersTest, AcceptsLettersDigitsHyphensAndUnderscores) {
  const std::string long_id(10'000, 'a');
  for (const std::string& id :
       {std::string("a"), std::string("-"), std::string("_"), std::string("Z9"),
        std::string("journey-2024_05-aB3"), std::string("0123456789"), long_id}) {
    // Cut to 40 bytes so a failure on the 10,000-byte id stays readable.
    SCOPED_TRACE(id.substr(0, 40));
    auto journey = validate_journey_id(id);
    ASSERT_TRUE(journey.has_value());
    EXPECT_EQ(*journey, id);
    auto session = validate_pi_session_id(id);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(*session, id);
  }
}

TEST(IdentifiersTest, RefusesEverythingElseWithTheSentence) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL: "a\0b"sv has three bytes, while a plain literal would
  // end at "a", which is accepted.
  for (std::string_view id :
       {""sv, "."sv, ".."sv, "a.b"sv, " a"sv, "a "sv, "a b"sv, "a/b"sv, "a\\b"sv, "a:b"sv,
        "caf\xC3\xA9"sv, "\xEF\xBC\xA1"sv, "a\0b"sv, "a\nb"sv, "\xFF"sv, "a+b"sv}) {
    SCOPED_TRACE(std::string(id));
    auto journey = validate_journey_id(id);
    ASSERT_FALSE(journey.has_value());
    // Spelled out rather than taken from kJourneyIdRefusal, so rewording the constant fails here.
    EXPECT_EQ(journey.error(), "Journey id contains unsupported characters.");
    auto session = validate_pi_session_id(id);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), "Pi session id contains unsupported characters.");
  }
}

}  // namespace
}  // namespace tesselin::shell

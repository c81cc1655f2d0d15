#include "conversations/conversation_title.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::conversations {
namespace {

TEST(ConversationTitleTest, WordsAreJoinedWithSingleBlanks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\r ", ""},
      {"Plan", "Plan"},
      {"  Plan   the\ttrip \n", "Plan the trip"},
      {"a\r\n\v\fb", "a b"},
      // Unicode white space: NEL, no-break space, line separator, ideographic space.
      {"\xC2\x85"
       "a\xC2\xA0\xC2\xA0"
       "b\xE2\x80\xA8"
       "c\xE3\x80\x80",
       "a b c"},
      // Not white space: the zero-width space and the byte-order mark stay inside a word.
      {"a\xE2\x80\x8B"
       "b \xEF\xBB\xBF",
       "a\xE2\x80\x8B"
       "b \xEF\xBB\xBF"},
      {"d\xC3\xA9j\xC3\xA0  vu", "d\xC3\xA9j\xC3\xA0 vu"},
      // A byte that is no character is part of its word, never a separator.
      {" a\xFF  b\xC3 ", "a\xFF b\xC3"},
  };
  for (const auto& [text, normalized] : cases) {
    EXPECT_EQ(normalize_conversation_title(text), normalized) << text;
    EXPECT_EQ(normalize_conversation_title(normalized), normalized) << "again: " << text;
  }
}

TEST(ConversationTitleTest, KeysIgnoreLetterCaseAndSpacing) {
  EXPECT_EQ(conversation_title_key("  Plan\tTHE  Trip "), "plan the trip");
  EXPECT_EQ(conversation_title_key("\xC3\x89T\xC3\x89"),
            conversation_title_key("\xC3\xA9t\xC3\xA9"));
  // Full lower case: the capital I with a dot becomes "i" and a combining dot.
  EXPECT_EQ(conversation_title_key("\xC4\xB0stanbul"), "i\xCC\x87stanbul");
  EXPECT_NE(conversation_title_key("Plan the trip"), conversation_title_key("Plan thetrip"));
}

}  // namespace
}  // namespace tesselin::conversations

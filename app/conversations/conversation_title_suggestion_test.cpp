/*
 * Example tests for two parts of a title suggestion, the filtering of the provider arguments and
 * the reading of a title out of an answer. The last test covers receipt_slug, which comes from the
 * legacy retirement header and is no part of the title code.
 */
#include "conversations/conversation_title_suggestion.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "conversations/legacy_parity_retirement.h"

namespace tesselin::conversations {
namespace {

using Args = std::vector<std::string>;

TEST(TitleSuggestionModelArgsTest, OnlyTheModelOptionsWithTheirValuesAreKept) {
  // A trailing "--thinking" has no item after it and is dropped, and "--model=m" is no match
  // because the whole item is compared.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"--provider", "p", "--model", "m", "--mode", "rpc"}, {"--provider", "p", "--model", "m"}},
      {{"--model", "m", "--thinking"}, {"--model", "m"}},
      {{"--model=m", "--thinking", "high"}, {"--thinking", "high"}},
      // The item after an option is its value, whatever it looks like.
      {{"--model", "--provider", "p"}, {"--model", "--provider"}},
      {{"-e", "ext.js", "--session", "f"}, {}},
      {{}, {}},
  };
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(title_suggestion_model_args(given), kept);
  }
}

TEST(TitleSuggestionAnswerTest, TheTitleIsReadOutOfTheAnswer) {
  EXPECT_EQ(title_from_answer(0, "\"Plan the trip\"\n", false).value(), "Plan the trip");
  EXPECT_EQ(title_from_answer(0, "``'x'``", false).value(), "x");
  EXPECT_EQ(title_from_answer(0, "a\r\nb", false).value(), "a b");
  // 160 one-byte letters are 160 scalars, exactly the limit, which is still accepted.
  EXPECT_EQ(title_from_answer(0, std::string(4096, 'z').substr(0, 160), false).value().size(),
            160U);
  EXPECT_EQ(title_from_answer(1, "fine", false).error(),
            "The title suggestion model did not return a valid result.");
  EXPECT_EQ(title_from_answer(0, "fine", true).error(),
            "The title suggestion model did not return a valid result.");
  EXPECT_EQ(title_from_answer(0, "\xff", false).error(), "The title suggestion was not UTF-8.");
  // Trimming leaves only the three quote characters, stripping them leaves nothing, and an empty
  // title is refused.
  EXPECT_EQ(title_from_answer(0, " \"'` ", false).error(), "The title suggestion was invalid.");
}

TEST(LegacyReceiptSlugTest, EveryOtherCharacterBecomesOneUnderscore) {
  EXPECT_EQ(receipt_slug("abc.json"), "abc_json");
  EXPECT_EQ(receipt_slug("old/abc.json.1"), "old_abc_json_1");
  EXPECT_EQ(receipt_slug("A-z_9"), "A-z_9");
  // One "_" per character, not per byte.
  EXPECT_EQ(receipt_slug("\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x8C\xB1"), "_t__");
}

}  // namespace
}  // namespace tesselin::conversations

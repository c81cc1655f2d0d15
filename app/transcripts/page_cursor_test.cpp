/*
 * Checks the cursor's round trip at the largest offset, and the texts the parser refuses.
 */
#include "transcripts/page_cursor.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tesselin::transcripts {
namespace {

TEST(PageCursor, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  const auto read = parse_page_cursor(page_cursor_text(18446744073709551615u, "entry:with:colons"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->offset, 18446744073709551615u);
  EXPECT_EQ(read->id, "entry:with:colons");

  // The last offset is one past the 64-bit maximum; from_chars skips no leading space and accepts
  // no minus for unsigned types.
  for (const std::string_view text :
       {"", "nowhere", ":id", "12x:id", "-1:id", " 1:id", "18446744073709551616:id"}) {
    EXPECT_FALSE(parse_page_cursor(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tesselin::transcripts

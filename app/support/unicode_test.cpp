#include "support/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tesselin::support {
namespace {

using namespace std::string_view_literals;

// Text and the byte offsets at which its units (characters or invalid subparts)
// begin and end, worked out by hand.
struct Segmented {
  std::string_view text;
  std::vector<std::size_t> boundaries;
};

const Segmented kSegmented[] = {
    {""sv, {0}},
    {"abc"sv, {0, 1, 2, 3}},
    // 1-, 2-, 3- and 4-byte characters in a row.
    {"a\u00E9\u20AC\U0001F600b"sv, {0, 1, 3, 6, 10, 11}},
    {"\U0001F600\U0001F600"sv, {0, 4, 8}},
    {"\u3042\u3042\u3042"sv, {0, 3, 6, 9}},
    // Invalid: a truncated 3-byte character is one unit, stray continuations one each.
    {"a\xE2\x82"sv, {0, 1, 3}},
    {"\xE2\x82\xE2\x82\xAC"sv, {0, 2, 5}},
    {"\x80\x80\x80\x80\x80"sv, {0, 1, 2, 3, 4, 5}},
    {"\xF0\x9F\x98\x80\x80\x80"sv, {0, 4, 5, 6}},
    {"\xC0\xAF"sv, {0, 1, 2}},
    {"\xED\xA0\x80z"sv, {0, 1, 2, 3, 4}},
    {"\xF4\x90\x80\x80"sv, {0, 1, 2, 3, 4}},
    {"a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d"sv,
     {0, 1, 4, 6, 7, 8, 9, 10, 11, 12, 13}},
};

TEST(Utf8Validity, AcceptsWellFormedAndRefusesEveryIllFormedKind) {
  for (std::string_view text :
       {""sv, "abc"sv, "\0"sv, "\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xF0\x9F\x98\x80"sv,
        "\xF4\x8F\xBF\xBF"sv, "\xED\x9F\xBF"sv, "\xEE\x80\x80"sv, "\xEF\xBF\xBD"sv, "\xC2\x80"sv}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
  const std::string_view invalid[] = {
      "\x80"sv,              // continuation alone
      "\xC0\x80"sv,          // overlong NUL
      "\xC1\xBF"sv,          // overlong 2-byte
      "\xE0\x80\xAF"sv,      // overlong 3-byte
      "\xF0\x80\x80\xAF"sv,  // overlong 4-byte
      "\xED\xA0\x80"sv,      // U+D800
      "\xED\xBF\xBF"sv,      // U+DFFF
      "\xF4\x90\x80\x80"sv,  // U+110000
      "\xF5\x80\x80\x80"sv,  // lead byte past U+10FFFF
      "\xFF"sv,
      "\xFE"sv,
      "\xC3"sv,                  // truncated at the end
      "a\xE2\x82"sv,             // truncated at the end after ASCII
      "\xE2\x82z"sv,             // truncated before ASCII
      "\xF0\x9F\x98\x80\x80"sv,  // one continuation too many
  };
  for (std::string_view text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << text;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \u00E9\u20AC\U0001F600 \uFFFD", "plain \u00E9\u20AC\U0001F600 \uFFFD"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98"
       "A",
       "\uFFFD"
       "A"},
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      // The example of the Unicode standard's "U+FFFD substitution of maximal subparts".
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\uFFFD\uFFFD\uFFFD"
       "b\uFFFD"
       "c\uFFFD\uFFFD"
       "d"},
  };
  for (const Case& c : cases) {
    const std::string out = to_valid_utf8_lossy(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(out));
    // Counting treats invalid subparts as the replacement they become.
    EXPECT_EQ(count_scalars(c.in), count_scalars(out)) << c.in;
  }
}

TEST(WhiteSpace, IsExactlyTheUnicodeProperty) {
  const char32_t spaces[] = {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U' ',
                             U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                             U'\u2029', U'\u202F', U'\u205F', U'\u3000'};
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  const char32_t others[] = {U'\0',     U'\x1C',   U'\x1F',   U'a',     U'\u180E', U'\u200B',
                             U'\u2060', U'\uFEFF', U'\uFFFD', 0x110000, 0xFFFFFFFF};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25u);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtEitherEndOnly) {
  struct Case {
    std::string_view in;
    std::string_view both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000\u00A0x\u2028\u0085", "x", "x\u2028\u0085", "\u3000\u00A0x"},
      {"\u1680\u205Fx y\u2029\u202F", "x y", "x y\u2029\u202F", "\u1680\u205Fx y"},
      // Not white space: zero-width space, byte order mark.
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFF x \uFEFF", "\uFEFF x \uFEFF", "\uFEFF x \uFEFF", "\uFEFF x \uFEFF"},
      // Invalid bytes stop trimming, even when they look like the start of a space.
      {" \x80 ", "\x80", "\x80 ", " \x80"},
      {"\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80"},
      {"a\xE3\xE3\x80\x80", "a\xE3", "a\xE3\xE3\x80\x80", "a\xE3"},
      {"\x80\x80\x80\x80\xE3\x80\x80", "\x80\x80\x80\x80", "\x80\x80\x80\x80\xE3\x80\x80",
       "\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.both);
    EXPECT_EQ(trim_white_space_start(c.in), c.start);
    EXPECT_EQ(trim_white_space_end(c.in), c.end);
  }
  const std::string_view text = "  view  ";
  EXPECT_EQ(trim_white_space(text).data(), text.data() + 2);
}

TEST(Scalars, CountsCharactersAndInvalidUnits) {
  for (const Segmented& s : kSegmented) {
    EXPECT_EQ(count_scalars(s.text), s.boundaries.size() - 1) << s.text;
  }
}

TEST(Scalars, CountsUtf16UnitsAsJavaScriptDoes) {
  // "é" two bytes one unit, "中" three bytes one unit, an emoji four bytes two units.
  EXPECT_EQ(count_utf16_units(""), 0u);
  EXPECT_EQ(count_utf16_units("abc"), 3u);
  EXPECT_EQ(count_utf16_units("caf\u00e9"), 4u);
  EXPECT_EQ(count_utf16_units("\u4e2d\u6587"), 2u);
  EXPECT_EQ(count_utf16_units("\U0001F600!"), 3u);
}

TEST(Cuts, ByBytesKeepTheLongestPrefixEndingAtABoundary) {
  for (const Segmented& s : kSegmented) {
    for (std::size_t max = 0; max <= s.text.size() + 1; ++max) {
      SCOPED_TRACE(testing::Message() << "\"" << s.text << "\" max " << max);
      const std::string_view cut = cut_at_bytes(s.text, max);
      const std::size_t expected =
          *std::prev(std::upper_bound(s.boundaries.begin(), s.boundaries.end(), max));
      EXPECT_EQ(cut.size(), expected);
      EXPECT_EQ(cut.data(), s.text.data());
      if (is_valid_utf8(s.text)) {
        EXPECT_TRUE(is_valid_utf8(cut));
      }
    }
  }
}

TEST(Cuts, ByScalarsStopAfterThatManyUnits) {
  for (const Segmented& s : kSegmented) {
    const std::size_t units = s.boundaries.size() - 1;
    for (std::size_t max = 0; max <= units + 1; ++max) {
      SCOPED_TRACE(testing::Message() << "\"" << s.text << "\" max " << max);
      const std::string_view cut = cut_at_scalars(s.text, max);
      EXPECT_EQ(cut.size(), s.boundaries[std::min(max, units)]);
      EXPECT_EQ(count_scalars(cut), std::min(max, units));
    }
  }
}

TEST(Cuts, LongThreeByteText) {
  std::string text;
  for (int i = 0; i < 2048; ++i) text += "\u3042";
  EXPECT_EQ(count_scalars(text), 2048u);
  EXPECT_EQ(cut_at_bytes(text, 1000).size(), 999u);
  EXPECT_EQ(cut_at_bytes(text, 6143).size(), 6141u);
  EXPECT_EQ(cut_at_bytes(text, 6144), text);
  EXPECT_EQ(cut_at_scalars(text, 1000).size(), 3000u);
  EXPECT_EQ(cut_at_scalars(text, 2047).size(), 6141u);
  EXPECT_EQ(cut_at_scalars(text, 2048), text);
  EXPECT_EQ(to_lower_full(text), text);
}

TEST(LowerCase, FullRootLocaleMapping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
      {"\u0130", "i\u0307"},  // dotted capital I: two code points, as in the root locale
      {"I", "i"},             // not the Turkish dotless i
      {"\u1E9E", "\u00DF"},   // capital sharp s
      {"\u01C5", "\u01C6"},   // title-case digraph
      {"\u03A3", "\u03C3"},   // a sigma alone is not at the end of a word
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u0391\u03A3", "\u03B1\u03C2"},  // final sigma after a letter
      {"\u039F\u0394\u039F\u03A3 \u0391\u03A3.", "\u03BF\u03B4\u03BF\u03C2 \u03B1\u03C2."},
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},
      {"\U00010400", "\U00010428"},  // Deseret, outside the BMP
      {"A\xFF"
       "B",
       "a\uFFFD"
       "b"},  // invalid input is made valid first
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(LowerCase, AsciiOnlyTouchesAToZ) {
  EXPECT_EQ(to_ascii_lower("[@AZ`az{] Hello"), "[@az`az{] hello");
  EXPECT_EQ(to_ascii_lower("\u00C0\u0130X\xFF"), "\u00C0\u0130x\xFF");
  EXPECT_EQ(to_ascii_lower(""), "");
}

}  // namespace
}  // namespace tesselin::support

#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tesselin::support {
namespace {

using namespace std::string_view_literals;

TEST(Base64, KnownAnswersBothWays) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\0"sv, "AA=="},
      {"\xff\xff\xff", "////"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    const auto decoded = base64_decode_strict(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().context;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t size = 0; size <= all.size(); ++size) {
    const std::string bytes = all.substr(all.size() - size);
    const auto decoded = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, StrictDecoderRefusesAnythingButCanonicalText) {
  const std::string_view cases[] = {
      "Zg"sv,              // padding missing
      "Zg="sv,             // padding short
      "Zm9"sv,             // padding missing on a two-byte tail
      "Zg==="sv,           // padding extra
      "Zm9v===="sv,        // a quartet of padding
      "Zm9v="sv,           // padding after a full quartet
      "===="sv,            // padding alone
      "Z==="sv,            // one symbol is never enough for a byte
      "Zg==Zg=="sv,        // padding in the middle
      "Zm=v"sv,            // "=" inside a quartet
      "=Zm9"sv,            // "=" first
      "Zh=="sv,            // non-zero unused bits after one byte
      "Zm9="sv,            // non-zero unused bits after two bytes
      "AB=="sv,            // the smallest such case
      " Zg=="sv,           // white space before
      "Zg==\n"sv,          // newline after
      " Zm9"sv,            // white space before, length still a multiple of four
      "Zm9\n"sv,           // newline after, likewise
      "Zm9vYm\r\nFy=="sv,  // line break inside
      "Zm 9"sv,            // space inside
      "Zm9v\tYmF"sv,       // tab inside
      "Zm-v"sv,            // URL alphabet
      "Zm_v"sv,            // URL alphabet
      "Zm9\0"sv,           // NUL
      "Zm9\xff"sv,         // byte outside ASCII
      "Zm9.",              // punctuation
  };
  for (std::string_view text : cases) {
    const auto decoded = base64_decode_strict(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().code, "invalid_base64");
  }
}

}  // namespace
}  // namespace tesselin::support

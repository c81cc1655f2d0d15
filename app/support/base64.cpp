/*
 * Turns bytes into base64 text and back. Both directions gather 24 bits in an integer, as three
 * bytes or four symbols, and treat a short tail apart from the full groups. The decoder looks
 * symbols up in a reverse table built at compile time from the encoder's alphabet, and stops at
 * the first fault it meets. Empty input gives empty output both ways.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace tesselin::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xff;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

auto refuse(std::string what, std::size_t offset) {
  return fail("invalid_base64", what + " at offset " + std::to_string(offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) {
    // Without the unsigned step, a byte such as 0xff could be sign-extended and flood the higher
    // bits of the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // For "f" the group is 0x660000, which gives symbols 25 and 32 and so "Zg==".
    const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("invalid_base64",
                "length " + std::to_string(text.size()) + " is not a multiple of four");
  }
  std::size_t padding = 0;
  // The length check makes a non-empty text at least four long, so size - 2 is in range. A further
  // "=" stays among the symbols and fails the table lookup below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t symbols = text.size() - padding;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t value = kValues[static_cast<unsigned char>(text[i])];
    if (value == kNotInAlphabet) {
      return refuse(text[i] == '=' ? "padding before the end" : "character outside the alphabet",
                    i);
    }
    group = group << 6 | value;
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
    }
  }
  // The last quartet holds 2 symbols and "==" (one byte) or 3 symbols and "=" (two
  // bytes); the bits past those bytes must be zero for the text to be canonical.
  if (padding == 2) {
    // "Zh==" leaves 0x661 here and is refused for its low bit; "Zg==" leaves 0x660, which shifts
    // down to 0x66.
    if (group & 0xf) return refuse("non-zero unused bits", symbols - 1);
    out += static_cast<char>(group >> 4);
  } else if (padding == 1) {
    if (group & 0x3) return refuse("non-zero unused bits", symbols - 1);
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2);
  }
  return out;
}

}  // namespace tesselin::support

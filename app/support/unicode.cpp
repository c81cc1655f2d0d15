#include "support/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "support/check.h"

namespace tesselin::support {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One character, or one maximal invalid subpart, starting at a unit boundary.
struct Unit {
  char32_t scalar;  // U+FFFD for an invalid unit
  std::size_t size;
  bool valid;
};

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

Unit decode_at(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  // A unit is at most four bytes, so ICU never needs to see more; this also keeps
  // its 32-bit offsets safe on views of any size.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t used = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, used, length, c);
  if (c < 0) return {U'\uFFFD', static_cast<std::size_t>(used), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(used), true};
}

// The start of the unit that holds byte `pos`, found without scanning from the
// front: a byte that is not a continuation always starts a unit (no unit absorbs
// one), and no unit spans more than three continuation bytes.
std::size_t unit_start(std::string_view text, std::size_t pos) {
  const std::size_t floor = pos >= 3 ? pos - 3 : 0;
  std::size_t lead = pos;
  while (is_continuation(text[lead])) {
    if (lead == floor) return pos;  // a run of stray continuation bytes, one unit each
    --lead;
  }
  return lead + decode_at(text, lead).size > pos ? lead : pos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Unit unit = decode_at(text, pos);
    if (!unit.valid) return false;
    pos += unit.size;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // start of the valid run not yet appended
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Unit unit = decode_at(text, pos);
    if (!unit.valid) {
      out.append(text.substr(copied, pos - copied));
      out.append(kReplacement);
      copied = pos + unit.size;
    }
    pos += unit.size;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_white_space(char32_t scalar) {
  return scalar <= 0x10FFFF &&
         u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Unit unit = decode_at(text, pos);
    if (!unit.valid || !is_white_space(unit.scalar)) break;
    pos += unit.size;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = unit_start(text, end - 1);
    const Unit unit = decode_at(text, start);
    if (!unit.valid || !is_white_space(unit.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_at(text, pos).size;
  }
  return count;
}

std::size_t count_utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte but a continuation starts a scalar; a four-byte one is a surrogate pair.
    units +=
        static_cast<std::size_t>((byte & 0xC0) != 0x80) + static_cast<std::size_t>(byte >= 0xF0);
  }
  return units;
}

std::string_view cut_at_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  if (max_bytes == 0) return text.substr(0, 0);
  // Byte `max_bytes` is the first one left out; keep everything before its unit.
  return text.substr(0, unit_start(text, max_bytes));
}

std::string_view cut_at_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_scalars; ++count) {
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_at(text, pos).size;
  }
  return text.substr(0, pos);
}

std::string to_lower_full(std::string_view text) {
  if (is_ascii(text)) return to_ascii_lower(text);
  std::string made_valid;
  if (!is_valid_utf8(text)) {
    made_valid = to_valid_utf8_lossy(text);
    text = made_valid;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes 32-bit lengths; longer text goes in pieces cut between characters.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (!text.empty()) {
    const std::string_view piece = cut_at_bytes(text, kMaxPiece);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower(
        "", 0, icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())), sink,
        nullptr, status);
    if (U_FAILURE(status)) panic(std::string("ICU lower-casing failed: ") + u_errorName(status));
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tesselin::support

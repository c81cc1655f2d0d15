/*
 * Writes and parses page cursors, splitting at the first colon so that an id may itself hold
 * colons.
 */
#include "transcripts/page_cursor.h"

#include <charconv>
#include <system_error>

namespace tesselin::transcripts {

std::string page_cursor_text(std::uint64_t offset, std::string_view id) {
  return std::to_string(offset) + ":" + std::string(id);
}

std::optional<PageCursor> parse_page_cursor(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  PageCursor cursor;
  const auto [end, error] = std::from_chars(text.data(), text.data() + colon, cursor.offset);
  // The digits must reach the colon: 12x stops at x, and an offset past 64 bits sets error.
  if (error != std::errc() || end != text.data() + colon) return std::nullopt;
  cursor.id = std::string(text.substr(colon + 1));
  return cursor;
}

}  // namespace tesselin::transcripts

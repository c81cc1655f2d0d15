// The cursor a paged answer about a session gives for the page above it: "<offset>:<entry
// id>", where the line of the entry that starts the page lies and which entry that is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesselin::transcripts {

struct PageCursor {
  std::uint64_t offset = 0;
  std::string id;
};

std::string page_cursor_text(std::uint64_t offset, std::string_view id);

// Nothing when the text is not a decimal offset, a colon and the rest as the id.
std::optional<PageCursor> parse_page_cursor(std::string_view text);

}  // namespace tesselin::transcripts

#include "conversations/conversation_title.h"

#include "support/unicode.h"

namespace tesselin::conversations {

namespace {

// The first character of a non-empty text (an invalid UTF-8 unit counts as one).
std::string_view first_character(std::string_view text) { return support::cut_at_scalars(text, 1); }

bool is_blank(std::string_view character) { return support::trim_white_space(character).empty(); }

}  // namespace

std::string normalize_conversation_title(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = support::trim_white_space(text);
  while (!rest.empty()) {
    // A word: characters up to the next white space.
    std::size_t word = 0;
    while (word < rest.size()) {
      const std::string_view character = first_character(rest.substr(word));
      if (is_blank(character)) break;
      word += character.size();
    }
    if (!out.empty()) out.push_back(' ');
    out.append(rest.substr(0, word));
    rest = support::trim_white_space_start(rest.substr(word));
  }
  return out;
}

std::string conversation_title_key(std::string_view title) {
  return support::to_lower_full(normalize_conversation_title(title));
}

}  // namespace tesselin::conversations

/*
 * Takes the persona from the first line alone, as a view into the content; a sign followed by an
 * unusable word leaves name empty and none false.
 */
#include "transcripts/companion_persona.h"

#include <algorithm>
#include <cstddef>

#include "support/unicode.h"

namespace tesselin::transcripts {
namespace {

bool is_persona_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The first word of `text`, split at Unicode white space.
std::string_view first_word(std::string_view text) {
  text = support::trim_white_space_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::string_view rest = text.substr(end);
    if (support::trim_white_space_start(rest).size() != rest.size()) break;
    // Steps by whole characters, so in valid UTF-8 the white space test starts on a character
    // boundary; min stops a sequence cut short from running past the end.
    end = std::min(text.size(), end + utf8_length(static_cast<unsigned char>(text[end])));
  }
  return text.substr(0, end);
}

}  // namespace

CompanionPersona companion_persona(std::string_view content) {
  CompanionPersona persona;
  std::string_view first = content.substr(0, content.find('\n'));
  if (content.find('\n') != std::string_view::npos && first.ends_with('\r')) {
    first.remove_suffix(1);
  }
  constexpr std::string_view kSign = "sign \xE2\x97\x87 ";
  constexpr std::string_view kSignBare = "sign \xE2\x97\x87";
  constexpr std::string_view kMarker = "=== ostrel context";
  if (const std::size_t at = first.find(kSign); at != std::string_view::npos) {
    const std::string_view word = first_word(first.substr(at + kSign.size()));
    // all_of holds for an empty range, so an empty word has to be refused separately.
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_persona_byte)) {
      persona.name = word;
    }
  }
  // Searched without the trailing space, so a line that ends right after the sign is not reported
  // as none.
  persona.none = first.starts_with(kMarker) && first.find(kSignBare) == std::string_view::npos;
  return persona;
}

}  // namespace tesselin::transcripts

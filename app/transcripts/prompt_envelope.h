// The user's own words read back out of the prompt a turn was sent with: the front end
// wraps a request in an authority header, context sections, an optional explicit intent
// and a block of selected files, and Pi stores the whole text as the user message.
#pragma once

#include <string>
#include <string_view>

namespace tesselin::transcripts {

struct PromptEnvelope {
  std::string request;  // trimmed of Unicode white space at both ends
  // "tesselin", "ostrel_desktop", "tesselin_harness" (a known header with a section),
  // "unknown" (a known header without one, or a line that only looks like a header) or
  // "raw" (no header).
  std::string_view source;
};

// Never fails: a text it does not recognise comes back whole, labelled by its source.
PromptEnvelope parse_prompt_envelope(std::string_view prompt);

}  // namespace tesselin::transcripts

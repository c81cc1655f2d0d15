// The request a turn's prompt carries: the front end often wraps what the user typed in an
// envelope (an authority header, context sections, the request, an explicit intent, a block
// of selected files), and Pi stores the whole envelope as the turn's user message.
#pragma once

#include <string>
#include <string_view>

namespace tesselin::append_outbox {

struct PromptEnvelope {
  std::string request;  // trimmed of white space at both ends
  // "tesselin", "ostrel_desktop", "tesselin_harness" (a known header with a marker),
  // "unknown" (a known header without one, or a first line that looks like another
  // header) or "raw".
  std::string source;
};

// Never fails: a text without a known envelope comes back whole, trimmed.
PromptEnvelope parse_prompt_envelope(std::string_view prompt);

}  // namespace tesselin::append_outbox

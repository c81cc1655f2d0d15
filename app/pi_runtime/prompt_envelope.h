// The user's request read back out of a turn's prompt, which is often an envelope of an
// authority header, context sections, the request, an intent and a selected-files block.
#pragma once

#include <string>
#include <string_view>

namespace tesselin::pi_runtime {

struct PromptEnvelope {
  std::string request;  // trimmed
  // "tesselin", "ostrel_desktop", "tesselin_harness", "unknown" or "raw".
  std::string source;
  friend bool operator==(const PromptEnvelope&, const PromptEnvelope&) = default;
};

// Never fails: a text it does not recognise comes back whole (trimmed), labelled.
PromptEnvelope parse_prompt_envelope(std::string_view prompt);

// The message a turn's companion context is asked for: the envelope's request, else, for a
// message without text, "Files sent without a message: " and the names of the selected
// files; empty when there are none.
std::string companion_request_text(std::string_view prompt);

}  // namespace tesselin::pi_runtime

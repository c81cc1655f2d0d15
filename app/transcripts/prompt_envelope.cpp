/*
 * Peels a prompt in order: an optional skill line, a known authority header at the very start,
 * then the last intent or request marker, whose text up to the selected-files block becomes the
 * request. Without a known header and a marker, the caller's prompt comes back trimmed but
 * otherwise whole, skill line included. No state is kept between calls, and the source labels view
 * string literals, so they outlive the prompt.
 */
#include "transcripts/prompt_envelope.h"

#include <array>
#include <utility>

#include "support/unicode.h"

namespace tesselin::transcripts {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHeaders = {{
    {"[Tesselin Journey authority]", "tesselin"},
    {"[Ostrel Desktop Journey authority]", "ostrel_desktop"},
    {"[Tesselin Harness Journey authority]", "tesselin_harness"},
}};
constexpr std::string_view kIntentMarker = "\n\nExplicit Navigator intent:\n";
constexpr std::string_view kRequestMarker = "\n\nUser request:\n";
constexpr std::string_view kFilesMarker = "\nFiles explicitly selected by the user\n";

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

}  // namespace

PromptEnvelope parse_prompt_envelope(std::string_view prompt) {
  std::string_view working = prompt;
  if (working.starts_with("/skill:")) {
    const std::size_t lf = working.find('\n');
    working = lf == std::string_view::npos ? std::string_view() : working.substr(lf + 1);
  }
  for (const auto& [header, source] : kHeaders) {
    if (!working.starts_with(header)) continue;
    // The explicit intent wins over the request wherever the two stand, and a later
    // marker over an earlier one of its kind.
    std::size_t at = working.rfind(kIntentMarker);
    std::size_t marker = kIntentMarker.size();
    if (at == std::string_view::npos) {
      at = working.rfind(kRequestMarker);
      marker = kRequestMarker.size();
    }
    if (at == std::string_view::npos) return {trimmed(prompt), "unknown"};
    std::string_view section = working.substr(at + marker);
    // With no files block, find gives npos and substr keeps the section to its end.
    section = section.substr(0, section.find(kFilesMarker));
    return {trimmed(section), source};
  }
  std::string_view first = working;
  if (const std::size_t lf = working.find('\n'); lf != std::string_view::npos) {
    first = working.substr(0, lf);
    // A CR LF line would otherwise end in CR and miss the bracket test below.
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  const bool looks_like_header = first.starts_with('[') && first.ends_with("Journey authority]");
  return {trimmed(prompt), looks_like_header ? "unknown" : "raw"};
}

}  // namespace tesselin::transcripts

/*
 * Skips a leading skill line, then lets a known header at the very start name the source and cuts
 * the request out between a marker and the selected-files line. Where no cut is possible, the
 * whole prompt, skill line included, comes back trimmed.
 */
#include "append_outbox/prompt_envelope.h"

#include <array>
#include <utility>

#include "support/unicode.h"

namespace tesselin::append_outbox {

namespace {

constexpr std::string_view kSkillPrefix = "/skill:";
constexpr std::string_view kIntentMarker = "\n\nExplicit Navigator intent:\n";
constexpr std::string_view kRequestMarker = "\n\nUser request:\n";
constexpr std::string_view kSelectedFilesMarker = "\nFiles explicitly selected by the user\n";
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHeaders{{
    {"[Tesselin Journey authority]", "tesselin"},
    {"[Ostrel Desktop Journey authority]", "ostrel_desktop"},
    {"[Tesselin Harness Journey authority]", "tesselin_harness"},
}};

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

}  // namespace

PromptEnvelope parse_prompt_envelope(std::string_view prompt) {
  std::string_view working = prompt;
  if (working.starts_with(kSkillPrefix)) {
    const std::size_t lf = working.find('\n');
    working = lf == std::string_view::npos ? std::string_view() : working.substr(lf + 1);
  }
  for (const auto& [header, source] : kHeaders) {
    if (!working.starts_with(header)) continue;
    // The last marker counts, so the same words quoted in earlier context do not start the
    // section. An intent marker wins over a request marker wherever the two stand.
    std::size_t at = working.rfind(kIntentMarker);
    std::size_t marker_size = kIntentMarker.size();
    if (at == std::string_view::npos) {
      at = working.rfind(kRequestMarker);
      marker_size = kRequestMarker.size();
    }
    if (at == std::string_view::npos) return {trimmed(prompt), "unknown"};
    std::string_view section = working.substr(at + marker_size);
    // Without a files marker, find gives npos and substr keeps the section to its end.
    section = section.substr(0, section.find(kSelectedFilesMarker));
    return {trimmed(section), std::string(source)};
  }
  std::string_view first = working.substr(0, working.find('\n'));
  // A header line ending in CRLF would otherwise fail the "Journey authority]" test.
  if (working.find('\n') != std::string_view::npos && first.ends_with('\r')) {
    first.remove_suffix(1);
  }
  const bool looks_like_header = first.starts_with('[') && first.ends_with("Journey authority]");
  return {trimmed(prompt), looks_like_header ? "unknown" : "raw"};
}

}  // namespace tesselin::append_outbox

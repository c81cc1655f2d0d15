/*
 * Recovers what the user typed from a prompt that may be wrapped in generated sections. Parsing
 * skips a leading skill line, matches the authority header, then cuts out the text between the
 * last intent or request marker and the selected-files block; a prompt that does not fit comes
 * back whole with a label saying so. The companion text builds on that result and turns to the
 * names in the files block only when the request is empty. Both functions depend on the exact
 * marker strings, newlines included.
 */
#include "pi_runtime/prompt_envelope.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/unicode.h"

namespace tesselin::pi_runtime {
namespace {

constexpr std::string_view kIntentMarker = "\n\nExplicit Navigator intent:\n";
constexpr std::string_view kRequestMarker = "\n\nUser request:\n";
constexpr std::string_view kFilesMarker = "\nFiles explicitly selected by the user\n";
// Pairs each header with the source label it yields. A header must match from the first character
// of the text left after the skill line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHeaders{{
    {"[Tesselin Journey authority]", "tesselin"},
    {"[Ostrel Desktop Journey authority]", "ostrel_desktop"},
    {"[Tesselin Harness Journey authority]", "tesselin_harness"},
}};

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

}  // namespace

PromptEnvelope parse_prompt_envelope(std::string_view prompt) {
  std::string_view working = prompt;
  // Only the working view loses the skill line; the fallbacks below return the full prompt with
  // it. A skill line without a newline leaves nothing to match, so the prompt ends up as "raw".
  if (working.starts_with("/skill:")) {
    const auto line_end = working.find('\n');
    working =
        line_end == std::string_view::npos ? std::string_view() : working.substr(line_end + 1);
  }
  for (const auto& [header, source] : kHeaders) {
    if (!working.starts_with(header)) continue;
    // The last marker wins, so the same words quoted in an earlier context section are passed
    // over. The request marker counts only when there is no intent marker at all.
    auto at = working.rfind(kIntentMarker);
    std::size_t marker_size = kIntentMarker.size();
    if (at == std::string_view::npos) {
      at = working.rfind(kRequestMarker);
      marker_size = kRequestMarker.size();
    }
    if (at == std::string_view::npos) return {trimmed(prompt), "unknown"};
    std::string_view section = working.substr(at + marker_size);
    // For "fix it\n\nFiles explicitly selected by the user\n" the marker's own leading newline is
    // cut with it, leaving "fix it\n", which trims to "fix it".
    if (const auto files = section.find(kFilesMarker); files != std::string_view::npos) {
      section = section.substr(0, files);
    }
    return {trimmed(section), std::string(source)};
  }
  std::string_view first = working.substr(0, working.find('\n'));
  // Drops the carriage return of a CRLF line ending, which would otherwise hide the closing
  // bracket from the check below.
  if (working.find('\n') != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  // A first line shaped like an authority header but absent from the table is labelled "unknown"
  // rather than passed off as plain user text.
  const bool looks_like_header = first.starts_with('[') && first.ends_with("Journey authority]");
  return {trimmed(prompt), looks_like_header ? "unknown" : "raw"};
}

std::string companion_request_text(std::string_view prompt) {
  PromptEnvelope envelope = parse_prompt_envelope(prompt);
  if (!envelope.request.empty()) return std::move(envelope.request);
  const auto files = prompt.find(kFilesMarker);
  if (files == std::string_view::npos) return {};
  const auto open = prompt.find("```json", files + kFilesMarker.size());
  if (open == std::string_view::npos) return {};
  // 7 is the length of "```json", so the body starts right after the fence's opening.
  const auto body = open + 7;
  const auto close = prompt.find("```", body);
  if (close == std::string_view::npos) return {};
  auto parsed = support::parse_json_strict(prompt.substr(body, close - body));
  if (!parsed || !parsed->is_array()) return {};
  std::string names;
  for (const auto& item : *parsed) {
    // Items without a usable name are skipped, not treated as errors: " a.txt ", "" and "b.md"
    // give "a.txt, b.md".
    if (!item.is_object()) continue;
    const auto name = item.find("displayName");
    if (name == item.end() || !name->is_string()) continue;
    const std::string_view shown = support::trim_white_space(name->get_ref<const std::string&>());
    if (shown.empty()) continue;
    if (!names.empty()) names += ", ";
    names += shown;
  }
  if (names.empty()) return {};
  return "Files sent without a message: " + names;
}

}  // namespace tesselin::pi_runtime

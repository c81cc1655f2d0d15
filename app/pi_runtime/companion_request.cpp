/*
 * Works out which text stands for the user's message in a turn's prompt. The envelope's request
 * wins; without one, the list of selected files is found by text search and its display names are
 * joined. A prompt that yields neither gives an empty string.
 */
#include "pi_runtime/companion_request.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/unicode.h"
#include "transcripts/prompt_envelope.h"

namespace tesselin::pi_runtime {
namespace {

constexpr std::string_view kFilesMarker = "\nFiles explicitly selected by the user\n";

}  // namespace

std::string companion_request_text(std::string_view prompt) {
  transcripts::PromptEnvelope envelope = transcripts::parse_prompt_envelope(prompt);
  if (!envelope.request.empty()) return std::move(envelope.request);
  const auto files = prompt.find(kFilesMarker);
  if (files == std::string_view::npos) return {};
  // The search starts behind the marker, so a JSON block earlier in the prompt is not taken for
  // the file list.
  const auto open = prompt.find("```json", files + kFilesMarker.size());
  if (open == std::string_view::npos) return {};
  const auto body = open + 7;
  const auto close = prompt.find("```", body);
  if (close == std::string_view::npos) return {};
  auto parsed = support::parse_json_strict(prompt.substr(body, close - body));
  if (!parsed || !parsed->is_array()) return {};
  std::string names;
  // Entries without a usable name are skipped: " a.txt ", "" and "b.txt" give "a.txt, b.txt".
  for (const auto& item : *parsed) {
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

// The Pi session readers on arbitrary bytes: they must never crash, hang or read out of
// bounds, every reader read from the end must answer exactly as read forward, and a line
// must be valid for them exactly when the strict JSON reader accepts it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "transcripts/pi_segmenter.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/session_line_json.h"
#include "transcripts/testing/read_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesselin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(transcripts::parse_dedicated_pi_session_jsonl(text));
  static_cast<void>(
      transcripts::parse_dedicated_pi_session_jsonl(text, transcripts::PiSessionEntryForm::light));

  static_cast<void>(
      transcripts::build_pi_segments_from_text(text, {"j", "t", 1, "s", {{"T", "a", "b"}}}));
  const auto differences = transcripts::for_testing::read_path_differences(text);
  for (const std::string& difference : differences) {
    std::fprintf(stderr, "%s\n", difference.c_str());
  }
  if (!differences.empty()) std::abort();

  // The first line against the strict reader.
  const std::string_view line = text.substr(0, text.find('\n'));
  support::JsonReadOptions strict;
  strict.lone_surrogates = support::LoneSurrogates::replace;
  const auto strict_value = support::parse_json_strict(line, strict);
  const bool by_strict = strict_value.has_value();
  static transcripts::SessionLineParser parser;
  transcripts::SessionLineFields fields;
  transcripts::SessionLineWants wants;
  wants.content = transcripts::ContentForm::compact;
  const bool by_session = parser.parse(line, 0, wants, fields);
  if (by_strict != by_session) std::abort();
  // What the reader keeps of a message's content is the same value, itself strict JSON.
  if (by_session && !fields.native_content_json.empty()) {
    const auto kept = support::parse_json_strict(fields.native_content_json, strict);
    if (!kept) std::abort();
    const nlohmann::json& message = strict_value->at("message");
    if (*kept != message.at("content")) std::abort();
  }
  return 0;
}

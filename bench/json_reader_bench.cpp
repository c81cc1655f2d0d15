// The strict reader against nlohmann's own parser on the same ~50 MB document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace {

using nlohmann::json;
using tesselin::support::JsonReadOptions;
using tesselin::support::LoneSurrogates;
using tesselin::support::parse_json_strict;

// Entries shaped like a conversation log: ids, time stamps, prose with escapes and
// non-ASCII text, token counts, costs and small nested arrays.
std::string make_document(std::size_t target_bytes) {
  // The seed is fixed and the standard defines this engine's sequence, so each run draws the same
  // numbers and the parsers' figures can be compared between runs.
  std::mt19937_64 random(20240611);
  const char* const words[] = {"the",
                               "build",
                               "fails",
                               "when",
                               "path",
                               "contains",
                               "caf\xC3\xA9",
                               "\"quoted\"",
                               "tab\there",
                               "line\nbreak",
                               "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                               "emoji\xF0\x9F\x98\x80",
                               "back\\slash",
                               "{braces}",
                               "function",
                               "return",
                               "value",
                               "error"};
  // Answers 0 to n - 1, and n must not be 0. The plain remainder is used because a standard
  // distribution may draw differently from one library to another.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto prose = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += words[pick(std::size(words))];
    }
    return text;
  };
  json entries = json::array();
  std::size_t approximate = 0;
  std::uint64_t id = 1;
  while (approximate < target_bytes) {
    json entry;
    entry["type"] = "message";
    // The id is 64 bits wide, so the product does not wrap before the remainder: 2 gives
    // 5308871522, then 1013904227. The parentId below repeats the sum with id - 1, so the two must
    // change together for each entry to name the one before it.
    entry["id"] = std::to_string(id * 2654435761u % 0xFFFFFFFFu);
    entry["parentId"] =
        id > 1 ? json(std::to_string((id - 1) * 2654435761u % 0xFFFFFFFFu)) : json(nullptr);
    // Minutes run from 10 to 59, so they have two digits without padding.
    entry["timestamp"] = "2024-06-11T10:" + std::to_string(10 + pick(50)) + ":00.123Z";
    json content = json::array();
    content.push_back({{"type", "text"}, {"text", prose(20 + pick(200))}});
    if (pick(4) == 0) {
      content.push_back({{"type", "toolCall"},
                         {"name", "bash"},
                         {"arguments", {{"command", prose(8)}, {"timeout", pick(600)}}}});
    }
    entry["message"] = {{"role", pick(2) == 0 ? "user" : "assistant"},
                        {"content", std::move(content)}};
    // In cacheRead the cast comes before the minus: pick answers an unsigned number, and negating
    // 5 as such would give 18446744073709551611 in place of -5.
    entry["usage"] = {{"input", pick(200000)},
                      {"output", pick(8000)},
                      {"cacheRead", -static_cast<std::int64_t>(pick(100))},
                      {"cost", static_cast<double>(pick(1000000)) / 1e7},
                      {"ratios", {0.25, 1.5e-3, 3.0}}};
    entry["tags"] = {"a", "b", json::array({1, 2, 3})};
    // Measured before the move below, which leaves the entry null. The 1 stands for the comma
    // between entries.
    approximate += entry.dump().size() + 1;
    entries.push_back(std::move(entry));
    ++id;
  }
  return tesselin::support::write_json_compact(entries);
}

const std::string& document() {
  // Built on the first call and then shared, so every benchmark fetches it before its loop and the
  // making is not timed. 50u << 20 asks for 52428800 bytes, passed by at most the last entry.
  static const std::string text = make_document(50u << 20);
  return text;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The value dies at the end of each pass, so freeing the tree is part of the time, here and in
    // the strict benchmarks.
    json value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = parse_json_strict(text);
    if (!value) state.SkipWithError(value.error().code.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same with lone surrogates read as U+FFFD: pays for the look for escapes.
void BM_StrictParseReplacingSurrogates(benchmark::State& state) {
  const std::string& text = document();
  const JsonReadOptions options{.lone_surrogates = LoneSurrogates::replace};
  for (auto _ : state) {
    auto value = parse_json_strict(text, options);
    if (!value) state.SkipWithError(value.error().code.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A document that holds one lone surrogate: the text is copied and rewritten first.
void BM_StrictParseRepairingSurrogates(benchmark::State& state) {
  // substr(1) drops the document's own opening bracket, so the new string becomes the first
  // element of the same array. This needs at least one entry after it, or the comma would be left
  // trailing. The doubled backslash puts the six-character escape in the text, a high surrogate
  // followed by the closing quote and not by its low half.
  const std::string text = "[\"\\ud800\"," + document().substr(1);
  const JsonReadOptions options{.lone_surrogates = LoneSurrogates::replace};
  for (auto _ : state) {
    auto value = parse_json_strict(text, options);
    if (!value) state.SkipWithError(value.error().code.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StrictParseReplacingSurrogates)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StrictParseRepairingSurrogates)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

// The Pi session reader on a generated ~200 MB session shaped like Pi's own files
// (200,000 entries: user prompts, assistant turns with thinking, text and tool calls,
// tool results with long outputs, usage records, now and then a pasted image), against
// the floor: simdjson's own line-by-line parse of the same file, which keeps nothing.
// The peak resident memory of the process is reported as a counter, to set beside the
// file's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <simdjson.h>

#include "transcripts/pi_session_file.h"

namespace {

namespace fs = std::filesystem;
using tesselin::platform::ReadOnlyFile;
using tesselin::transcripts::PiSessionEntryForm;
using tesselin::transcripts::read_dedicated_pi_session;

constexpr int kEntries = 200'000;

std::string words(std::mt19937_64& random, std::size_t bytes) {
  static const char* const kWords[] = {"the",
                                       "build",
                                       "fails",
                                       "caf\xC3\xA9",
                                       "\\\"quoted\\\"",
                                       "tab\\t",
                                       "line\\n",
                                       "path/to/file.cpp",
                                       "return",
                                       "42"};
  std::string text;
  while (text.size() < bytes) {
    text += kWords[random() % std::size(kWords)];
    text += ' ';
  }
  return text;
}

std::string hex_id(std::mt19937_64& random) {
  static const char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (char& c : id) c = kHex[random() % 16];
  return id;
}

// Writes the session once per run and answers its path.
const fs::path& session_file() {
  static const fs::path path = [] {
    const fs::path file = fs::temp_directory_path() / "tesselin-pi-session-bench.jsonl";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20250101);
    out << R"({"type":"session","version":3,"id":"bench","timestamp":"2025-01-01T00:00:00.000Z","cwd":"/w"})"
        << '\n';
    std::string parent = "null";
    const std::string usage =
        R"("usage":{"input":1200,"output":300,"cacheRead":0,"cacheWrite":0,"totalTokens":1500,)"
        R"("cost":{"input":0.001,"output":0.002,"total":0.003}})";
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = hex_id(random) + std::to_string(i);
      std::string line = R"({"type":"message","id":")" + id + R"(","parentId":)" + parent +
                         R"(,"timestamp":"2025-01-01T00:00:00.000Z","message":)";
      switch (i % 4) {
        case 0:
          line += R"({"role":"user","content":[{"type":"text","text":")" + words(random, 300) +
                  R"("}],"timestamp":1735689600000})";
          break;
        case 1:
          line +=
              R"({"role":"assistant","content":[{"type":"thinking","thinking":")" +
              words(random, 400) + R"("},{"type":"text","text":")" + words(random, 200) +
              R"("},{"type":"toolCall","id":"call_)" + id +
              R"(","name":"bash","arguments":{"command":"ls -la"}}],"provider":"p","model":"m",)" +
              usage + R"(,"stopReason":"toolUse","timestamp":1735689600000})";
          break;
        case 2: {
          std::string output = words(random, 2200);
          if (i % 400 == 2) output += std::string(60'000, 'A');  // a pasted image, as base64
          line +=
              R"({"role":"toolResult","toolCallId":"call_x","toolName":"bash","content":[{"type":"text","text":")" +
              output + R"("}],"isError":false,"timestamp":1735689600000})";
          break;
        }
        default:
          line += R"({"role":"assistant","content":[{"type":"text","text":")" + words(random, 500) +
                  R"("}],"provider":"p","model":"m",)" + usage +
                  R"(,"stopReason":"stop","timestamp":1735689600000})";
          break;
      }
      line += "}\n";
      out << line;
      parent = "\"" + id + "\"";
    }
    return file;
  }();
  return path;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(session_file())));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(session_file())) / 1e6;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) state.counters["peak_rss_MB"] = std::stod(line.substr(6)) / 1e3;
  }
}

void read_session(benchmark::State& state, PiSessionEntryForm form) {
  const fs::path& path = session_file();
  for (auto _ : state) {
    auto file = ReadOnlyFile::open(path);
    if (!file) state.SkipWithError("open failed");
    auto branch = read_dedicated_pi_session(*file, form);
    if (!branch || branch->size() != kEntries) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(branch);
  }
  report(state);
}

void BM_PiSessionLightForm(benchmark::State& state) {
  read_session(state, PiSessionEntryForm::light);
}
void BM_PiSessionFullForm(benchmark::State& state) {
  read_session(state, PiSessionEntryForm::full);
}

// The floor: every line parsed by simdjson's DOM parser, nothing kept.
void BM_SimdjsonLinesFloor(benchmark::State& state) {
  const fs::path& path = session_file();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    simdjson::dom::parser parser;
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
      simdjson::dom::element element;
      if (parser.parse(line).get(element)) state.SkipWithError("parse failed");
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  report(state);
}

BENCHMARK(BM_SimdjsonLinesFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PiSessionLightForm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PiSessionFullForm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

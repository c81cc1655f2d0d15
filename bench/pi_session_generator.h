// A session file shaped like the ones Pi writes, for benchmarks: a header, then a chain
// of message entries (user prompts, assistant turns with thinking, text and tool calls,
// tool results with long outputs, usage records, now and then a pasted image), each the
// child of the one before. 200,000 entries make about 279 MB. The same seed makes the
// same file. The header names the session and its folder, so that a session laid in place
// of a thread's own passes the program's check of the header against the thread record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tesselin::bench {

namespace pi_session_generator_detail {

inline std::string words(std::mt19937_64& random, std::size_t bytes) {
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

inline std::string hex_id(std::mt19937_64& random) {
  static const char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (char& c : id) c = kHex[random() % 16];
  return id;
}

// A JSON string's content for a text without control characters.
inline std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace pi_session_generator_detail

struct PiSessionHeader {
  std::string id = "bench";
  std::string cwd = "/w";
};

// Writes the session to `path` (replacing it); false when it could not be written. The
// entry ids are unique, so the whole file is the active branch. With `compaction_every`,
// every that many entries one is a compaction that keeps the last 40 entries (half the
// chapter, for chapters shorter than 80 entries, so that a kept tail never reaches back
// over the compaction before), as Pi's compactions close a chapter.
inline bool write_pi_shaped_session(const std::filesystem::path& path, int entries = 200'000,
                                    std::uint64_t seed = 20250101,
                                    const PiSessionHeader& header = {}, int compaction_every = 0) {
  using pi_session_generator_detail::escaped;
  using pi_session_generator_detail::hex_id;
  using pi_session_generator_detail::words;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed);
  out << R"({"type":"session","version":3,"id":")" << escaped(header.id)
      << R"(","timestamp":"2025-01-01T00:00:00.000Z","cwd":")" << escaped(header.cwd) << R"("})"
      << '\n';
  std::string parent = "null";
  const std::string usage =
      R"("usage":{"input":1200,"output":300,"cacheRead":0,"cacheWrite":0,"totalTokens":1500,)"
      R"("cost":{"input":0.001,"output":0.002,"total":0.003}})";
  std::vector<std::string> ids;
  for (int i = 0; i < entries; ++i) {
    const std::string id = hex_id(random) + std::to_string(i);
    const std::size_t kept = static_cast<std::size_t>(std::min(40, compaction_every / 2));
    if (compaction_every > 0 && i % compaction_every == compaction_every - 1 && kept > 0 &&
        ids.size() > kept) {
      out << R"({"type":"compaction","id":")" << id << R"(","parentId":)" << parent
          << R"(,"timestamp":"2025-01-01T00:00:00.000Z","summary":")" << words(random, 2000)
          << R"(","firstKeptEntryId":")" << ids[ids.size() - kept] << R"(","tokensBefore":150000})"
          << '\n';
      parent = "\"" + id + "\"";
      ids.push_back(id);
      continue;
    }
    ids.push_back(id);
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
  out.close();
  return static_cast<bool>(out);
}

}  // namespace tesselin::bench

// What the benchmarks that measure in child processes share: this process's peak resident
// memory, and running a measurement in a child that prints its figures as one JSON line.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "support/json_reader.h"

namespace tesselin::bench {

// The peak resident memory (VmHWM) in MB, or 0 when the system does not say.
inline double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1e3;
  }
  return 0;
}

// Runs a child and answers the JSON line it printed, or null when it could not start or
// failed.
inline nlohmann::json run_child(const platform::ChildSpec& spec) {
  auto child = platform::spawn_child(spec);
  if (!child) {
    std::cerr << "could not start " << spec.program << ": " << child.error().context << '\n';
    return nullptr;
  }
  std::string output;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto got = child->stdout_pipe().read_some(buffer);
    if (!got || *got == 0) break;
    output.append(buffer.data(), *got);
  }
  if (!child->wait().success()) return nullptr;
  auto parsed = support::parse_json_strict(output);
  return parsed ? *parsed : nlohmann::json();
}

// The same for a program given its arguments only; its standard error is this program's.
inline nlohmann::json run_child(const std::filesystem::path& program,
                                const std::vector<std::string>& args) {
  return run_child(
      {.program = program, .args = args, .stderr_mode = platform::StreamMode::inherit});
}

}  // namespace tesselin::bench

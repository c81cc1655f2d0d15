// The crash states of a whole program's recorded run, for the tests that drive the program
// from outside (tests/command_driver): the same model as platform/testing/crash_states.h.
//
//   crash_states arguments <trace file>
//       the strace options to run the program under, one per line
//   crash_states states <root> <copy of root before> <trace file> <out folder> [options]
//       checks the model ends where the disk at <root> did, writes each state below <out
//       folder> as "<index>" (and where the run ended as "final"), then prints one JSON line
//       {"calls": N, "states": [{"afterCall", "keptFolderOps", "marks"}, ...]}
//   crash_states put <root> <state folder> [--exclude <relative path>]...
//       makes <root> hold what the state folder holds, what is excluded left as it is
// Options: --exclude <relative path> (not modelled, never written), --mark <text>=<name>
// (a write outside the root holding the text marks the point), --no-folder-prefixes.

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/crash_states.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace tesselin::platform::for_testing;

int usage() {
  std::cerr << "usage: crash_states arguments <trace> | states <root> <before> <trace> <out> "
               "[options] | put <root> <state folder> [--exclude <path>]...\n";
  return 2;
}

struct Options {
  RecordingOptions recording;
  CrashStateOptions states;
};

Options parse_options(const std::vector<std::string>& args, std::size_t from) {
  Options options;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--exclude" && i + 1 < args.size()) {
      options.recording.excluded.push_back(args[++i]);
    } else if (args[i] == "--mark" && i + 1 < args.size()) {
      const std::string& mark = args[++i];
      const auto equals = mark.rfind('=');
      if (equals == std::string::npos) throw std::runtime_error("--mark wants <text>=<name>");
      options.recording.write_marks.emplace_back(mark.substr(0, equals), mark.substr(equals + 1));
    } else if (args[i] == "--no-folder-prefixes") {
      options.states.directory_prefixes = false;
    } else {
      throw std::runtime_error("unknown option " + args[i]);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    if (args[0] == "arguments" && args.size() == 2) {
      for (const auto& argument : strace_arguments(args[1])) std::cout << argument << "\n";
      return 0;
    }
    if (args[0] == "put" && args.size() >= 3) {
      const Options options = parse_options(args, 3);
      write_tree(fs::canonical(args[1]), read_tree(args[2]), options.recording.excluded);
      return 0;
    }
    if (args[0] != "states" || args.size() < 5) return usage();
    const fs::path root = fs::canonical(args[1]);
    const fs::path out = args[4];
    const Options options = parse_options(args, 5);
    const Tree before = read_tree(args[2], options.recording.excluded);
    FileCallRecording recording =
        parse_file_calls(read_text(args[3]), root, before, options.recording);
    const Tree disk = read_tree(root, options.recording.excluded);
    const Tree modelled = recording.final_tree();
    for (const auto& [path, entry] : disk) {
      auto it = modelled.find(path);
      if (it == modelled.end() || !(it->second == entry)) {
        throw std::runtime_error("the model does not end where the disk did at " + path);
      }
    }
    for (const auto& [path, entry] : modelled) {
      if (!disk.count(path))
        throw std::runtime_error("the model holds what the disk does not: " + path);
    }
    const std::vector<CrashState> all = recording.crash_states(options.states);
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const fs::path folder = out / std::to_string(i);
      fs::create_directories(folder);
      write_tree(folder, all[i].tree);
      list.push_back({{"afterCall", all[i].after_call},
                      {"keptFolderOps", all[i].kept_folder_ops},
                      {"marks", all[i].marks}});
    }
    fs::create_directories(out / "final");
    write_tree(out / "final", modelled);
    std::cout << nlohmann::json{{"calls", recording.call_count()}, {"states", list}}.dump()
              << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "crash_states: " << error.what() << "\n";
    return 1;
  }
}

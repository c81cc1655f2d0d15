// A stand-in for whisper-cli that speaks its command line. What it does is chosen by the
// files beside it, since the program starts the engine with an empty environment:
//   "-h": the file "probe" beside the executable says "hang", or an exit code; else 0.
//   a run: writes its arguments (one a line) to "argv.txt" and its environment to
//   "environment.txt" in its working folder, copies the recording (--file) to
//   "received.wav" there, then acts on the model file (--model), whose first line is
//     print      the rest of the file on standard output, exit 0
//     stderr     the rest of the file on standard error, exit 0
//     exit N     the rest on standard output, exit N
//     flood N    N bytes of "a" and a line feed on standard output, exit 0
//     hang       never ends
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void hang() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "-h") {
    const auto probe = std::filesystem::path(argv[0]).parent_path() / "probe";
    const std::string mode = std::filesystem::exists(probe) ? read_all(probe) : "";
    if (mode.starts_with("hang")) hang();
    std::cerr << "usage: whisper-cli [options] file0 file1 ...\n";
    return mode.empty() ? 0 : std::stoi(mode);
  }
  std::string model;
  std::string file;
  std::ofstream args("argv.txt", std::ios::trunc);
  for (int i = 1; i < argc; ++i) {
    args << argv[i] << '\n';
    if (std::string(argv[i]) == "--model" && i + 1 < argc) model = argv[i + 1];
    if (std::string(argv[i]) == "--file" && i + 1 < argc) file = argv[i + 1];
  }
  args.close();
  std::ofstream environment("environment.txt", std::ios::trunc);
  for (char** entry = environ; *entry; ++entry) environment << *entry << '\n';
  environment.close();
  std::error_code ignored;
  std::filesystem::copy_file(file, "received.wav",
                             std::filesystem::copy_options::overwrite_existing, ignored);

  const std::string script = read_all(model);
  const auto line_end = script.find('\n');
  const std::string mode = script.substr(0, line_end);
  const std::string rest = line_end == std::string::npos ? "" : script.substr(line_end + 1);
  if (mode == "print") {
    std::cout << rest;
    return 0;
  }
  if (mode == "stderr") {
    std::cerr << rest;
    return 0;
  }
  if (mode.starts_with("exit ")) {
    std::cout << rest;
    return std::stoi(mode.substr(5));
  }
  if (mode.starts_with("flood ")) {
    const std::size_t count = std::stoull(mode.substr(6));
    const std::string block(64 * 1024, 'a');
    for (std::size_t sent = 0; sent < count; sent += block.size()) {
      std::cout.write(block.data(),
                      static_cast<std::streamsize>(std::min(block.size(), count - sent)));
    }
    std::cout << '\n';
    return 0;
  }
  if (mode == "hang") hang();
  return 0;
}

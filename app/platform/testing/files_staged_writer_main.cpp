// A child for the staged writer's kill test: it writes a new content into a target and
// stops between the write and the rename, announcing that on standard output, so the
// test can kill it exactly there.
//
//   files_staged_writer <target> <bytes> [<temporary name>]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: files_staged_writer <target> <bytes> [<temporary name>]\n";
    return 2;
  }
  const std::string content(std::stoull(argv[2]), 'N');
  tesselin::platform::StagedWriteOptions options;
  if (argc == 4) options.temporary_name = argv[3];
  options.before_rename_for_testing = [] {
    std::cout << "before_rename" << std::endl;
    // The test kills us here; a child whose test went away gives up after a while
    // rather than lingering.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  };
  auto written = tesselin::platform::write_file_staged(argv[1], content, options);
  if (!written) {
    std::cerr << written.error().code << ": " << written.error().context << "\n";
    return 1;
  }
  std::cout << "renamed" << std::endl;
  return 0;
}

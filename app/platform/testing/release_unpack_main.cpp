// A child for the unpacking test that needs a full disk: it unpacks one archive and prints
// "ok" or the error's code, so the test can run it on a small file system of its own.
//
//   release_unpack <archive> <folder>

#include <filesystem>
#include <iostream>

#include "platform/release_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: release_unpack <archive> <folder>\n";
    return 2;
  }
  auto unpacked = tesselin::platform::unpack_release_archive(
      argv[1], argv[2], {.max_total_bytes = 1u << 30, .max_entries = 1000});
  if (!unpacked) {
    std::cout << unpacked.error().code << std::endl;
    if (std::filesystem::exists(argv[2])) std::cout << "left behind" << std::endl;
    std::cerr << unpacked.error().context << "\n";
    return 1;
  }
  std::cout << "ok" << std::endl;
  return 0;
}

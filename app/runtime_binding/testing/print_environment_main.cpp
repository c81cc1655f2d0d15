// A child that prints what it was started with, for the runtime-channel command tests:
// "cwd=<folder>", then one line per argument "arg=<text>", then its environment, one
// NAME=value per line.
#include <cstdio>
#include <filesystem>

extern char** environ;

int main(int argc, char** argv) {
  std::printf("cwd=%s\n", std::filesystem::current_path().c_str());
  for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("%s\n", *entry);
  return 0;
}

// A child with fixed behaviours for the child-process tests, chosen by the first argument:
//   noisy <bytes>   writes <bytes> to stdout and to stderr, interleaved in small chunks
//                   (stdout 'a'..'z' repeating, stderr 'A'..'Z'), then exits 0
//   exit <code>     exits with <code>
//   signal <n>      dies of signal <n>
//   pwd             prints the current folder
//   close_stdin     closes stdin, prints "ready", then waits to be killed
//   sleep           waits to be killed (gives up after 30 s)
//   replace <program> <args...>
//                   prints its process id, blocks SIGTERM and becomes <program>; prints
//                   the error's code when it cannot
//   blocked         prints its process id and whether SIGTERM is blocked
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process_exit.h"

namespace {

void linger() { std::this_thread::sleep_for(std::chrono::seconds(30)); }

void write_pattern(std::FILE* stream, char first, std::size_t offset, std::size_t count) {
  std::string chunk(count, ' ');
  for (std::size_t i = 0; i < count; ++i) chunk[i] = static_cast<char>(first + (offset + i) % 26);
  std::fwrite(chunk.data(), 1, chunk.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string_view command = argv[1];
  if (command == "noisy" && argc == 3) {
    std::size_t total = std::stoul(argv[2]);
    constexpr std::size_t kChunk = 4096;
    for (std::size_t done = 0; done < total; done += kChunk) {
      std::size_t count = std::min(kChunk, total - done);
      write_pattern(stdout, 'a', done, count);
      write_pattern(stderr, 'A', done, count);
    }
    return 0;
  }
  if (command == "exit" && argc == 3) return std::atoi(argv[2]);
  if (command == "signal" && argc == 3) {
    int number = std::atoi(argv[2]);
    std::signal(number, SIG_DFL);
    std::raise(number);
    return 1;
  }
  if (command == "pwd") {
    std::printf("%s\n", std::filesystem::current_path().c_str());
    return 0;
  }
  if (command == "close_stdin") {
    std::fclose(stdin);
    std::printf("ready\n");
    std::fflush(stdout);
    linger();
    return 0;
  }
  if (command == "replace" && argc >= 3) {
    std::printf("%d\n", static_cast<int>(tesselin::platform::current_process_id()));
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const std::vector<std::string> args(argv + 3, argv + argc);
    const auto error = tesselin::platform::replace_process(argv[2], args);
    std::printf("%s\n", error.code.c_str());
    return 1;
  }
  if (command == "blocked") {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::printf("%d\n%s\n", static_cast<int>(tesselin::platform::current_process_id()),
                sigismember(&mask, SIGTERM) == 1 ? "SIGTERM blocked" : "nothing blocked");
    return 0;
  }
  if (command == "sleep") {
    linger();
    return 0;
  }
  return 2;
}

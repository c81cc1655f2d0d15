/*
 * Ends the process, or replaces its program, without running exit handlers; both ways flush the C
 * streams first, as buffered output would otherwise be lost.
 */
#include "platform/process_exit.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tesselin::platform {

void end_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

support::Error replace_process(const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // args holds only what follows argv[0], which is the program's path.
  std::string first = program.string();
  argv.push_back(first.data());
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new program starts with the signals it expects, whatever this thread blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &none, &before);
  ::execv(first.c_str(), argv.data());
  // Reached only when execv failed; errno is kept before later calls can change it.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return support::Error{"file_io", first + ": " + std::generic_category().message(error)};
}

}  // namespace tesselin::platform

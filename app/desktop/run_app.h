// The program's start-up and the handlers of its run: setup, ready, exit, menu and page calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_host/learning.h"
#include "platform/task_pool.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

struct RunOptions {
  platform::TaskPoolOptions task_pool{};
  // When the companion's learning passes run; nothing runs none (tests that do not want
  // a host child appearing in the background).
  std::optional<ostrel_host::LearningSchedule> learning = ostrel_host::LearningSchedule{};
  // The run is the whole process (the program, the command driver), so its exit may end
  // every child process and, when commands are still running, the process itself. Tests
  // that run the program inside a test process leave it off.
  bool owns_process = false;
  // Where the run puts the program to start in its place when the page asked for a
  // restart (the process entry starts it once the window is gone); nothing otherwise.
  std::optional<std::filesystem::path>* restart = nullptr;
  // What a restart passes the program after argv[0], when the run must start it itself
  // (an exit that cannot wait for the commands still running).
  std::vector<std::string> restart_args{};
};

// Builds the managed states, hands the shell the configuration and our handlers, and runs
// until an exit proceeds; answers the process's exit code (or, owning the process, may end
// it with that code). A failed setup ends the run with "Failed to setup app: ..." on the
// error stream, as the shell reports it.
int run_app(platform::WindowShell& shell, const RunOptions& options = {});

}  // namespace tesselin::desktop

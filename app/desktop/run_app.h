// The program's start-up and the handlers of its run: setup, ready, exit, menu and page calls.
#pragma once

#include <optional>

#include "ostrel_host/learning.h"
#include "platform/task_pool.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

struct RunOptions {
  platform::TaskPoolOptions task_pool{};
  // When the companion's learning passes run; nothing runs none (tests that do not want
  // a host child appearing in the background).
  std::optional<ostrel_host::LearningSchedule> learning = ostrel_host::LearningSchedule{};
};

// Builds the managed states, hands the shell the configuration and our handlers, and runs
// until an exit proceeds; answers the process's exit code. A failed setup ends the run with
// "Failed to setup app: ..." on the error stream, as the shell reports it.
int run_app(platform::WindowShell& shell, const RunOptions& options = {});

}  // namespace tesselin::desktop

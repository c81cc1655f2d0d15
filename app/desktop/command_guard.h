// A run inside a command whose panic the command answers in its own words: the panic is
// reported as every task's is, and the page reads the command's sentence rather than the
// dispatcher's.
#pragma once

#include <string>
#include <string_view>

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Called while an exception escapes: reports it as a panic at `boundary` and answers
// `sentence_start` followed by its message.
std::string report_stopped_run(std::string_view boundary, std::string_view sentence_start);

// Runs `run` (which answers a CommandOutcome) for the command `name`.
template <class Run>
CommandOutcome guarded_command(std::string_view name, std::string_view stopped, Run&& run) {
  try {
    return run();
  } catch (...) {
    return command_failure(report_stopped_run("command " + std::string(name), stopped));
  }
}

}  // namespace tesselin::desktop

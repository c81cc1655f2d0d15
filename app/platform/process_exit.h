// Ending the process while threads of its own may still be at work, or replacing it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace tesselin::platform {

// Writes out what the standard streams hold and ends the process with `code` at once,
// running no destructor and no exit handler: threads still at work (a command waiting
// on a host that was just killed) are never seen tearing down what they use.
[[noreturn]] void end_process_now(int code);

// Writes out the standard streams and runs `program` in place of this process, with
// `args` after argv[0] (the program's path), this process's environment and no blocked
// signal. Answers only when the program could not be started ("file_io", with the
// system's text); the process then goes on as it was.
support::Error replace_process(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

}  // namespace tesselin::platform

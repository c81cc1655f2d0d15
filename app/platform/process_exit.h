// Ending the process while threads of its own may still be at work.
#pragma once

namespace tesselin::platform {

// Writes out what the standard streams hold and ends the process with `code` at once,
// running no destructor and no exit handler: threads still at work (a command waiting
// on a host that was just killed) are never seen tearing down what they use.
[[noreturn]] void end_process_now(int code);

}  // namespace tesselin::platform

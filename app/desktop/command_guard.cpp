/*
 * Turns the exception being handled into a recorded panic and a sentence that carries its message
 * back to the command.
 */
#include "desktop/command_guard.h"

#include "platform/panic_boundary.h"

namespace tesselin::desktop {

std::string report_stopped_run(std::string_view boundary, std::string_view sentence_start) {
  const auto panic = platform::describe_current_exception(boundary);
  platform::report_panic(panic);
  return std::string(sentence_start) + panic.message;
}

}  // namespace tesselin::desktop

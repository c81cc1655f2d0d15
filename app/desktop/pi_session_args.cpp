/*
 * Reads the arguments that the Pi session commands share into one PiSessionArgs, in a fixed order.
 * The first one that cannot be read ends the reading, and its error is handed back as it came: a
 * call without both "threadId" and "sessionId" reports only the thread.
 */
#include "desktop/pi_session_args.h"

#include <utility>

namespace tesselin::desktop {

support::Result<PiSessionArgs, std::string> read_pi_session_args(const CommandArgs& args,
                                                                 bool with_file) {
  PiSessionArgs read;
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return std::unexpected(std::move(journey).error());
  read.journey_id = std::move(*journey);
  auto thread = args.required<std::string>("threadId");
  if (!thread) return std::unexpected(std::move(thread).error());
  read.thread_id = std::move(*thread);
  auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return std::unexpected(std::move(generation).error());
  read.generation = *generation;
  auto session = args.required<std::string>("sessionId");
  if (!session) return std::unexpected(std::move(session).error());
  read.session_id = std::move(*session);
  // Without `with_file` the argument is not looked at: a "sessionFile" sent anyway is ignored and
  // the field stays empty.
  if (with_file) {
    auto file = args.required<std::string>("sessionFile");
    if (!file) return std::unexpected(std::move(file).error());
    read.session_file = std::move(*file);
  }
  return read;
}

}  // namespace tesselin::desktop

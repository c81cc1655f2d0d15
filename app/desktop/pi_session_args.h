// The start of the commands on one Pi session of a thread generation: the Journey, the
// thread, the generation, the session's id and, for most, its file, read as the bridge reads
// them and before any lock is taken.
#pragma once

#include <cstdint>
#include <string>

#include "conversations/pi_session_inspection_gate.h"
#include "desktop/command_args.h"
#include "support/result.h"

namespace tesselin::desktop {

struct PiSessionArgs {
  std::string journey_id;
  std::string thread_id;
  std::uint64_t generation = 0;
  std::string session_id;
  std::string session_file;  // empty when the command does not name it

  conversations::PiSessionInspectionRequest request() const {
    return {.journey_id = journey_id,
            .thread_id = thread_id,
            .generation = generation,
            .session_id = session_id,
            .session_file = session_file};
  }
};

// "journeyId", "threadId", "generation", "sessionId", then "sessionFile" unless `with_file`
// is false.
support::Result<PiSessionArgs, std::string> read_pi_session_args(const CommandArgs& args,
                                                                 bool with_file = true);

}  // namespace tesselin::desktop

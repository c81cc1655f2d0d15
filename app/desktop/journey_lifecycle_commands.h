// The page's commands that make a Journey's thread and move it to a new generation.
#pragma once

#include <string_view>

#include "desktop/command_args.h"

namespace tesselin::desktop {

// A build for the tests ends itself with SIGKILL at the lifecycle step that
// TESSELIN_TEST_LIFECYCLE_KILL_AT names; any other build does nothing here.
void stop_here_for_tests(std::string_view step);

// Neither takes the desktop command lock: each runs Pi and the companion host for a while,
// and the Journey's lifecycle reservation alone keeps other operations of it out.
CommandOutcome provision_journey_thread_command(CommandContext& context, const CommandArgs& args);
CommandOutcome restart_journey_thread_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop

// The start of the commands that install a toolchain (Pi, the Claude models provider): one
// claim per kind taken before anything is looked at, the runtime found, the installer's
// progress sent to the page, and a panic answered in the command's own words.
#pragma once

#include <string>
#include <string_view>

#include "desktop/command_args.h"
#include "desktop/command_guard.h"
#include "desktop/command_scope.h"
#include "toolchain/installer_run.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::desktop {

// Sends each progress report of an installer run to the page as `event`.
toolchain::InstallProgressSink install_progress_to(platform::WindowShell& shell,
                                                   std::string_view event);

// Takes the claim of `Claim` first, so a second install is refused with `busy` at once; then
// finds the data folder and the runtime and runs `install` with them, null once it succeeded.
template <class Claim, class Install>
CommandOutcome run_install_command(CommandContext& context, std::string_view name,
                                   std::string_view busy, std::string_view stopped,
                                   Install&& install) {
  auto claim = Claim::take();
  if (!claim) return command_failure(std::string(busy));
  auto found = command_host_runtime(context);
  if (!found) return command_failure(std::move(found).error());
  return guarded_command(name, stopped, [&]() -> CommandOutcome {
    return command_outcome(install(found->app_data_root, found->runtime));
  });
}

}  // namespace tesselin::desktop

/*
 * Turns an installer's progress reports into page events; the returned sink holds only a reference
 * to the shell and a view of the event name, so both must outlive it.
 */
#include "desktop/install_command.h"

#include <nlohmann/json.hpp>

#include "platform/window_shell.h"

namespace tesselin::desktop {

toolchain::InstallProgressSink install_progress_to(platform::WindowShell& shell,
                                                   std::string_view event) {
  return [&shell, event](const toolchain::InstallProgress& report) {
    shell.emit(event, toolchain::install_progress_to_json(report));
  };
}

}  // namespace tesselin::desktop

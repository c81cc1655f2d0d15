/*
 * Finds what a command needs before it starts work: the host settings, the application data
 * folder, the host runtime and the desktop command lock. CommandScope::enter takes the lock first
 * and only then resolves or makes the folder, while command_host_runtime finds its folder and
 * runtime without entering a scope. Each step hands its failure back as text, and the first
 * failure ends the sequence.
 */
#include "desktop/command_scope.h"

#include <utility>
#include <vector>

#include "desktop/app_config.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/window_shell.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/runtime_channel.h"

namespace tesselin::desktop {

namespace fs = std::filesystem;

const ostrel_host::OstrelHostConfig& command_host_config(const CommandContext& context) {
  if (context.host_config != nullptr) return *context.host_config;
  // Built once, by the first call whose context has no settings of its own, and kept until the
  // program ends, so the returned reference stays valid. C++ makes other threads wait while the
  // first one builds it.
  static const ostrel_host::OstrelHostConfig program_config = [] {
    auto place = runtime_binding::this_program_place(app_identifier());
    // When the program's place cannot be found, the settings are built on an empty folder path,
    // because this function has no way to return an error.
    auto config = ostrel_host::ostrel_host_config(place ? place->program_folder : fs::path());
#ifdef TESSELIN_TEST_BUILD
    // Only a build for the tests hands the host a test mode, and only from the program's
    // own environment, which the test that started it set.
    if (auto modes = platform::env_var("OSTREL_HOST_TEST_MODE")) {
      config.test_environment = [modes = *modes] {
        return std::vector<std::string>{"OSTREL_HOST_TEST_MODE=" + modes};
      };
    }
#endif
    return config;
  }();
  return program_config;
}

support::Result<CommandRuntime, std::string> command_host_runtime(const CommandContext& context) {
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return std::unexpected(std::move(app_data_root).error());
  auto runtime = command_host_config(context).locate();
  if (!runtime) return std::unexpected(std::move(runtime).error());
  return CommandRuntime{std::move(*app_data_root), std::move(*runtime)};
}

support::Result<fs::path, std::string> ensure_app_data_root(platform::WindowShell& shell) {
  auto folder = shell.app_data_folder();
  if (!folder) return std::unexpected(folder.error().context);
  // Checked before anything is made: a folder of another channel's name is never created.
  if (auto checked = shell::check_runtime_channel_identity(
          shell::RuntimeChannel::user, app_identifier(), app_settings().identifier, *folder);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (auto made = platform::ensure_folder_tree(*folder); !made) {
    return std::unexpected("Could not create application data root: " + made.error().context);
  }
  return *folder;
}

support::Result<CommandScope, std::string> CommandScope::enter(CommandContext& context,
                                                               Folder folder) {
  auto lock = take_desktop_command_lock(context.states);
  auto root = folder == Folder::ensure ? ensure_app_data_root(context.shell)
                                       : command_app_data_folder(context);
  if (!root) return std::unexpected(std::move(root).error());
  return CommandScope(context, std::move(lock), std::move(*root));
}

}  // namespace tesselin::desktop

// The common start of every command that works on the program's files or the companion
// home: the desktop command lock, held for the life of the scope, then the application
// data folder, and from them the host access the command needs.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/command_args.h"
#include "desktop/managed_states.h"
#include "ostrel_home/host_runtime_location.h"
#include "ostrel_host/host_calls.h"
#include "support/result.h"
#include "turn_journal/run_journal.h"

namespace tesselin::desktop {

// The host settings commands start the shared client with: the context's, else the
// runtime beside the program.
const ostrel_host::OstrelHostConfig& command_host_config(const CommandContext& context);

// What the toolchain's installs and sign-ins start from, found without the command lock: the
// application data folder, then the host runtime beside the program, checked against its pin
// receipt.
struct CommandRuntime {
  std::filesystem::path app_data_root;
  ostrel_home::HostRuntime runtime;
};
support::Result<CommandRuntime, std::string> command_host_runtime(const CommandContext& context);

// The application data folder, made and checked against this build's identity; the
// failure is the sentence for the user.
support::Result<std::filesystem::path, std::string> ensure_app_data_root(
    platform::WindowShell& shell);

class CommandScope {
 public:
  // How the application data folder is found: resolved as the shell names it, or also
  // made and checked against this build's identity (the home commands, which may be the
  // first to need it).
  enum class Folder { resolve, ensure };

  // Takes the lock (a lock poisoned by an earlier panic is taken over as it is), then
  // finds the folder; a failure is the sentence for the page, and the lock is let go.
  // Arguments are read before a scope is entered, so a malformed call waits for nobody.
  static support::Result<CommandScope, std::string> enter(CommandContext& context,
                                                          Folder folder = Folder::resolve);

  CommandScope(CommandScope&&) = default;
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

  const std::filesystem::path& app_data_root() const { return app_data_root_; }
  ManagedStates& states() const { return context_->states; }
  platform::WindowShell& shell() const { return context_->shell; }
  const ostrel_host::OstrelHostConfig& host_config() const {
    return command_host_config(*context_);
  }
  // The shared host client with this build's settings, on this folder.
  ostrel_host::HostAccess host() const {
    return {context_->states.ostrel_host, host_config(), app_data_root_};
  }
  // The turn journal on this folder.
  turn_journal::TurnJournalAccess journal() const {
    return {context_->states.projection_persistence, app_data_root_};
  }

 private:
  CommandScope(CommandContext& context, platform::PoisonableMutex<>::Guard lock,
               std::filesystem::path app_data_root)
      : context_(&context), lock_(std::move(lock)), app_data_root_(std::move(app_data_root)) {}

  CommandContext* context_;
  platform::PoisonableMutex<>::Guard lock_;
  std::filesystem::path app_data_root_;
};

}  // namespace tesselin::desktop

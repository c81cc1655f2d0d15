// The command table and dispatcher: every named command the page may call, and how it runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/command_args.h"
#include "platform/task_pool.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

// Synchronous commands run on the event-loop thread, task commands on the task pool.
enum class CommandMode { sync, task };

using CommandImplementation = CommandOutcome (*)(CommandContext&, const CommandArgs&);

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  CommandImplementation run;
};

// What the page sees when a command's implementation panicked: the panic itself goes to
// the panic trace, the page gets an answer rather than waiting for ever.
inline constexpr std::string_view kCommandFaultText = "The command stopped on an internal fault.";

// Every command the page may call: one row each, with its name, its mode and the function
// that implements it. Nothing else lists command names.
std::span<const CommandSpec> command_table();

// Exact, byte-wise and case-sensitive; nothing when the name is not in the table.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

class CommandDispatcher {
 public:
  CommandDispatcher(CommandContext context, platform::TaskPool& pool,
                    std::span<const CommandSpec> table = command_table())
      : context_(context), pool_(pool), table_(table) {}

  // Called on the event-loop thread. Answers false for a name outside the table and leaves
  // the reply untouched; otherwise the command has run (sync) or its task has been started,
  // and the reply is or will be answered exactly once.
  bool dispatch(platform::PageCall call, std::shared_ptr<platform::CallReply> reply);
  // Runs a command that is not in the table (a shell operation over the managed states) as
  // dispatch runs the table's.
  void dispatch_as(const CommandSpec& spec, platform::PageCall call,
                   std::shared_ptr<platform::CallReply> reply);
  // Runs work on the task pool with the commands' context; false when the pool takes none.
  bool post(std::function<void(CommandContext&)> work);

 private:
  CommandContext context_;
  platform::TaskPool& pool_;
  std::span<const CommandSpec> table_;
};

}  // namespace tesselin::desktop

/*
 * Connects sign-in sessions with the page: events go out through the shell, and answers and
 * cancels come in as commands whose arguments are checked before the given function is called.
 */
#include "desktop/sign_in_commands.h"

#include <nlohmann/json.hpp>

#include "platform/window_shell.h"

namespace tesselin::desktop {

// The sink keeps a reference to the shell, so the shell must outlive it.
toolchain::SignInEventSink sign_in_events_to(platform::WindowShell& shell) {
  return [&shell](const toolchain::SignInEvent& event) {
    shell.emit(toolchain::kPiLoginEvent, toolchain::sign_in_event_to_json(event));
  };
}

// The arguments are read in order and the first bad one is reported, so `answer` never runs with a
// partial set.
CommandOutcome answer_sign_in_command(const CommandArgs& args, const SignInAnswer& answer) {
  auto session = args.required<std::uint64_t>("session");
  if (!session) return command_failure(std::move(session).error());
  auto prompt_id = args.required<std::string>("promptId");
  if (!prompt_id) return command_failure(std::move(prompt_id).error());
  auto value = args.required<std::string>("value");
  if (!value) return command_failure(std::move(value).error());
  return command_outcome(answer(*session, *prompt_id, *value));
}

CommandOutcome cancel_sign_in_command(const CommandArgs& args, const SignInCancel& cancel) {
  auto session = args.required<std::uint64_t>("session");
  if (!session) return command_failure(std::move(session).error());
  return command_outcome(cancel(*session));
}

}  // namespace tesselin::desktop

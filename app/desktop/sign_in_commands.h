// What the commands of the two sign-ins share (Claude through Claude Code, Pi's providers
// through the runtime's helper): their events reach the page as one event, the program they
// run is found afresh from the runtime when a sign-in starts, and an answer or a cancel names
// the session it is for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/command_args.h"
#include "desktop/command_scope.h"
#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"
#include "toolchain/sign_in_sessions.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::desktop {

// Sends every event of a sign-in to the page as "pi-login-event".
toolchain::SignInEventSink sign_in_events_to(platform::WindowShell& shell);

// Finds the sign-in's program with `locate` on the data folder and the runtime, each found
// when the sign-in calls it (after its start lock, so a refused start looks at nothing).
template <class Location>
std::function<support::Result<Location, std::string>()> sign_in_locator(
    CommandContext& context,
    support::Result<Location, std::string> (*locate)(const std::filesystem::path&,
                                                     const ostrel_home::HostRuntime&)) {
  return [&context, locate]() -> support::Result<Location, std::string> {
    auto found = command_host_runtime(context);
    if (!found) return std::unexpected(std::move(found).error());
    return locate(found->app_data_root, found->runtime);
  };
}

using SignInAnswer = std::function<support::Result<void, std::string>(
    std::uint64_t session, std::string_view prompt_id, std::string_view value)>;
using SignInCancel = std::function<support::Result<void, std::string>(std::uint64_t session)>;

// "session", "promptId" and "value", handed to `answer`; null once it is written.
CommandOutcome answer_sign_in_command(const CommandArgs& args, const SignInAnswer& answer);

// "session", handed to `cancel`; null once it is done.
CommandOutcome cancel_sign_in_command(const CommandArgs& args, const SignInCancel& cancel);

}  // namespace tesselin::desktop

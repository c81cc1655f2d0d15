/*
 * Turns page calls about the companion's conversations and its learning into calls on the host
 * library and hands the answers back as command outcomes. Commands that take arguments read them
 * before the command scope is entered, so a malformed call fails without touching the scope. The
 * host access comes from that scope, which lives in a local until the host call has returned. The
 * learning status needs no scope and reads the managed states directly.
 */
#include "desktop/companion_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/conversation_title_uniqueness.h"
#include "conversations/desktop_conversation_catalog.h"
#include "desktop/command_scope.h"
#include "desktop/conversation_target.h"
#include "desktop/managed_states.h"
#include "ostrel_host/conversation_catalog.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/learning.h"

namespace tesselin::desktop {

CommandOutcome load_ostrel_conversation_catalog_command(CommandContext& context,
                                                        const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  // Held as a 16-bit unsigned number, so nothing above 65535 can reach the host. No smaller cap is
  // applied here, and zero is passed on as it is.
  auto limit = args.required<std::uint16_t>("limit");
  if (!limit) return command_failure(std::move(limit).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const ostrel_host::HostAccess host = scope->host();
  return ostrel_host::load_ostrel_conversation_catalog(host, *journey, *limit);
}

CommandOutcome rename_ostrel_conversation_command(CommandContext& context,
                                                  const CommandArgs& args) {
  auto call = enter_conversation<std::string>(context, args, "title");
  if (!call) return command_failure(std::move(call).error());
  // The call owns the scope, so it has to outlive this host access. The lambda below captures the
  // host by reference and is therefore usable only while this function runs.
  const ostrel_host::HostAccess host = call->scope.host();
  // The title must not clash with the Journey's Desktop Conversations nor with its other
  // companion conversations.
  const auto title_check =
      [&host](std::string_view journey_id, std::string_view normalized,
              std::string_view companion_id) -> support::Result<void, std::string> {
    // The catalog is read when the check is called, not when it is set up, and a failed read
    // refuses the title instead of letting it pass unchecked.
    auto catalog =
        conversations::read_journey_desktop_conversation_catalog(host.app_data_root, journey_id);
    if (!catalog) return std::unexpected(std::move(catalog).error());
    return conversations::ensure_conversation_title_unique(host, journey_id, *catalog, normalized,
                                                           std::nullopt, companion_id);
  };
  return ostrel_host::rename_ostrel_conversation(
      host, call->target.journey_id, call->target.conversation_id, call->extra, title_check);
}

CommandOutcome open_ostrel_conversation_in_terminal_command(CommandContext& context,
                                                            const CommandArgs& args) {
  // Read as the bridge reads them, though the answer does not depend on them.
  auto call = enter_conversation<std::uint16_t>(context, args, "messageLimit");
  // A missing id, an unusable limit or a refused scope still fails the command here, although
  // nothing from the call is passed on below.
  if (!call) return command_failure(std::move(call).error());
  return ostrel_host::open_ostrel_conversation_in_terminal();
}

CommandOutcome ostrel_learning_status_command(CommandContext& context, const CommandArgs&) {
  return ostrel_host::ostrel_learning_status(context.states.ostrel_learning);
}

}  // namespace tesselin::desktop

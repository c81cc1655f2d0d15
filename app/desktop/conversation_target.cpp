/*
 * Reads the two ids that commands on one conversation start with and, for those without a further
 * argument, enters the command scope, passing the first error on unchanged.
 */
#include "desktop/conversation_target.h"

#include <utility>

namespace tesselin::desktop {

support::Result<ConversationTarget, std::string> read_conversation_target(
    const CommandArgs& args, std::string_view conversation_key) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return std::unexpected(std::move(journey).error());
  auto conversation = args.required<std::string>(conversation_key);
  if (!conversation) return std::unexpected(std::move(conversation).error());
  return ConversationTarget{std::move(*journey), std::move(*conversation)};
}

// The scope is moved into the result, so it lasts as long as the caller keeps the call. Callers
// should hold the call in a local until their work is done.
support::Result<ConversationCall<>, std::string> enter_conversation(CommandContext& context,
                                                                    const CommandArgs& args) {
  auto target = read_conversation_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return std::unexpected(std::move(scope).error());
  return ConversationCall<>{std::move(*target), {}, std::move(*scope)};
}

}  // namespace tesselin::desktop

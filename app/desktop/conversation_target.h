// The start of the commands on one conversation of a Journey: the Journey's id and the
// conversation's, read as the bridge reads them and before any lock is taken, and for most
// then the command scope on the bound home.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "desktop/command_args.h"
#include "desktop/command_scope.h"
#include "support/result.h"

namespace tesselin::desktop {

struct ConversationTarget {
  std::string journey_id;
  std::string conversation_id;
};

// "journeyId", then `conversation_key`: "conversationId" for a conversation of the companion
// or a Desktop Conversation, "threadId" for the thread of one.
support::Result<ConversationTarget, std::string> read_conversation_target(
    const CommandArgs& args, std::string_view conversation_key = "conversationId");

// A command on one conversation under the command scope, with the one argument it reads
// after the ids (none when Extra is std::monostate).
template <class Extra = std::monostate>
struct ConversationCall {
  ConversationTarget target;
  Extra extra;
  CommandScope scope;
};

// The ids, then `extra_key` read as Extra, then the command scope.
template <class Extra>
support::Result<ConversationCall<Extra>, std::string> enter_conversation(
    CommandContext& context, const CommandArgs& args, std::string_view extra_key) {
  auto target = read_conversation_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  auto extra = args.required<Extra>(extra_key);
  if (!extra) return std::unexpected(std::move(extra).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return std::unexpected(std::move(scope).error());
  return ConversationCall<Extra>{std::move(*target), std::move(*extra), std::move(*scope)};
}

// The ids, then the command scope.
support::Result<ConversationCall<>, std::string> enter_conversation(CommandContext& context,
                                                                    const CommandArgs& args);

}  // namespace tesselin::desktop

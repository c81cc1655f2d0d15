/*
 * Creates and deletes conversations through the host and accepts an answer only when it names what
 * was asked for. Creation hands back the conversation's id or an error text. Deletion ends as
 * deleted with its backup, already gone, or failed, and a failure carries a flag that is true when
 * the deletion may have happened all the same. Failures before the host could act, and its own
 * refusals, leave the flag false; broken calls and answers that do not check out set it.
 */
#include "ostrel_host/companion_conversations.h"

#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"

namespace tesselin::ostrel_host {
namespace {

using conversation_deletion::AlreadyGone;
using conversation_deletion::Deleted;
using conversation_deletion::Failed;
using nlohmann::json;

// A missing key or a value of another type counts as unequal. The type is tested before get_ref,
// which throws when the value is not a string.
bool is_string_equal(const json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// For failures in which nothing was deleted, hence the false flag.
OstrelConversationDeletion refused(std::string_view text) {
  return Failed{std::string(text), false};
}

OstrelConversationDeletion from_host_error(const OstrelHostError& error) {
  return std::visit(
      [&]<class Kind>(const Kind& kind) -> OstrelConversationDeletion {
        if constexpr (std::is_same_v<Kind, host_error::TimedOut> ||
                      std::is_same_v<Kind, host_error::HostExited> ||
                      std::is_same_v<Kind, host_error::Protocol>) {
          // The request may have reached the host and done its work before the failure.
          return Failed{ostrel_host_error_text(error), true};
        } else if constexpr (std::is_same_v<Kind, host_error::Rejected>) {
          // The error's name is looked at first, and the reason counts only under
          // ConversationCallRejectedError. A conversation that is unavailable is reported as
          // already gone and not as a failure. Names and reasons not listed fall through to the
          // general error text.
          if (kind.name == "CoreCallMissingError") {
            return refused("This version of Tesselin cannot delete conversations yet.");
          }
          if (kind.name == "DatabaseNotCurrentError") {
            return refused(
                "Your Ostrel home needs an update before a conversation can be deleted. "
                "Nothing was deleted.");
          }
          if (kind.name == "ConversationCallRejectedError") {
            if (kind.reason == "unknown_journey") {
              return refused("This Journey no longer exists in Ostrel. Nothing was deleted.");
            }
            if (kind.reason == "invalid_request") {
              return refused(
                  "Tesselin could not name this conversation to Ostrel. Nothing was deleted.");
            }
            if (kind.reason == "backup_failed") {
              return refused(
                  "Ostrel could not take and check a copy of your home, so nothing was "
                  "deleted. Make room on the disk and try again.");
            }
            if (kind.reason == "conversation_unavailable") return AlreadyGone{};
          }
          return refused(ostrel_host_error_text(error));
        } else {
          return refused(ostrel_host_error_text(error));
        }
      },
      error);
}

}  // namespace

support::Result<std::string, std::string> ensure_ostrel_conversation(const HostAccess& host,
                                                                     std::string_view pi_session_id,
                                                                     std::string_view journey_id,
                                                                     std::string_view title) {
  // A braced list becomes a JSON object when each of its elements is a pair that starts with a
  // string; otherwise it becomes an array. Keep the pairs intact when adding a field.
  const json params = {{"request",
                        {{"interface", "tesselin"},
                         {"journeyId", journey_id},
                         {"sessionId", pi_session_id},
                         {"title", title}}}};
  auto answer = call_ostrel_host_on_bound_home(host, "ensureConversation", params);
  if (!answer) {
    return std::unexpected("Ostrel conversation provisioning did not complete. " + answer.error());
  }
  // The answer must repeat the journey it was asked about, so an id that belongs to another
  // journey is never handed on.
  if (!answer->is_object() || !is_string_equal(*answer, "journeyId", journey_id)) {
    return std::unexpected(std::string(kOstrelConversationAuthorityMissing));
  }
  const auto id = answer->find("conversationId");
  // The order matters: the end iterator must not be dereferenced, and the text can be read only
  // once the value is known to be a string. An empty id is treated like a missing one.
  if (id == answer->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string(kOstrelConversationAuthorityMissing));
  }
  return id->get<std::string>();
}

OstrelConversationDeletion delete_ostrel_conversation(const HostAccess& host,
                                                      std::string_view journey_id,
                                                      std::string_view conversation_id) {
  // The home is resolved here and the call made directly, so that the error keeps its kind, which
  // from_host_error needs to choose both the text and the flag.
  auto home = ostrel_home::resolve_bound_ostrel_home(host.app_data_root);
  if (!home) return refused(home.error().message);
  const json params = {
      {"request", {{"conversationId", conversation_id}, {"journeyId", journey_id}}}};
  auto answer = call_ostrel_host(host.state, host.config, *home, "deleteConversation", params);
  if (!answer) return from_host_error(answer.error());

  // From here on the host has answered without an error, so the conversation may be gone even if
  // the answer does not check out. Each return of this value therefore carries the true flag.
  const Failed unconfirmed{std::string(kOstrelConversationDeletionUnconfirmed), true};
  if (!answer->is_object() || !is_string_equal(*answer, "conversationId", conversation_id) ||
      !is_string_equal(*answer, "journeyId", journey_id)) {
    return unconfirmed;
  }
  const auto backup = answer->find("backup");
  if (backup == answer->end() || !backup->is_object()) return unconfirmed;
  const auto path = backup->find("path");
  const auto sha256 = backup->find("sha256");
  const auto size = backup->find("sizeBytes");
  // The size must be a non-negative integer: 0 passes, while -1, 1.5 or "12" leave the deletion
  // unconfirmed. These checks also make the three reads below free of type errors.
  if (path == backup->end() || !path->is_string() || path->get_ref<const std::string&>().empty() ||
      sha256 == backup->end() || !sha256->is_string() || size == backup->end() ||
      !size->is_number_unsigned()) {
    return unconfirmed;
  }
  return Deleted{path->get<std::string>(), sha256->get<std::string>(), size->get<std::uint64_t>()};
}

}  // namespace tesselin::ostrel_host

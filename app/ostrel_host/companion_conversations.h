// The companion conversation paired with each Pi session: asking the host for it, deleting it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel_host/host_calls.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

inline constexpr std::string_view kOstrelConversationAuthorityMissing =
    "Ostrel did not return native conversation authority.";
inline constexpr std::string_view kOstrelConversationDeletionUnconfirmed =
    "Ostrel did not confirm that this conversation was deleted.";

// Asks the bound home's host for the conversation of the Pi session (made when missing; the
// host answers the same one for the same session) and answers its id, unchanged.
support::Result<std::string, std::string> ensure_ostrel_conversation(const HostAccess& host,
                                                                     std::string_view pi_session_id,
                                                                     std::string_view journey_id,
                                                                     std::string_view title);

namespace conversation_deletion {
// The host took and checked a copy of the home, then deleted the conversation. The copy as
// the host described it.
struct Deleted {
  std::string backup_path;
  std::string backup_sha256;
  std::uint64_t backup_size_bytes = 0;
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
// The host has no such conversation (any more).
struct AlreadyGone {
  friend bool operator==(const AlreadyGone&, const AlreadyGone&) = default;
};
// `outcome_uncertain` is false when certainly nothing was deleted (the request never
// reached the host, or the host refused it) and true when the conversation may be gone.
struct Failed {
  std::string text;
  bool outcome_uncertain = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace conversation_deletion

using OstrelConversationDeletion =
    std::variant<conversation_deletion::Deleted, conversation_deletion::AlreadyGone,
                 conversation_deletion::Failed>;

// Deletes one companion conversation of a Journey in the bound home. May hold the host for
// up to its 300 s deadline, while it copies the home first.
OstrelConversationDeletion delete_ostrel_conversation(const HostAccess& host,
                                                      std::string_view journey_id,
                                                      std::string_view conversation_id);

}  // namespace tesselin::ostrel_host

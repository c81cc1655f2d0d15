// The rule that no two conversations of a Journey, Desktop or the companion's own, share a title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conversations/desktop_conversation_catalog.h"
#include "support/result.h"

namespace tesselin::ostrel_host {
struct HostAccess;
}

namespace tesselin::conversations {

inline constexpr std::string_view kDesktopConversationTitleTaken =
    "Another Desktop Conversation already uses this title.";
inline constexpr std::string_view kConversationTitleTaken =
    "Another Conversation already uses this title.";

// How many of the Journey's companion conversations are compared: the host's listing is
// asked for at most this many.
inline constexpr std::string_view kCompanionListingLimit = "100";

// Refuses with kDesktopConversationTitleTaken when an entry of the catalog other than
// `excluded_conversation_id` has a title that clashes with `title` (conversation_title_key).
support::Result<void, std::string> ensure_desktop_conversation_title_free(
    const DesktopConversationCatalog& catalog, std::string_view title,
    std::optional<std::string_view> excluded_conversation_id);

// The Desktop Conversations first (as above); then the Journey's companion conversations,
// listed through the host with the "catalog" verb: one whose title clashes answers
// kConversationTitleTaken. The companion conversations that the catalog's generations are
// bound to are the Desktop Conversations' own and are not compared again, nor is
// `excluded_companion_id`; without one, a listed row that has no id is passed over.
// A failure of the listing is answered as its text; so is a bad Journey id.
support::Result<void, std::string> ensure_conversation_title_unique(
    const ostrel_host::HostAccess& host, std::string_view journey_id,
    const DesktopConversationCatalog& catalog, std::string_view title,
    std::optional<std::string_view> excluded_conversation_id,
    std::optional<std::string_view> excluded_companion_id);

}  // namespace tesselin::conversations

// The companion's own conversations of a Journey: the four catalog verbs and their commands.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_calls.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

// The one sentence every refused or mismatched catalog operation answers.
inline constexpr std::string_view kOstrelConversationCatalogFailure =
    "Ostrel conversation catalog operation was rejected.";

// 8 to 256 bytes; an ASCII letter or digit first, then ASCII letters, digits, "-", ".",
// ":" or "_".
bool is_ostrel_conversation_id(std::string_view id);

// Runs one of "catalog" (--limit), "inspect" (--conversation-id), "rename"
// (--conversation-id, --title) and "rebind-journey" (--conversation-id) on the bound home
// and answers the uniform result object {"schemaVersion": "1.0.0", "operation", "status":
// "ok", "journeyId", ...}. A flag's value is the element after the first occurrence of the
// flag that has one. The Journey id is not checked here: callers pass it through
// validate_journey_id first. Every failure answers kOstrelConversationCatalogFailure,
// except a host failure of "catalog", which answers the host's sentence unchanged.
support::Result<nlohmann::json, std::string> run_ostrel_conversation_catalog_operation(
    const HostAccess& host, std::string_view verb, std::string_view journey_id,
    const std::vector<std::string>& args);

// One element of a "listJourneyConversations" answer as a catalog entry; the row's id is
// added to `seen_ids`, and an id already there fails the row.
support::Result<nlohmann::json, std::string> read_ostrel_conversation_catalog_row(
    const nlohmann::json& row, std::set<std::string>& seen_ids);

// The "catalog" result for a Journey, at most `limit` (1 to 100) rows.
support::Result<nlohmann::json, std::string> load_ostrel_conversation_catalog(
    const HostAccess& host, std::string_view journey_id, std::uint64_t limit);

// Refuses a title that another Conversation of the Journey already uses; the companion
// conversation being renamed is not counted. Answers the user's sentence on refusal. The
// desktop wires it to the Desktop Conversations' uniqueness check.
using OstrelConversationTitleCheck = std::function<support::Result<void, std::string>(
    std::string_view journey_id, std::string_view normalized_title,
    std::string_view companion_conversation_id)>;

// Renames a companion conversation to the title with its White_Space runs made one blank
// and its ends trimmed; answers the "rename" result. Checked in this order, each failure
// answering its own sentence: the id as a Pi session id (so "." is refused although the
// companion rule allows it), the title (1 to 160 characters once normalized), the title
// check, the Journey id. `title_check` must be set.
support::Result<nlohmann::json, std::string> rename_ostrel_conversation(
    const HostAccess& host, std::string_view journey_id, std::string_view conversation_id,
    std::string_view title, const OstrelConversationTitleCheck& title_check);

// Always the error "Terminal recall is not available in Tesselin yet.".
support::Result<nlohmann::json, std::string> open_ostrel_conversation_in_terminal();

}  // namespace tesselin::ostrel_host

/*
 * Refuses a title whose clash key equals that of another conversation of the Journey. Desktop
 * entries are compared first, from the catalog in hand; then the host lists companion
 * conversations, and those not bound to a Desktop entry are compared by the same key. Nothing is
 * reserved or written, so a success speaks only for the catalog and the listing that were read.
 */
#include "conversations/conversation_title_uniqueness.h"

#include <unordered_set>
#include <vector>

#include "conversations/conversation_title.h"
#include "ostrel_host/conversation_catalog.h"
#include "ostrel_host/host_calls.h"
#include "shell/identifiers.h"
#include "support/json_fields.h"

namespace tesselin::conversations {

using nlohmann::json;

namespace {

struct CompanionRow {
  std::string conversation_id;
  std::optional<std::string> title;
};

// A listed row: a non-string id counts as none, a non-string title as no title.
CompanionRow read_companion_row(const json& row) {
  CompanionRow out;
  std::optional<std::string> id;
  // Id and title are read separately, so that a bad value in one does not lose the other.
  if (support::read_record(row, support::UnknownKeys::ignore,
                           support::optional("conversationId", id)) &&
      id) {
    out.conversation_id = std::move(*id);
  }
  if (!support::read_record(row, support::UnknownKeys::ignore,
                            support::optional("title", out.title))) {
    out.title.reset();
  }
  return out;
}

// The "entries" of the listing; none when it has no such array.
std::vector<json> listed_rows(const json& listing) {
  std::vector<json> rows;
  if (!support::read_record(listing, support::UnknownKeys::ignore,
                            support::required("entries", rows))) {
    rows.clear();
  }
  return rows;
}

}  // namespace

support::Result<void, std::string> ensure_desktop_conversation_title_free(
    const DesktopConversationCatalog& catalog, std::string_view title,
    std::optional<std::string_view> excluded_conversation_id) {
  const std::string key = conversation_title_key(title);
  for (const DesktopConversationEntry& entry : catalog.entries) {
    if (excluded_conversation_id && entry.conversation_id == *excluded_conversation_id) continue;
    // Stored titles go through the key as well, so one kept with odd spacing or case still
    // clashes.
    if (conversation_title_key(entry.title) == key) {
      return std::unexpected(std::string(kDesktopConversationTitleTaken));
    }
  }
  return {};
}

support::Result<void, std::string> ensure_conversation_title_unique(
    const ostrel_host::HostAccess& host, std::string_view journey_id,
    const DesktopConversationCatalog& catalog, std::string_view title,
    std::optional<std::string_view> excluded_conversation_id,
    std::optional<std::string_view> excluded_companion_id) {
  // Needs no host, so a Desktop clash is reported even when the Journey id is bad or the listing
  // would fail.
  if (auto free = ensure_desktop_conversation_title_free(catalog, title, excluded_conversation_id);
      !free) {
    return free;
  }

  // Every generation counts, not just the active one. Without this set, renaming "Plan the trip"
  // to "PLAN the trip" would clash with the conversation's own companion row, since
  // excluded_conversation_id covers only Desktop entries.
  std::unordered_set<std::string> bound_to_desktop;
  for (const DesktopConversationEntry& entry : catalog.entries) {
    for (const DesktopConversationGeneration& generation : entry.generations) {
      bound_to_desktop.insert(generation.ostrel_conversation_id);
    }
  }

  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto listing = ostrel_host::run_ostrel_conversation_catalog_operation(
      host, "catalog", *id, {"--limit", std::string(kCompanionListingLimit)});
  if (!listing) return std::unexpected(std::move(listing.error()));

  const std::string key = conversation_title_key(title);
  for (const json& value : listed_rows(*listing)) {
    const CompanionRow row = read_companion_row(value);
    // With an excluded id given, a row that has no id is not skipped here and goes on to the tests
    // below.
    if (excluded_companion_id ? row.conversation_id == *excluded_companion_id
                              : row.conversation_id.empty()) {
      continue;
    }
    if (bound_to_desktop.contains(row.conversation_id)) continue;
    if (!row.title) continue;
    if (conversation_title_key(*row.title) == key) {
      return std::unexpected(std::string(kConversationTitleTaken));
    }
  }
  return {};
}

}  // namespace tesselin::conversations

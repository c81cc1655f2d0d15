#include "conversations/desktop_conversation_catalog_changes.h"

#include <chrono>
#include <functional>
#include <utility>

#include "conversations/conversation_title.h"
#include "conversations/conversation_title_uniqueness.h"
#include "conversations/desktop_conversation_catalog.h"
#include "conversations/projection_persistence.h"
#include "ostrel_host/host_calls.h"
#include "platform/files.h"
#include "platform/set_aside.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

using support::is_rfc3339;
using support::refuse;
using support::string_is;

namespace {

json* find_entry_by_thread(json& entries, std::string_view thread_id, std::string_view journey_id) {
  if (!entries.is_array()) return nullptr;
  for (json& entry : entries) {
    if (entry.is_object() && string_is(entry, "threadId", thread_id) &&
        string_is(entry, "journeyId", journey_id)) {
      return &entry;
    }
  }
  return nullptr;
}

json& entries_of(json& document) {
  static json none;
  if (!document.is_object()) return none;
  const auto found = document.find("entries");
  return found == document.end() ? none : *found;
}

// The sentences of a catalog whose content is at fault, as opposed to one the system could
// not let us look at or read.
// A catalog too large to read at all is not one of these: set aside, its entries would be
// lost to the next creation, which would start a list without them.
bool is_content_fault(std::string_view sentence) {
  return sentence == kCatalogStorageInvalid || sentence == kCatalogInvalid ||
         sentence == kCatalogJourneyAuthorityInvalid;
}

// One entry of the Journey's catalog changed under the stripe: `change` changes the entry it
// finds and answers it, and the whole catalog is published. A catalog past the reader's
// bound could never be read again, and the Journey would lose its conversations: such a
// change is refused as a failed publish (`publish_failure`).
support::Result<json, std::string> change_catalog_entry(
    turn_journal::JourneyProjectionPersistenceState& state, const fs::path& path,
    std::string_view journey_id,
    const std::function<support::Result<json, std::string>(DesktopConversationCatalog&)>& change,
    std::string_view publish_failure) {
  auto stripe = lock_journey_projection_stripe(state, journey_id, 0);
  if (!stripe) return refuse(kCatalogMutationUnavailable);
  auto catalog = read_desktop_conversation_catalog(path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto changed = change(*catalog);
  if (!changed) return changed;
  const std::string bytes = desktop_conversation_catalog_text(*catalog, catalog->document);
  if (bytes.empty() || !durably_publish_json(path, bytes, state.next_publish_sequence())) {
    return refuse(publish_failure);
  }
  return changed;
}

}  // namespace

json* find_desktop_conversation_entry(json& entries, std::string_view conversation_id,
                                      std::string_view journey_id) {
  if (!entries.is_array()) return nullptr;
  for (json& entry : entries) {
    if (entry.is_object() && string_is(entry, "conversationId", conversation_id) &&
        string_is(entry, "journeyId", journey_id) &&
        string_is(entry, "kind", kDesktopConversationKind)) {
      return &entry;
    }
  }
  return nullptr;
}

support::Result<json, std::string> rename_desktop_conversation(
    const ostrel_host::HostAccess& host, turn_journal::JourneyProjectionPersistenceState& state,
    std::string_view journey_id, std::string_view conversation_id, std::string_view title) {
  if (auto id = shell::validate_journey_id(journey_id); !id) return std::unexpected(id.error());
  if (auto id = shell::validate_pi_session_id(conversation_id); !id) {
    return std::unexpected(id.error());
  }
  const std::string normalized = normalize_conversation_title(title);
  if (normalized.empty() || support::count_scalars(normalized) > kConversationTitleMaxScalars) {
    return refuse(kDesktopConversationTitleInvalid);
  }
  auto path = desktop_conversation_catalog_path(host.app_data_root, journey_id);
  if (!path) return std::unexpected(std::move(path.error()));

  // The companion is asked before the stripe is taken: a turn's journal writes share the
  // stripe and must not wait on the host. The Desktop Conversations' titles are checked
  // again under it, on the catalog that is then changed.
  {
    auto catalog = read_desktop_conversation_catalog(*path, journey_id);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (auto unique = ensure_conversation_title_unique(host, journey_id, *catalog, normalized,
                                                       conversation_id, std::nullopt);
        !unique) {
      return std::unexpected(std::move(unique.error()));
    }
  }
  return change_catalog_entry(
      state, *path, journey_id,
      [&](DesktopConversationCatalog& catalog) -> support::Result<json, std::string> {
        if (auto free =
                ensure_desktop_conversation_title_free(catalog, normalized, conversation_id);
            !free) {
          return std::unexpected(std::move(free.error()));
        }
        json* entry = find_desktop_conversation_entry(entries_of(catalog.document), conversation_id,
                                                      journey_id);
        if (entry == nullptr) return refuse(kRenameTargetUnavailable);
        (*entry)["title"] = normalized;
        return *entry;
      },
      "Could not durably rename Desktop Conversation.");
}

support::Result<json, std::string> reconcile_desktop_conversation_catalog_entry(
    const fs::path& app_data_root, turn_journal::JourneyProjectionPersistenceState& state,
    const CatalogReconciliation& change) {
  if (auto id = shell::validate_journey_id(change.journey_id); !id) {
    return std::unexpected(id.error());
  }
  if (auto id = shell::validate_pi_session_id(change.thread_id); !id) {
    return std::unexpected(id.error());
  }
  if (change.message_count > kReconciledMessageCountMax || !is_rfc3339(change.updated_at)) {
    return refuse(kCatalogMetadataInvalid);
  }
  auto path = desktop_conversation_catalog_path(app_data_root, change.journey_id);
  if (!path) return std::unexpected(std::move(path.error()));

  return change_catalog_entry(
      state, *path, change.journey_id,
      [&](DesktopConversationCatalog& catalog) -> support::Result<json, std::string> {
        json* entry =
            find_entry_by_thread(entries_of(catalog.document), change.thread_id, change.journey_id);
        if (entry == nullptr) return refuse(kCatalogAuthorityUnavailable);
        const auto authority = entry->find("authority");
        const bool active =
            authority != entry->end() && authority->is_object() &&
            authority->contains("activeGeneration") &&
            (*authority)["activeGeneration"].is_number_unsigned() &&
            (*authority)["activeGeneration"].get<std::uint64_t>() == change.generation;
        if (!active || !string_is(*entry, "availability", "ready")) {
          return refuse(kCatalogGenerationMismatch);
        }
        (*entry)["updatedAt"] = std::string(change.updated_at);
        (*entry)["messageCount"] = change.message_count;
        return *entry;
      },
      "Could not durably reconcile Desktop Conversation catalog metadata.");
}

support::Result<json, std::string> load_desktop_conversation_catalog_document(
    const fs::path& app_data_root, turn_journal::JourneyProjectionPersistenceState& state,
    std::string_view journey_id) {
  auto path = desktop_conversation_catalog_path(app_data_root, journey_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto listed = [](DesktopConversationCatalog& catalog) {
    json document = std::move(catalog.document);
    if (!catalog.left_out.empty()) {
      document[std::string(kLeftOutEntriesKey)] = left_out_catalog_entries_report(catalog);
    }
    return document;
  };
  auto catalog = read_desktop_conversation_catalog(*path, journey_id);
  if (catalog) return listed(*catalog);
  if (!is_content_fault(catalog.error())) return std::unexpected(std::move(catalog.error()));

  // Writers hold the stripe; the file is looked at again under it, so a catalog that a
  // change has just replaced is not taken for the damaged one.
  auto stripe = lock_journey_projection_stripe(state, journey_id, 0);
  if (!stripe) return std::unexpected(std::move(catalog.error()));
  auto again = read_desktop_conversation_catalog(*path, journey_id);
  if (again) return listed(*again);
  if (is_content_fault(again.error())) {
    // A catalog of a newer version is another build's, not a damaged one: it stays.
    auto text = platform::read_file_bounded(*path, kDesktopConversationCatalogMaxBytes);
    if (!text || !is_newer_desktop_conversation_catalog(*text)) {
      static_cast<void>(platform::set_aside(*path));
    }
  }
  return std::unexpected(std::move(again.error()));
}

}  // namespace tesselin::conversations

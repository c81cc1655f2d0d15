/*
 * Copies a Journey's older conversation file into its per-generation file once, and on later loads
 * decides whether the text there may be returned. The loader gathers the paths, the thread id and
 * a time stamp, and the migration branches on which of target, source and receipt exist. A
 * document must name the expected Journey, thread and generation before its text is used. The
 * receipt holds a hash of the copied text, so a target saved again later can still be tied to the
 * source it came from.
 */
#include "conversations/legacy_projection_migration.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/dedicated_conversation_file.h"
#include "conversations/projection_persistence.h"
#include "journeys/journey_threads.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "support/digest.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

using support::member;
using support::parse_page_json;
using support::refuse;

namespace {

constexpr std::string_view kAuthorityMismatch = "dedicated_projection_authority_mismatch";
constexpr std::string_view kAuthorityMissing = "dedicated_projection_authority_missing";
constexpr std::string_view kReceiptKind = "root_projection_compatibility";
constexpr std::string_view kReceiptSchemaVersion = "1.0.0";

// A missing path sets the error and so counts as no link, while a dangling link is still reported
// as one.
bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error)) && !error;
}

support::Result<std::string, std::string> read_projection_file(const fs::path& path) {
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::regular_file:
      break;
    case platform::EntryKind::missing:
    case platform::EntryKind::error:
      return refuse(kDedicatedProjectionUnavailable);
    default:
      return refuse(kDedicatedProjectionInvalid);
  }
  auto text = platform::read_file_bounded(path, kDedicatedConversationMaxBytes);
  if (!text) {
    // The entry may have changed since it was inspected, so codes that show a wrong kind or size
    // mean invalid here as well; other read failures stay unavailable.
    const std::string& code = text.error().code;
    if (code == "file_too_large" || code == "file_is_link" || code == "file_is_folder" ||
        code == "file_not_regular") {
      return refuse(kDedicatedProjectionInvalid);
    }
    return refuse(kDedicatedProjectionUnavailable);
  }
  if (!support::is_valid_utf8(*text)) return refuse(kDedicatedProjectionUnavailable);
  return std::move(*text);
}

bool string_equals(const json* value, std::string_view wanted) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

support::Result<void, std::string> check_projection_identity(std::string_view text,
                                                             const ProjectionMigration& migration) {
  auto document = parse_page_json(text);
  if (!document) return refuse(kDedicatedProjectionInvalid);
  const json* conversation = member(*document, "conversation");
  const json* live = conversation ? member(*conversation, "liveIdentity") : nullptr;
  // Without conversation.liveIdentity the document is invalid; from here on a missing or wrong
  // value is a mismatch instead. The Journey id has to agree in both places that hold it.
  if (live == nullptr) return refuse(kDedicatedProjectionInvalid);
  const json* generation = member(*live, "generation");
  if (!string_equals(member(*conversation, "journeyId"), migration.journey_id) ||
      !string_equals(member(*live, "journeyId"), migration.journey_id) ||
      !string_equals(member(*live, "harnessConversationId"), migration.thread_id) ||
      generation == nullptr || !generation->is_number_unsigned() ||
      generation->get<std::uint64_t>() != migration.generation) {
    return refuse(kAuthorityMismatch);
  }
  return {};
}

support::Result<std::string, std::string> read_checked(const fs::path& path,
                                                       const ProjectionMigration& migration) {
  auto text = read_projection_file(path);
  if (!text) return text;
  if (auto checked = check_projection_identity(*text, migration); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return text;
}

// Only the last extension is replaced and the dot is added by the library: "generation-3.json"
// becomes "generation-3.migration-receipt.json" in the same folder.
fs::path receipt_path_of(const fs::path& target) {
  fs::path receipt = target;
  receipt.replace_extension("migration-receipt.json");
  return receipt;
}

// Serves both writing and checking, so a member added or changed here makes receipts already on
// disk fail the check. The text enters only through its hash.
json receipt_for(std::string_view text, const ProjectionMigration& migration) {
  return json{{"generation", migration.generation},
              {"journeyId", migration.journey_id},
              {"kind", kReceiptKind},
              {"payloadSha256", support::sha256_hex(text)},
              {"schemaVersion", kReceiptSchemaVersion},
              {"sourceRetained", true},
              {"threadId", migration.thread_id}};
}

support::Result<void, std::string> write_migration_receipt(std::string_view text,
                                                           const ProjectionMigration& migration,
                                                           std::uint64_t sequence) {
  return durably_publish_json(receipt_path_of(migration.target),
                              support::write_json_pretty(receipt_for(text, migration)), sequence);
}

// The receipt vouches for `text` as the migrated document.
bool receipt_vouches_for(std::string_view text, const ProjectionMigration& migration) {
  const fs::path path = receipt_path_of(migration.target);
  auto bytes = platform::read_file_bounded(path, kMigrationReceiptMaxBytes);
  if (!bytes) return false;
  auto receipt = support::parse_json_strict(*bytes);
  if (!receipt || !receipt->is_object()) return false;
  // Every expected member must be present and equal, while extra members in the stored receipt are
  // ignored.
  const json expected = receipt_for(text, migration);
  for (const auto& [key, value] : expected.items()) {
    const json* found = member(*receipt, key);
    if (found == nullptr || *found != value) return false;
  }
  return true;
}

}  // namespace

support::Result<std::optional<std::string>, std::string> migrate_dedicated_conversation_projection(
    const ProjectionMigration& migration) {
  // The existence tests below follow links, so links are refused first; otherwise a dangling one
  // could pass for a missing file and lead into the copy branch.
  if (is_link(migration.target) || is_link(migration.source)) {
    return refuse(kDedicatedProjectionInvalid);
  }
  if (!platform::exists_following_links(migration.target)) {
    if (!platform::exists_following_links(migration.source)) return std::optional<std::string>();
    auto source = read_checked(migration.source, migration);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!platform::ensure_folder_tree(migration.target.parent_path())) {
      return refuse(kDedicatedProjectionUnavailable);
    }
    if (auto copied = durably_publish_json(migration.target, *source, migration.stamp); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    // The copy is read back and compared before the receipt is written, so no receipt is issued
    // for bytes that did not arrive intact.
    auto back = read_projection_file(migration.target);
    if (!back) return std::unexpected(std::move(back.error()));
    if (*back != *source) return refuse(kMigrationVerificationFailed);
    // If this write fails, the copy stays without a receipt and the next load writes it in the
    // branch for a missing receipt below. The stamp plus one keeps this publish apart from that of
    // the copy.
    if (auto written = write_migration_receipt(*source, migration, migration.stamp + 1); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return std::optional<std::string>(std::move(*source));
  }

  auto target = read_checked(migration.target, migration);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool source_exists = platform::exists_following_links(migration.source);
  const bool receipt_exists = platform::exists_following_links(receipt_path_of(migration.target));
  // With neither source nor receipt there is nothing to compare, and the target's own identity
  // check is enough.
  if (!source_exists && !receipt_exists) return std::optional<std::string>(std::move(*target));
  // A receipt whose source is gone contradicts its own sourceRetained member, and the copy can no
  // longer be proved.
  if (!source_exists) return refuse(kMigrationVerificationFailed);
  auto source = read_checked(migration.source, migration);
  if (!source) return std::unexpected(std::move(source.error()));
  // A load resumes here after a copy whose receipt was not written. Equal texts prove the copy;
  // once they differ, nothing shows that the target came from this source.
  if (!receipt_exists) {
    if (*source != *target) return refuse(kMigrationVerificationFailed);
    if (auto written = write_migration_receipt(*target, migration, migration.stamp); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return std::optional<std::string>(std::move(*target));
  }
  // Equal texts do not excuse a wrong receipt: it must still carry their hash, or the load is
  // refused as invalid.
  if (*source == *target) {
    if (!receipt_vouches_for(*target, migration)) return refuse(kDedicatedProjectionInvalid);
    return std::optional<std::string>(std::move(*target));
  }
  // The root projection has been saved since the copy: the receipt proves that the copy
  // was made from this very legacy text, so the newer root projection is the conversation.
  if (receipt_vouches_for(*source, migration))
    return std::optional<std::string>(std::move(*target));
  // Reached when the receipt does not match the source, for instance because the source went from
  // A to B after the copy while the receipt still hashes A.
  return refuse(kMigrationVerificationFailed);
}

support::Result<std::optional<std::string>, std::string> load_journey_thread_conversation(
    const fs::path& app_data_root, std::string_view journey_id, std::uint64_t generation) {
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected("Could not resolve app data directory: " + home_data.error());
  }
  auto target = dedicated_conversation_path_for_thread(*home_data, journey_id, generation);
  if (!target) return std::unexpected(std::move(target.error()));
  auto record_path = journeys::journey_thread_path(app_data_root, journey_id);
  if (!record_path) return std::unexpected(std::move(record_path.error()));
  auto record_text = platform::read_file_bounded(*record_path, journeys::kJourneyThreadMaxBytes);
  if (!record_text) return refuse(kAuthorityMissing);
  auto record = support::parse_json_strict(*record_text);
  if (!record) return refuse(kAuthorityMissing);
  const json* thread = member(*record, "thread");
  // The record may wrap the thread in a "thread" member or be the thread itself; both shapes go
  // through the same checks.
  if (thread == nullptr) thread = &*record;
  if (!string_equals(member(*thread, "journeyId"), journey_id)) return refuse(kAuthorityMismatch);
  const json* thread_id = member(*thread, "threadId");
  if (thread_id == nullptr || !thread_id->is_string()) return refuse(kAuthorityMissing);

  const fs::path source =
      *home_data / kDedicatedConversationsFolderName / (std::string(journey_id) + ".json");
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which becomes stamp 0 and not a huge unsigned
  // number.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The migration holds views of this text and of journey_id, so record has to stay alive until
  // the call below returns.
  const std::string& thread_text = thread_id->get_ref<const std::string&>();
  return migrate_dedicated_conversation_projection(
      {.target = *target,
       .source = source,
       .journey_id = journey_id,
       .thread_id = thread_text,
       .generation = generation,
       .stamp = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos)});
}

}  // namespace tesselin::conversations

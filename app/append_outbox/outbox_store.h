// The append outbox: the per-home file "ostrel-append-outbox.json" holding, oldest first,
// the finished turns still to be appended to the companion's conversations, the item
// format and its checks, and the load, save, insert and remove operations.
//
// None of these take a lock: a caller that loads, changes and saves holds the
// OstrelAppendOutboxState lock for the whole sequence. Errors are bare codes.
//
// An item that breaks a rule of the format (torn, oversized, foreign, or holding a key
// twice) never makes the outbox unusable: a load leaves it out and lists it as set aside,
// and the next save keeps a copy of the file as it was ("ostrel-append-outbox.set-aside-
// <hex nanoseconds>.json") and a notice line in "ostrel-append-set-aside.jsonl" before it
// writes the outbox without it. A file whose content cannot be used at all (not JSON, or
// no list of items) is handled the same way, as an empty outbox. A file that cannot be
// read, a link, a folder, an oversized file or one of an unknown schema version is an
// error, and since every change loads first, it is never overwritten.
//
// This header includes nlohmann's full json.hpp: items are held as the trees they were
// enqueued as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/time.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kOutboxFileName = "ostrel-append-outbox.json";
inline constexpr std::string_view kOutboxTemporaryName = "ostrel-append-outbox.json.tmp";
inline constexpr std::string_view kOutboxSchemaVersion = "1.0.0";
inline constexpr std::string_view kLegacyItemSchemaVersion = "1.0.0";
inline constexpr std::string_view kPiBackedItemSchemaVersion = "1.1.0";
inline constexpr std::string_view kSourceInterface = "tesselin-harness";

inline constexpr std::size_t kOutboxMaxItems = 16'384;
inline constexpr std::uint64_t kOutboxMaxBytes = 67'108'864;
inline constexpr std::size_t kItemMaxCompactBytes = 131'072;
inline constexpr std::size_t kMessageContentMaxBytes = 65'536;
inline constexpr std::size_t kItemTimeMaxBytes = 40;
inline constexpr std::size_t kPiSessionFileMaxBytes = 4'096;

inline constexpr std::string_view kOutboxUnavailable = "ostrel_append_outbox_unavailable";
inline constexpr std::string_view kOutboxInvalid = "ostrel_append_outbox_invalid";
inline constexpr std::string_view kOutboxFull = "ostrel_append_outbox_full";
inline constexpr std::string_view kItemInvalid = "ostrel_append_item_invalid";
inline constexpr std::string_view kItemOversized = "ostrel_append_item_oversized";
inline constexpr std::string_view kItemConflict = "ostrel_append_item_conflict";
inline constexpr std::string_view kItemMissing = "ostrel_append_item_missing";

using OutboxStatus = support::Result<void, std::string>;

// An item of the file left out of the outbox, with the code it answered.
struct SetAsideItem {
  std::size_t position = 0;  // in the file's "items"
  std::string code;
  nlohmann::json item;  // as read (a key given twice keeps its last value here)
};

struct OstrelAppendOutbox {
  // {"schemaVersion", "items", "savedAt"} and any other top-level member, carried through.
  // "items" holds only items that pass validate_append_item.
  nlohmann::json document;
  std::vector<SetAsideItem> set_aside;
  // Set when nothing of the file could be used; the outbox is then empty.
  std::optional<std::string> unusable_file_code;

  nlohmann::json& items() { return document["items"]; }
  const nlohmann::json& items() const { return document.at("items"); }
};

// <homeData>/ostrel-append-outbox.json for the home bound under app_data_root; the failure
// is the sentence of resolving the per-home data folder.
support::Result<std::filesystem::path, std::string> append_outbox_path(
    const std::filesystem::path& app_data_root);

// The path of a file beside the outbox (the logs).
std::filesystem::path outbox_sibling(const std::filesystem::path& outbox_path,
                                     std::string_view file_name);

// A missing file is a new, empty outbox (nothing is written).
support::Result<OstrelAppendOutbox, std::string> load_append_outbox(
    const std::filesystem::path& path,
    const support::Clock& clock = support::SystemClock::instance());

// Stamps savedAt and replaces the file through "ostrel-append-outbox.json.tmp" (synced,
// renamed, folder synced); what the load set aside is kept beside it first.
OutboxStatus save_append_outbox(const std::filesystem::path& path, OstrelAppendOutbox outbox,
                                const support::Clock& clock = support::SystemClock::instance());

// The item format of either schema version; "ostrel_append_item_oversized" for a compact
// text over 131,072 bytes (checked first), else "ostrel_append_item_invalid".
OutboxStatus validate_append_item(const nlohmann::json& item);

// Adds a validated item at the end. An equal item already stored (same itemId, equal
// tree) is success without a write; another item under the same itemId is a conflict,
// logged, and the outbox is left as it was.
OutboxStatus insert_outbox_item(const std::filesystem::path& path, const nlohmann::json& item,
                                const support::Clock& clock = support::SystemClock::instance());

// Removes every item `remove` picks, keeping the order of the rest; writes only when
// something was removed. Answers the number removed.
support::Result<std::size_t, std::string> remove_outbox_items(
    const std::filesystem::path& path, const std::function<bool(const nlohmann::json&)>& remove,
    const support::Clock& clock = support::SystemClock::instance());

// Removes what is kept of a Journey beside the queue, for its deletion: its items in the
// copies of set-aside files (a copy left with no item is removed; one whose content is not
// an outbox that can be read goes whole when its text names the Journey, since its turns
// cannot be picked out of it) and its records in the conflicts log, both of which hold whole
// prompts and answers. The queue itself is not touched. Answers the problems, if any. The
// caller holds the OstrelAppendOutboxState lock.
std::vector<std::string> purge_journey_outbox_traces(const std::filesystem::path& outbox_path,
                                                     std::string_view journey_id);

// The first stored item whose "itemId" is a string equal to `item_id`.
const nlohmann::json* find_outbox_item(const OstrelAppendOutbox& outbox, std::string_view item_id);

}  // namespace tesselin::append_outbox

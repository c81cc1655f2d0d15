/*
 * Gathers what one Journey has in the outbox from three sources: the outbox file, the conflicts
 * log and the log of set-aside notices. Items and records are picked by their journeyId, and
 * set-aside items from either source are brought into one record shape. Nothing is written, and
 * each call reads the files anew.
 */
#include "append_outbox/outbox_listings.h"

#include <utility>

#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_logs.h"

namespace tesselin::append_outbox {
namespace {

using json = nlohmann::json;

bool journey_is(const json& object, std::string_view journey_id) {
  // An entry whose journeyId is missing or not text belongs to no Journey and is left out.
  const json value = member_or_null(object, "journeyId");
  return value.is_string() && value.get_ref<const std::string&>() == journey_id;
}

json set_aside_record(const json& recorded_at, const json& file, const json& position,
                      const json& reason, const json& item_id, std::string_view journey_id) {
  return {{"schemaVersion", "1.0.0"}, {"recordedAt", recorded_at}, {"site", kConflictSiteSetAside},
          {"itemId", item_id},        {"journeyId", journey_id},   {"reason", reason},
          {"position", position},     {"setAsideFile", file}};
}

}  // namespace

json summarize_append_item(const json& item) {
  json summary = json::object();
  for (const std::string_view key : {"conversationId", "createdAt", "generation", "itemId",
                                     "journeyId", "schemaVersion", "threadId"}) {
    summary[std::string(key)] = member_or_null(item, key);
  }
  return summary;
}

support::Result<json, std::string> summarize_journey_append_items(
    const std::filesystem::path& outbox_path, std::string_view journey_id) {
  auto outbox = load_append_outbox(outbox_path);
  if (!outbox) return std::unexpected(std::move(outbox).error());
  json summaries = json::array();
  for (const json& item : outbox->items()) {
    if (journey_is(item, journey_id)) summaries.push_back(summarize_append_item(item));
  }
  return summaries;
}

json journey_conflict_records(const std::filesystem::path& outbox_path,
                              std::string_view journey_id) {
  json listed = json::array();
  // The filter returns its own vector of copies, which the loop keeps alive, so records can be
  // moved out of it.
  for (json& record : filter_records_by_journey(
           read_jsonl_records(outbox_sibling(outbox_path, kConflictsLogName)), journey_id)) {
    listed.push_back(std::move(record));
  }
  for (const json& notice : read_jsonl_records(outbox_sibling(outbox_path, kSetAsideLogName))) {
    const json items = member_or_null(notice, "items");
    // A notice without an items array names nothing and is skipped; later notices still count.
    if (!items.is_array()) continue;
    for (const json& aside : items) {
      if (!journey_is(aside, journey_id)) continue;
      listed.push_back(set_aside_record(
          member_or_null(notice, "recordedAt"), member_or_null(notice, "setAsideFile"),
          member_or_null(aside, "position"), member_or_null(aside, "reason"),
          member_or_null(aside, "itemId"), journey_id));
    }
  }
  // An item that a save has taken out is no longer in the file, so it is not listed a second time
  // here. When the load fails, the records gathered so far are still returned.
  if (auto outbox = load_append_outbox(outbox_path)) {
    for (const SetAsideItem& aside : outbox->set_aside) {
      if (!journey_is(aside.item, journey_id)) continue;
      listed.push_back(set_aside_record(nullptr, nullptr, aside.position, aside.code,
                                        member_or_null(aside.item, "itemId"), journey_id));
    }
  }
  return listed;
}

}  // namespace tesselin::append_outbox

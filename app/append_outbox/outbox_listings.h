// What the page is shown of one Journey's outbox: its items by their identifying members,
// and its conflicts together with its items the outbox set aside. Read only; the caller
// holds the OstrelAppendOutboxState lock.
//
// This header includes nlohmann's full json.hpp: records are JSON trees.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_store.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kConflictSiteSetAside = "set_aside";

// {conversationId, createdAt, generation, itemId, journeyId, schemaVersion, threadId}, each
// the item's value or null.
nlohmann::json summarize_append_item(const nlohmann::json& item);

// The summaries of the outbox's items of the Journey, oldest first; the load's code when
// the outbox cannot be read.
support::Result<nlohmann::json, std::string> summarize_journey_append_items(
    const std::filesystem::path& outbox_path, std::string_view journey_id);

// The Journey's records of the conflicts log, then one record (site "set_aside") per item
// of the Journey the outbox left out: first those a save already took out of the file, as
// their notices name them, then those the file still holds (no recordedAt or copy yet).
// Never fails: a log or outbox that cannot be read adds nothing.
nlohmann::json journey_conflict_records(const std::filesystem::path& outbox_path,
                                        std::string_view journey_id);

}  // namespace tesselin::append_outbox

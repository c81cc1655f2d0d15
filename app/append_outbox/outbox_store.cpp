/*
 * Keeps the queue of undelivered turns in one JSON file, which is loaded, changed in memory and
 * written back whole. Loading splits the stored items into valid ones, which stay in the document,
 * and the rest, which are held apart with their position and reason. Saving then copies the old
 * file beside the outbox before replacing it, so dropping those items loses nothing. Insert and
 * remove are each a load, a change and a save, and skip the save when nothing changed. The purge
 * works on the conflicts log and the set-aside copies, and leaves the outbox file alone.
 */
#include "append_outbox/outbox_store.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_logs.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::append_outbox {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Copies the code into an owned string, so the one helper can end both status and value-returning
// functions.
std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::string now_text(const support::Clock& clock) {
  return support::format_rfc3339_millis(clock.now());
}

// Starts with an items array in place, so callers can append to items() at once. The savedAt set
// here is replaced by the next save.
OstrelAppendOutbox empty_outbox(const support::Clock& clock) {
  OstrelAppendOutbox outbox;
  outbox.document = json::object();
  outbox.document["schemaVersion"] = kOutboxSchemaVersion;
  outbox.document["items"] = json::array();
  outbox.document["savedAt"] = now_text(clock);
  return outbox;
}

// --- Finding the items of a file that does not read strictly -------------------------
//
// A text that parses only when a repeated key keeps its last value (or a lone surrogate
// escape is replaced) is cut into its items by their byte spans, so each item can be read
// strictly on its own and only the ones that fail are set aside.

struct Span {
  // Byte offsets into the text, with end one past the last byte, so the length is end - begin.
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The end of the JSON value at `at`, for a text already known to be JSON.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  if (text[at] == '{' || text[at] == '[') {
    // One counter serves both bracket kinds, because text known to be JSON always pairs them
    // correctly. In {"a":"}"} the brace at offset 6 lies inside a string and is skipped, so the
    // depth reaches 0 at offset 8 and the result is 9.
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        auto end = value_end(text, i);
        if (!end) return std::nullopt;
        // The loop adds one, so this resumes right after the closing quote.
        i = *end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  // A number, true, false or null has no closing mark, so it runs to the next delimiter or to the
  // end of the text.
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i;
}

// The spans of the top-level "items" array and of each of its elements.
std::optional<std::pair<Span, std::vector<Span>>> item_spans(std::string_view text) {
  // The scan leans on read_document having parsed the text first. It does not check grammar, and
  // the early exits only keep it from running past the end.
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  std::optional<Span> items;
  while (at < text.size() && text[at] != '}') {
    auto key_end = value_end(text, at);
    if (!key_end) return std::nullopt;
    const std::string_view key = text.substr(at, *key_end - at);
    at = skip_space(text, *key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    auto end = value_end(text, at);
    if (!end) return std::nullopt;
    // The key is compared as raw text with its quotes. A repeated "items" overwrites the earlier
    // span, which matches a parse that keeps the last value.
    if (key == "\"items\"") items = Span{at, *end};
    at = skip_space(text, *end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  if (!items || text[items->begin] != '[') return std::nullopt;
  std::vector<Span> elements;
  at = skip_space(text, items->begin + 1);
  // An empty array ends the loop at once and gives no elements, which is still a result, unlike
  // the nullopt for a missing or non-array "items".
  while (at < items->end && text[at] != ']') {
    auto end = value_end(text, at);
    if (!end) return std::nullopt;
    elements.push_back(Span{at, *end});
    at = skip_space(text, *end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  return std::make_pair(*items, std::move(elements));
}

struct ReadDocument {
  json document;
  // Positions of items that did not read strictly, with what they read as leniently.
  std::vector<std::size_t> unreadable_items;
};

// Nothing when no part of the text can be trusted.
std::optional<ReadDocument> read_document(std::string_view text) {
  // The usual case ends here, with no unreadable items and no need to cut the text up.
  if (auto strict = support::parse_json_strict(text)) return ReadDocument{std::move(*strict), {}};
  support::JsonReadOptions lenient;
  lenient.duplicate_keys = support::DuplicateKeys::keep_last;
  lenient.lone_surrogates = support::LoneSurrogates::replace;
  auto document = support::parse_json_strict(text, lenient);
  if (!document) return std::nullopt;
  auto spans = item_spans(text);
  if (!spans) return std::nullopt;
  // The top level around the items must read strictly by itself.
  std::string outer(text.substr(0, spans->first.begin));
  // Puts an empty array where the items were: {"items":[{...}],"savedAt":"x"} is checked as
  // {"items":[],"savedAt":"x"}. A repeated key inside an item then costs that item alone, while
  // one at the top level makes the whole file unusable.
  outer += "[]";
  outer += text.substr(spans->first.end);
  if (!support::parse_json_strict(outer)) return std::nullopt;
  const json* items = member(*document, "items");
  // The positions found by scanning are used as indexes into the parsed array, so both must agree
  // on the number of elements.
  if (items == nullptr || !items->is_array() || items->size() != spans->second.size()) {
    return std::nullopt;
  }
  ReadDocument read{std::move(*document), {}};
  for (std::size_t i = 0; i < spans->second.size(); ++i) {
    const Span& span = spans->second[i];
    if (!support::parse_json_strict(text.substr(span.begin, span.end - span.begin))) {
      // Positions are added in ascending order; load_append_outbox walks them with a single cursor
      // and relies on it.
      read.unreadable_items.push_back(i);
    }
  }
  return read;
}

// --- Item rules ----------------------------------------------------------------------

bool is_time_text(const json& value) {
  // The length is checked before the parse, so an overlong string is turned away without being
  // read as a time.
  return value.is_string() && value.get_ref<const std::string&>().size() <= kItemTimeMaxBytes &&
         support::parse_rfc3339(value.get_ref<const std::string&>()).has_value();
}

bool has_exactly(const json& object, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of each key means there are no extra keys, provided that the list
  // itself has no repeats.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool is_id_member(const json& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  return text != nullptr && check_append_item_id(*text);
}

// Checks one message against its role and the item that holds it. For item t1 of generation 2, the
// metadata must be exactly sourceTurnId "t1" and generation 2. The item's own keys must have been
// checked before, since its generation is read with at().
bool message_ok(const json& message, std::string_view role, const json& item) {
  // Comes first because the at() calls further down throw on a missing key.
  if (!has_exactly(message, {"id", "role", "content", "createdAt", "metadata"})) return false;
  if (!is_id_member(message, "id") || !string_is(message, "role", role)) return false;
  const std::string* content = string_member(message, "content");
  if (content == nullptr || content->empty() || content->size() > kMessageContentMaxBytes) {
    return false;
  }
  if (!is_time_text(message.at("createdAt"))) return false;
  const json& metadata = message.at("metadata");
  if (!has_exactly(metadata, {"sourceTurnId", "generation"})) return false;
  const std::string* source = string_member(metadata, "sourceTurnId");
  if (source == nullptr || !string_is(item, "itemId", *source)) return false;
  // The integer test comes before the comparison, so a floating-point 1.0 is refused whatever
  // json_equal makes of it.
  return metadata.at("generation").is_number_integer() &&
         json_equal(metadata.at("generation"), item.at("generation"));
}

// --- Keeping what is set aside -------------------------------------------------------

std::string set_aside_name(const support::Clock& clock) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  char hex[32];
  // Padding to 16 hex digits gives the names a fixed width, so sorting them by name sorts them by
  // time; 255 ns would give 00000000000000ff.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(ns));
  return "ostrel-append-outbox.set-aside-" + std::string(hex) + ".json";
}

// Copies the file as it is now beside it and leaves a notice, before a save drops what the
// load left out. Fails only when the copy cannot be made, so nothing is lost unrecorded.
OutboxStatus keep_set_aside(const fs::path& path, const OstrelAppendOutbox& outbox,
                            const support::Clock& clock) {
  std::string name = set_aside_name(clock);
  // Copies the bytes on disk rather than the loaded document, so repeated keys and broken escapes
  // survive as they were.
  auto copied = platform::copy_to_new_file(path, path.parent_path() / name, 1 << 20);
  if (!copied) {
    // Nothing left to keep: the file went away since it was loaded.
    if (!copied.error().at_destination && copied.error().error.code == "file_missing") return {};
    return refuse(kOutboxUnavailable);
  }
  // The notice identifies what was left out but holds no message text; that stays in the copy.
  json notice = {
      {"schemaVersion", "1.0.0"}, {"recordedAt", now_text(clock)}, {"setAsideFile", name}};
  if (outbox.unusable_file_code) {
    notice["reason"] = *outbox.unusable_file_code;
  } else {
    json items = json::array();
    for (const SetAsideItem& aside : outbox.set_aside) {
      const json* id = member(aside.item, "itemId");
      const json* journey = member(aside.item, "journeyId");
      // The position is the index in the old file's items array, which leads back to the item in
      // the copy even when its ids are missing and written as null.
      items.push_back({{"position", aside.position},
                       {"reason", aside.code},
                       {"itemId", id != nullptr ? *id : json(nullptr)},
                       {"journeyId", journey != nullptr ? *journey : json(nullptr)}});
    }
    notice["items"] = std::move(items);
  }
  // The text built for the item count is a temporary that lives until the fprintf call ends, so
  // its c_str() stays valid for the print.
  std::fprintf(stderr, "append outbox: kept %s beside %s, set aside %s\n", name.c_str(),
               path.string().c_str(),
               outbox.unusable_file_code
                   ? "the whole file"
                   : (std::to_string(outbox.set_aside.size()) + " item(s)").c_str());
  // Logging swallows its own failures, so a notice that cannot be written does not stop the save.
  // By now the copy exists.
  append_bounded_jsonl_record(outbox_sibling(path, kSetAsideLogName), {std::move(notice)},
                              kLogRecordsKept);
  return {};
}

}  // namespace

support::Result<fs::path, std::string> append_outbox_path(const fs::path& app_data_root) {
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) return std::unexpected(std::move(home_data).error());
  return *home_data / kOutboxFileName;
}

// Only the folder of the outbox path is used; its file name is replaced.
fs::path outbox_sibling(const fs::path& outbox_path, std::string_view file_name) {
  return outbox_path.parent_path() / file_name;
}

// The steps build on each other: the version picks the key set, and the exact key check makes the
// later at() calls sure to find their members. Apart from size, which has its own code, each
// broken rule gives the same kItemInvalid.
OutboxStatus validate_append_item(const json& item) {
  // Measured on the compact form, so spacing in the file does not count. It runs before the shape
  // checks, so an item that is both too large and malformed is reported as oversized.
  if (support::write_json_compact(item).size() > kItemMaxCompactBytes) {
    return refuse(kItemOversized);
  }
  if (!item.is_object()) return refuse(kItemInvalid);
  const std::string* version = string_member(item, "schemaVersion");
  if (version == nullptr) return refuse(kItemInvalid);
  const bool pi_backed = *version == kPiBackedItemSchemaVersion;
  if (!pi_backed && *version != kLegacyItemSchemaVersion) return refuse(kItemInvalid);
  // The version fixes the exact keys: 9 for a legacy item and 14 for a Pi-backed one. A legacy
  // item that carries a runId is therefore refused, not read as the other kind.
  const bool keys_ok =
      pi_backed
          ? has_exactly(item,
                        {"schemaVersion", "itemId", "journeyId", "threadId", "generation",
                         "conversationId", "sourceInterface", "createdAt", "messages", "runId",
                         "piSessionId", "piSessionFile", "piUserEntryId", "piAssistantEntryId"})
          : has_exactly(item, {"schemaVersion", "itemId", "journeyId", "threadId", "generation",
                               "conversationId", "sourceInterface", "createdAt", "messages"});
  if (!keys_ok || !string_is(item, "sourceInterface", kSourceInterface)) {
    return refuse(kItemInvalid);
  }
  // Generations start at 1; zero is refused along with negative and missing values.
  const auto generation = unsigned_member(item, "generation");
  if (!generation || *generation == 0) return refuse(kItemInvalid);
  for (const std::string_view key : {"itemId", "journeyId", "threadId", "conversationId"}) {
    if (!is_id_member(item, key)) return refuse(kItemInvalid);
  }
  if (pi_backed) {
    for (const std::string_view key :
         {"runId", "piSessionId", "piUserEntryId", "piAssistantEntryId"}) {
      if (!is_id_member(item, key)) return refuse(kItemInvalid);
    }
    // A file location rather than an id, so it is only required to be non-empty and within its
    // byte limit.
    const std::string* file = string_member(item, "piSessionFile");
    if (file == nullptr || file->empty() || file->size() > kPiSessionFileMaxBytes) {
      return refuse(kItemInvalid);
    }
  }
  if (!is_time_text(item.at("createdAt"))) return refuse(kItemInvalid);
  const json& messages = item.at("messages");
  // A turn is exactly one user message followed by one assistant message; the swapped order fails
  // on the roles.
  if (!messages.is_array() || messages.size() != 2) return refuse(kItemInvalid);
  if (!message_ok(messages[0], "user", item) || !message_ok(messages[1], "assistant", item)) {
    return refuse(kItemInvalid);
  }
  if (json_equal(messages[0].at("id"), messages[1].at("id"))) return refuse(kItemInvalid);
  return {};
}

support::Result<OstrelAppendOutbox, std::string> load_append_outbox(const fs::path& path,
                                                                    const support::Clock& clock) {
  auto text = platform::read_file_bounded(path, kOutboxMaxBytes);
  if (!text) {
    const std::string& code = text.error().code;
    // Only nothing at the path is an empty outbox: one that cannot be read must never be
    // taken for empty, or the next insert would write over every queued turn.
    if (code == "file_missing") return empty_outbox(clock);
    // Something is at the path but is not a file the outbox can use, which is reported as invalid.
    // Other read errors count as unavailable.
    if (code == "file_is_link" || code == "file_is_folder" || code == "file_not_regular" ||
        code == "file_too_large") {
      return refuse(kOutboxInvalid);
    }
    return refuse(kOutboxUnavailable);
  }
  auto read = read_document(*text);
  const json* items = read ? member(read->document, "items") : nullptr;
  // This is a success, not a refusal: the caller gets an empty outbox marked with a code, and the
  // next save copies the damaged file aside before writing over it.
  if (!read || !read->document.is_object() || items == nullptr || !items->is_array()) {
    OstrelAppendOutbox outbox = empty_outbox(clock);
    outbox.unusable_file_code = std::string(kOutboxInvalid);
    return outbox;
  }
  // Unlike damaged text, a readable file with too many items or another schema version is refused
  // outright, so no insert or remove can replace it.
  if (items->size() > kOutboxMaxItems) return refuse(kOutboxInvalid);
  if (!string_is(read->document, "schemaVersion", kOutboxSchemaVersion)) {
    return refuse(kOutboxInvalid);
  }

  OstrelAppendOutbox outbox;
  outbox.document = std::move(read->document);
  json kept = json::array();
  std::size_t next_unreadable = 0;
  // Fetched from the moved document; the earlier items pointer is not used after the move.
  json& stored = outbox.items();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // With unreadable positions {1, 3}, the cursor waits at 1, moves on when i reaches it, then
    // waits at 3. One pass is enough because the list is ascending.
    const bool unreadable = next_unreadable < read->unreadable_items.size() &&
                            read->unreadable_items[next_unreadable] == i;
    if (unreadable) ++next_unreadable;
    // An item that did not read strictly is set aside without validation, since its lenient form
    // could pass although a repeated key had hidden a value.
    OutboxStatus valid = unreadable ? refuse(kItemInvalid) : validate_append_item(stored[i]);
    if (valid) {
      kept.push_back(std::move(stored[i]));
    } else {
      outbox.set_aside.push_back(SetAsideItem{i, std::move(valid).error(), std::move(stored[i])});
    }
  }
  // Replaced only after the loop, so i stayed equal to each item's position in the file.
  stored = std::move(kept);
  return outbox;
}

// Takes the outbox by value, as it stamps the document before writing. The size check comes before
// the disk is touched, so kOutboxFull leaves the file as it was.
OutboxStatus save_append_outbox(const fs::path& path, OstrelAppendOutbox outbox,
                                const support::Clock& clock) {
  outbox.document["savedAt"] = now_text(clock);
  const std::string text = support::write_json_pretty(outbox.document);
  // The same limit that load reads with, so a saved file is never too large to load again.
  if (text.size() > kOutboxMaxBytes) return refuse(kOutboxFull);
  if (!platform::ensure_folder_tree(path.parent_path())) return refuse(kOutboxUnavailable);
  // Must come before the write: afterwards the path holds the new text, and the copy would lack
  // what was left out. If the copy fails, the save stops here and the old file stays.
  if (!outbox.set_aside.empty() || outbox.unusable_file_code) {
    if (auto kept = keep_set_aside(path, outbox, clock); !kept) return kept;
  }
  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kOutboxTemporaryName);
  if (!platform::write_file_staged(path, text, options)) return refuse(kOutboxUnavailable);
  return {};
}

// The pointer leads into the outbox passed in and is good only while that outbox lives and its
// items are unchanged. Items set aside by the load are not found.
const json* find_outbox_item(const OstrelAppendOutbox& outbox, std::string_view item_id) {
  for (const json& item : outbox.items()) {
    if (string_is(item, "itemId", item_id)) return &item;
  }
  return nullptr;
}

OutboxStatus insert_outbox_item(const fs::path& path, const json& item,
                                const support::Clock& clock) {
  auto outbox = load_append_outbox(path, clock);
  if (!outbox) return std::unexpected(std::move(outbox).error());
  json& items = outbox->items();
  for (const json& stored : items) {
    if (!same_member(stored, item, "itemId")) continue;
    // Inserting an identical item again succeeds without a write, so a caller may repeat an insert
    // whose outcome it does not know.
    if (json_equal(stored, item)) return {};
    record_append_conflict(path, kConflictSiteEnqueue, stored, item, clock);
    return refuse(kItemConflict);
  }
  // Checked after the search, so repeating an item that is already queued still succeeds when the
  // outbox is full.
  if (items.size() >= kOutboxMaxItems) return refuse(kOutboxFull);
  items.push_back(item);
  return save_append_outbox(path, *std::move(outbox), clock);
}

// The predicate sees the valid items only, once each and in file order. If the save fails, the
// error is returned in place of the count.
support::Result<std::size_t, std::string> remove_outbox_items(
    const fs::path& path, const std::function<bool(const json&)>& remove,
    const support::Clock& clock) {
  auto outbox = load_append_outbox(path, clock);
  if (!outbox) return std::unexpected(std::move(outbox).error());
  json kept = json::array();
  std::size_t removed = 0;
  for (json& item : outbox->items()) {
    if (remove(item)) {
      ++removed;
    } else {
      kept.push_back(std::move(item));
    }
  }
  // With no match the file stays untouched, savedAt included, and no set-aside copy is made.
  if (removed == 0) return std::size_t{0};
  outbox->items() = std::move(kept);
  if (auto saved = save_append_outbox(path, *std::move(outbox), clock); !saved) {
    return std::unexpected(std::move(saved).error());
  }
  return removed;
}

namespace {

// Whether the text holds a member "journeyId" whose value is this id, as JSON writes one
// (white space allowed around the colon), however damaged the text around it is. Ids hold
// no character JSON escapes.
bool names_journey(std::string_view text, std::string_view journey_id) {
  // The closing quote must follow the name directly, so JSON quoted inside a message, where that
  // quote is written as \", does not match.
  constexpr std::string_view kKey = "\"journeyId\"";
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (auto at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::size_t next = at + kKey.size();
    while (next < text.size() && blank(text[next])) ++next;
    // Here the text was a value or a fragment, not a key, so the search goes on with the next
    // occurrence.
    if (next >= text.size() || text[next] != ':') continue;
    ++next;
    while (next < text.size() && blank(text[next])) ++next;
    // The quote after the id makes the match exact: "travel" does not match "travel2". The length
    // test keeps the index in range when the text breaks off right after the id.
    if (next < text.size() && text[next] == '"' && text.substr(next + 1).starts_with(journey_id) &&
        next + 1 + journey_id.size() < text.size() && text[next + 1 + journey_id.size()] == '"') {
      return true;
    }
  }
  return false;
}

}  // namespace

// A failed rewrite or removal adds a sentence to the result and the work goes on, so one stubborn
// file does not keep the others from being purged.
std::vector<std::string> purge_journey_outbox_traces(const fs::path& outbox_path,
                                                     std::string_view journey_id) {
  std::vector<std::string> problems;
  const auto of_journey = [&](const json& value) {
    return string_is(value, "journeyId", journey_id);
  };

  const fs::path conflicts = outbox_sibling(outbox_path, kConflictsLogName);
  if (platform::inspect_entry(conflicts) == platform::EntryKind::regular_file) {
    std::vector<json> records = read_jsonl_records(conflicts);
    // The log is rewritten only when a record matched. If all of them did, an empty log remains.
    if (std::erase_if(records, of_journey) > 0) {
      std::string content;
      for (const json& record : records) content += support::write_json_compact(record) + "\n";
      platform::StagedWriteOptions options;
      options.temporary_name = conflicts.filename().string() + ".tmp";
      if (!platform::write_file_staged(conflicts, content, options)) {
        problems.push_back("Tesselin could not remove this Journey's records from " +
                           conflicts.string() + ".");
      }
    }
  }

  std::error_code error;
  const fs::path folder = outbox_path.parent_path();
  // Names are gathered before any copy is changed, because it is unspecified whether a directory
  // iterator notices files added or removed while it runs.
  std::vector<fs::path> copies;
  for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
    const std::string name = at->path().filename().string();
    // Must stay in step with set_aside_name, or new copies would be missed here.
    if (name.starts_with("ostrel-append-outbox.set-aside-") && name.ends_with(".json")) {
      copies.push_back(at->path());
    }
  }
  for (const fs::path& copy : copies) {
    auto text = platform::read_file_bounded(copy, kOutboxMaxBytes);
    if (!text) continue;
    // The same lenient reading as in read_document, so a copy kept because of repeated keys or
    // lone surrogates can still be purged item by item.
    support::JsonReadOptions lenient;
    lenient.duplicate_keys = support::DuplicateKeys::keep_last;
    lenient.lone_surrogates = support::LoneSurrogates::replace;
    auto document = support::parse_json_strict(*text, lenient);
    const auto items =
        document && document->is_object() ? document->find("items") : json::iterator();
    if (!document || items == document->end() || !items->is_array()) {
      // A copy set aside because it could not be read holds turns no one can pick out of it
      // again; one that names this Journey goes whole, with its prompts and answers.
      if (names_journey(*text, journey_id)) {
        std::error_code removed;
        if (!fs::remove(copy, removed) || removed) {
          problems.push_back("Tesselin could not remove this Journey's turns from " +
                             copy.string() + ".");
        }
      }
      continue;
    }
    const std::size_t before = items->size();
    json kept = json::array();
    for (json& item : *items) {
      if (!of_journey(item)) kept.push_back(std::move(item));
    }
    // Nothing of this Journey was in the copy, so the file keeps its exact bytes; the items moved
    // out above belong to the parsed document alone.
    if (kept.size() == before) continue;
    bool done = false;
    // A copy that held only this Journey's turns is deleted rather than left with an empty list.
    if (kept.empty()) {
      std::error_code removed;
      done = fs::remove(copy, removed) && !removed;
    } else {
      *items = std::move(kept);
      // The other Journeys' items and the top-level members are written back from the lenient
      // reading, so a repeated key now holds just its last value.
      done = platform::write_file_staged(copy, support::write_json_compact(*document)).has_value();
    }
    if (!done) {
      problems.push_back("Tesselin could not remove this Journey's turns from " + copy.string() +
                         ".");
    }
  }
  return problems;
}

}  // namespace tesselin::append_outbox

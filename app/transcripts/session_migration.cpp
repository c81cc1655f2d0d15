/*
 * Turns a session in one of the older formats into text the current readers can take.
 * readable_session() reads the first line and asks older_session_version() about it; for an older
 * format it loads the whole source, passes it through migrate_older_session() and serves the
 * result from memory. In all other cases the raw source is used as it is. The migration keeps each
 * line's place and ending and writes again only the lines it changed.
 */
#include "transcripts/session_migration.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/session_branch_walk.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

// A line the strict reader refuses gives nothing; the migration then copies it unchanged and
// leaves it out of the entry indexes.
std::optional<json> parse_line(std::string_view line) {
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto value = support::parse_json_strict(line, options);
  if (!value) return std::nullopt;
  return *std::move(value);
}

bool is_type(const json& value, std::string_view type) {
  if (!value.is_object()) return false;
  const auto found = value.find("type");
  return found != value.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// An entry's place in the file as an id of Pi's own shape (eight hexadecimal digits).
std::string migrated_id(std::size_t ordinal) {
  // The width is a minimum and counting starts at one: ordinal 0 gives 00000001, ordinal 9 gives
  // 0000000a.
  char text[32];
  std::snprintf(text, sizeof text, "%08zx", ordinal + 1);
  return text;
}

// The two views point into the text given to migrate_older_session(), which has to outlive them.
struct Line {
  std::string_view text;  // without its ending
  std::string_view ending;
  std::optional<json> value;
  bool changed = false;
};

}  // namespace

std::optional<int> older_session_version(std::string_view header_line) {
  auto header = parse_line(header_line);
  if (!header || !is_type(*header, "session")) return std::nullopt;
  const auto version = header->find("version");
  // Pi reads a header without a version as the first format.
  if (version == header->end() || version->is_null()) return 1;
  if (!version->is_number()) return std::nullopt;
  const double number = version->get<double>();
  // Fractions fall to the format below them: 1.5 is read as 1 and 2.5 as 2. From 3 upward there is
  // nothing to migrate.
  if (number < 2) return 1;
  if (number < 3) return 2;
  return std::nullopt;
}

std::string migrate_older_session(std::string_view text, int version) {
  std::vector<Line> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    Line line;
    if (lf == std::string_view::npos) {
      line.text = text.substr(at);
      at = text.size();
    } else {
      std::size_t end = lf;
      if (end > at && text[end - 1] == '\r') --end;
      line.text = text.substr(at, end - at);
      line.ending = text.substr(end, lf + 1 - end);
      at = lf + 1;
    }
    line.value = parse_line(line.text);
    lines.push_back(line);
  }
  // What Pi's loader holds: the lines that parse, in order (its indexes count them alone).
  std::vector<Line*> parsed;
  // Pointers are taken only now that `lines` is complete, since adding to the vector could move
  // its elements.
  for (Line& line : lines) {
    if (line.value) parsed.push_back(&line);
  }
  std::size_t ordinal = 0;
  std::optional<std::string> previous;
  for (Line* line : parsed) {
    json& entry = *line->value;
    if (!entry.is_object()) continue;
    if (is_type(entry, "session")) {
      // A session header takes no id and does not become a parent, but it still holds a place in
      // `parsed`.
      entry["version"] = 3;
      line->changed = true;
      continue;
    }
    if (version < 2) {
      const std::string id = migrated_id(ordinal++);
      entry["id"] = id;
      // The first entry has no parent; each later one names the entry that got its id just before.
      entry["parentId"] = previous ? json(*previous) : json(nullptr);
      previous = id;
      if (is_type(entry, "compaction")) {
        const auto index = entry.find("firstKeptEntryIndex");
        if (index != entry.end() && index->is_number()) {
          const double at = index->get<double>();
          // The index must be a whole number inside `parsed` before it is cast. It counts the
          // header, as ids do not: with a header and three entries, index 3 is the third entry,
          // whose id is 00000003.
          if (at >= 0 && std::floor(at) == at && at < static_cast<double>(parsed.size())) {
            const json& target = *parsed[static_cast<std::size_t>(at)]->value;
            if (target.is_object() && !is_type(target, "session")) {
              const auto target_id = target.find("id");
              // Ids are given in file order, so an earlier target has its new one by now.
              if (target_id != target.end()) entry["firstKeptEntryId"] = *target_id;
            }
          }
          // The old member goes even when its index led to no entry.
          entry.erase("firstKeptEntryIndex");
        }
      }
      line->changed = true;
    }
    // Applies to both older versions, so a version 1 message gets its id above and its role here.
    if (is_type(entry, "message")) {
      const auto message = entry.find("message");
      if (message != entry.end() && message->is_object()) {
        const auto role = message->find("role");
        if (role != message->end() && role->is_string() &&
            role->get_ref<const std::string&>() == "hookMessage") {
          *role = "custom";
          line->changed = true;
        }
      }
    }
  }
  std::string migrated;
  // An id and a parent id of eight digits add 38 bytes to a line, so 40 each is a close estimate;
  // too little would only cost a reallocation.
  migrated.reserve(text.size() + lines.size() * 40);
  for (const Line& line : lines) {
    if (line.changed) {
      migrated += support::write_json_compact(*line.value);
    } else {
      // Copying the original bytes keeps spacing, key order and the spelling of numbers.
      migrated.append(line.text);
    }
    migrated.append(line.ending);
  }
  return migrated;
}

support::Result<std::unique_ptr<ReadableSession>, std::string> readable_session(
    SessionSource& raw) {
  auto session = std::make_unique<ReadableSession>(raw);
  auto header = read_line_at(raw, 0, kPiSessionHeaderMaxBytes);
  // Not an error here: the caller gets the raw source, and its own reading decides what such a
  // file is.
  if (!header) return session;
  const auto version = older_session_version(header->text());
  if (!version) return session;
  auto size = raw.size();
  if (!size) return std::unexpected(std::string(kPiSessionUnreadable));
  if (*size > kOlderSessionMaxBytes) return std::unexpected(std::string(kOlderSessionBound));
  std::string text(*size, '\0');
  std::size_t held = 0;
  while (held < text.size()) {
    auto got = raw.read_at(held, text.data() + held, text.size() - held);
    if (!got) return std::unexpected(std::string(kPiSessionUnreadable));
    // The source gave fewer bytes than its size promised; the resize below cuts off the part that
    // was not filled.
    if (*got == 0) break;
    held += *got;
  }
  text.resize(held);
  session->text_ = migrate_older_session(text, *version);
  // Made over the text the session itself holds, not the local one, which ends with this function.
  session->migrated_.emplace(session->text_);
  return session;
}

}  // namespace tesselin::transcripts

#include "transcripts/pi_segmenter.h"

#include <optional>
#include <unordered_map>

#include <simdjson.h>

#include "transcripts/pi_session_file.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_lines.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

constexpr std::string_view kUnreadable = "Could not read Pi Segment source.";
constexpr std::string_view kInvalid = "Pi Segment source JSONL is invalid.";
constexpr std::string_view kEntryBound = "Pi Segment source exceeds its entry bound.";
constexpr std::string_view kByteBound = "Pi Segment source exceeds its byte bound.";
constexpr std::string_view kMissingOrDuplicate =
    "Pi Segment source contains missing or duplicate entry ids.";
constexpr std::string_view kCheckpointBound = "Pi Segment checkpoint count exceeds its bound.";
constexpr std::string_view kNoId = "Pi compaction has no exact id.";
constexpr std::string_view kNoParent = "Pi compaction has no exact parent.";
constexpr std::string_view kNoTail = "Pi compaction has no retained-tail authority.";
constexpr std::string_view kParentUnresolved = "Pi compaction parent does not resolve.";
constexpr std::string_view kTailUnresolved = "Pi compaction retained tail does not resolve.";
constexpr std::string_view kStructurallyInvalid =
    "Pi compaction checkpoint is structurally invalid.";

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

struct SourceEntry {
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
  bool is_compaction = false;
  std::optional<std::string> first_kept_entry_id;
  std::optional<std::string> summary_head;
  std::optional<std::string> timestamp;
  bool is_tool_result = false;  // a "message" entry of role "toolResult"
};

std::optional<std::string> owned(const std::optional<std::string_view>& view) {
  if (!view) return std::nullopt;
  return std::string(*view);
}

support::Result<std::vector<SourceEntry>, std::string> read_source(SessionLines& lines) {
  SessionLineParser parser;
  SessionLineWants wants;
  wants.message_text = false;
  SessionLineFields fields;
  std::vector<SourceEntry> entries;
  for (;;) {
    auto next = lines.next();
    if (!next) {
      switch (next.error()) {
        case SessionLinesError::too_large:
          return refuse(kByteBound);
        case SessionLinesError::line_too_long:
          return refuse(kInvalid);
        case SessionLinesError::unreadable:
          return refuse(kUnreadable);
      }
    }
    if (!*next) break;
    const SessionLine& line = **next;
    const bool utf8 = simdjson::validate_utf8(line.text.data(), line.text.size());
    const bool parsed = utf8 && parser.parse(line.text, line.readable_after, wants, fields);
    if (!parsed) {
      // Pi has not finished writing a last line without LF.
      if (!line.terminated) break;
      return refuse(utf8 ? kInvalid : kUnreadable);
    }
    if (fields.type == "session") continue;
    if (entries.size() >= kPiSessionMaxEntries) return refuse(kEntryBound);
    SourceEntry entry;
    if (fields.is_object) {
      entry.id = owned(fields.id);
      entry.parent_id = owned(fields.parent_id);
      entry.is_compaction = fields.type == "compaction";
      entry.first_kept_entry_id = owned(fields.first_kept_entry_id);
      if (fields.summary) entry.summary_head = pi_summary_head(*fields.summary);
      entry.timestamp = owned(fields.timestamp);
      entry.is_tool_result = fields.type == "message" && fields.role == "toolResult";
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void put(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

support::Result<json, std::string> segment(std::vector<SourceEntry> entries,
                                           const PiSegmentRequest& request) {
  // The active branch: from the last entry with an id along its parents.
  std::unordered_map<std::string_view, std::size_t> by_id;
  std::optional<std::size_t> leaf;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].id) continue;
    by_id[*entries[i].id] = i;  // the last entry with an id wins
    leaf = i;
  }
  std::vector<std::size_t> branch;
  if (leaf) {
    std::vector<bool> visited(entries.size(), false);
    std::size_t at = *leaf;
    for (;;) {
      if (visited[at]) break;
      visited[at] = true;
      branch.push_back(at);
      if (!entries[at].parent_id) break;
      const auto parent = by_id.find(*entries[at].parent_id);
      if (parent == by_id.end()) break;
      at = parent->second;
    }
    std::reverse(branch.begin(), branch.end());
  } else {
    for (std::size_t i = 0; i < entries.size(); ++i) branch.push_back(i);
  }
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t p = 0; p < branch.size(); ++p) {
    const SourceEntry& entry = entries[branch[p]];
    if (!entry.id || !position.emplace(*entry.id, p).second) return refuse(kMissingOrDuplicate);
  }
  auto timestamp_of = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    const auto found = position.find(*id);
    if (found == position.end()) return std::nullopt;
    return entries[branch[found->second]].timestamp;
  };

  json segments = json::array();
  std::optional<std::string> from = branch.empty() ? std::nullopt : entries[branch.front()].id;
  for (std::size_t p = 0; p < branch.size(); ++p) {
    const SourceEntry& entry = entries[branch[p]];
    if (!entry.is_compaction) continue;
    if (segments.size() >= kPiSegmentMaxCheckpoints) return refuse(kCheckpointBound);
    if (!entry.id) return refuse(kNoId);
    if (!entry.parent_id) return refuse(kNoParent);
    if (!entry.first_kept_entry_id) return refuse(kNoTail);
    const auto parent = position.find(*entry.parent_id);
    if (parent == position.end()) return refuse(kParentUnresolved);
    const auto tail = position.find(*entry.first_kept_entry_id);
    if (tail == position.end()) return refuse(kTailUnresolved);
    // The kept tail starts at or before the parent; a compaction that keeps nothing names
    // itself, and the next segment then starts at the compaction. Pi moves the start of a
    // kept tail back over entries that carry no message (a model or thinking level change),
    // so the tail may start at one of those, but not at a tool result, which would be kept
    // without the call it answers, nor at an earlier compaction.
    const bool keeps_nothing = tail->second == p;
    const SourceEntry& first_kept = entries[branch[tail->second]];
    if (parent->second >= p ||
        (!keeps_nothing && (tail->second > parent->second || first_kept.is_tool_result ||
                            first_kept.is_compaction))) {
      return refuse(kStructurallyInvalid);
    }
    json closed = json::object();
    const std::size_t ordinal = segments.size() + 1;
    closed["segment"] = ordinal;
    closed["segmentId"] = "segment-" + std::to_string(ordinal);
    closed["status"] = "closed";
    put(closed, "sourceFromEntryId", from);
    closed["sourceThroughEntryId"] = *entry.parent_id;
    closed["compactionEntryId"] = *entry.id;
    closed["retainedTailFromEntryId"] = *entry.first_kept_entry_id;
    put(closed, "summaryHead", entry.summary_head);
    put(closed, "closedAt", entry.timestamp);
    put(closed, "openedAt", timestamp_of(from));
    segments.push_back(std::move(closed));
    from = entry.first_kept_entry_id;
  }
  json current = json::object();
  const std::size_t ordinal = segments.size() + 1;
  current["segment"] = ordinal;
  current["segmentId"] = "segment-" + std::to_string(ordinal);
  current["status"] = "current";
  put(current, "sourceFromEntryId", from);
  if (!branch.empty()) put(current, "sourceThroughEntryId", entries[branch.back()].id);
  put(current, "openedAt", timestamp_of(from));
  segments.push_back(std::move(current));

  for (json& seg : segments) {
    std::optional<std::size_t> lo, hi;
    if (auto f = seg.find("sourceFromEntryId"); f != seg.end()) {
      if (auto at = position.find(f->get_ref<const std::string&>()); at != position.end()) {
        lo = at->second;
      }
    }
    if (auto t = seg.find("sourceThroughEntryId"); t != seg.end()) {
      if (auto at = position.find(t->get_ref<const std::string&>()); at != position.end()) {
        hi = at->second;
      }
    }
    std::uint64_t count = 0;
    for (const ConversationSegmentTurn& turn : request.turns) {
      if (!lo || !hi) break;
      auto within = [&](const std::string& id) {
        const auto at = position.find(id);
        return at != position.end() && *lo <= at->second && at->second <= *hi;
      };
      if (!within(turn.user_entry_id) && !within(turn.assistant_entry_id)) continue;
      if (count == 0) seg["firstTurnId"] = turn.turn_id;
      seg["lastTurnId"] = turn.turn_id;
      ++count;
    }
    seg["turnCount"] = count;
  }

  json manifest = json::object();
  manifest["schemaVersion"] = "1.0.0";
  manifest["journeyId"] = request.journey_id;
  manifest["threadId"] = request.thread_id;
  manifest["generation"] = request.generation;
  manifest["piSessionId"] = request.pi_session_id;
  manifest["sourceEntryCount"] = branch.size();
  manifest["segments"] = std::move(segments);
  return manifest;
}

}  // namespace

std::string pi_summary_head(std::string_view summary) {
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < summary.size()) {
    const auto lead = static_cast<unsigned char>(summary[end]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    const std::size_t width = length == 4 ? 2 : 1;
    if (units + width > kPiSummaryHeadMaxUtf16) break;
    units += width;
    end = std::min(summary.size(), end + length);
  }
  return std::string(summary.substr(0, end));
}

support::Result<json, std::string> build_pi_segments(platform::ReadOnlyFile& source,
                                                     const PiSegmentRequest& request) {
  SessionLines lines(source, kPiSessionMaxBytes, kPiSessionMaxLineBytes);
  auto entries = read_source(lines);
  if (!entries) return std::unexpected(std::move(entries).error());
  return segment(*std::move(entries), request);
}

support::Result<json, std::string> build_pi_segments_from_text(std::string_view text,
                                                               const PiSegmentRequest& request) {
  SessionLines lines(text, kPiSessionMaxLineBytes);
  auto entries = read_source(lines);
  if (!entries) return std::unexpected(std::move(entries).error());
  return segment(*std::move(entries), request);
}

}  // namespace tesselin::transcripts

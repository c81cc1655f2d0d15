/*
 * Divides the active branch of a Pi session into segments at its compactions and describes them in
 * a JSON manifest, with the request's turns counted per segment. build_segments first walks the
 * branch from the end of the source, with SegmentsFromEnd keeping just the entries the manifest
 * can name. If that walk cannot settle the answer, read_source loads the entries in file order and
 * segment() finds the branch among them. Both ways fill a SegmentBranch and hand it to
 * manifest_of, so the checks on compactions and the shape of the output are the same for both.
 */
#include "transcripts/pi_segmenter.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "transcripts/pi_session_file.h"
#include "transcripts/session_branch_walk.h"
#include "transcripts/session_line_batches.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_line_rule.h"
#include "transcripts/session_migration.h"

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

// A parsed line that is not a JSON object becomes an entry with all fields empty. It still counts
// towards the entry bound, but having no id it cannot be reached through a parent.
struct SourceEntry {
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
  bool is_compaction = false;
  std::optional<std::string> first_kept_entry_id;
  std::optional<std::string> summary_head;
  std::optional<std::string> timestamp;
  bool is_tool_result = false;  // a "message" entry of role "toolResult"
};

// The views do not own their text, so whatever must outlive the current line is copied here.
std::optional<std::string> owned(const std::optional<std::string_view>& view) {
  if (!view) return std::nullopt;
  return std::string(*view);
}

support::Result<std::vector<SourceEntry>, std::string> read_source(SessionSource& source) {
  SessionLineWants wants;
  // The manifest uses no message text, so none is asked for.
  wants.message_text = MessageTextOf::none;
  ParsedSessionLines lines(source, 0, kPiSessionMaxBytes, kPiSessionMaxLineBytes, wants);
  std::vector<SourceEntry> entries;
  for (;;) {
    auto next = lines.next();
    if (!next) {
      // Each reading error becomes one of the fixed refusals; a line over its length limit is
      // reported as invalid JSONL, not as a byte bound.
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
    const ParsedSessionLine& line = **next;
    if (!line.parsed) {
      SkippedLines skipped;
      if (!skipped.take(session_line_kind(false, line.terminated, line.text))) break;
      continue;
    }
    const SessionLineFields& fields = *line.fields;
    // Session lines are not entries: they take no place in the vector and do not count towards the
    // bound below.
    if (fields.type == "session") continue;
    // Checked before adding, so exactly kPiSessionMaxEntries entries pass and the next one refuses
    // the whole source.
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

// An absent value leaves the key out of the object; it is not written as null.
void put(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

// What the manifest takes of a branch: its length, its compactions in branch order, and
// the entries the segments and turns name, by id, each with its place on the branch.
struct KnownEntry {
  // Counted from the root, which is 0. SegmentsFromEnd stores the distance from the leaf here
  // until finish() turns it around.
  std::size_t position = 0;
  std::optional<std::string> timestamp;
  bool is_tool_result = false;
  bool is_compaction = false;
};

struct SegmentBranch {
  std::size_t length = 0;
  struct Compaction {
    std::size_t position = 0;
    std::optional<std::string> id;
    std::optional<std::string> parent_id;
    std::optional<std::string> first_kept_entry_id;
    std::optional<std::string> summary_head;
    std::optional<std::string> timestamp;
  };
  // Root first. manifest_of numbers the segments in this order and starts each where the
  // compaction before it left off.
  std::vector<Compaction> compactions;
  std::optional<std::string> first_id;  // of the branch's first entry
  std::optional<std::string> last_id;   // and of its leaf
  std::unordered_map<std::string, KnownEntry> known;

  // The forward reader records the whole branch, the reader from the end just the entries it was
  // told to look for. A null answer therefore means "not on the branch" only for ids of those
  // kinds; a new lookup in manifest_of needs a matching rule in SegmentsFromEnd::step.
  const KnownEntry* find(const std::optional<std::string>& id) const {
    if (!id) return nullptr;
    const auto found = known.find(*id);
    return found == known.end() ? nullptr : &found->second;
  }
};

// Each compaction closes a segment and the rest of the branch is the current one. Take e0 to e5
// with a compaction at e3 whose parent is e2 and which keeps from e1: segment-1 runs from e0
// through e2 and segment-2 from e1 through e5. Segments can thus overlap, here on e1 and e2, and a
// turn in the overlap counts in both.
support::Result<json, std::string> manifest_of(const SegmentBranch& branch,
                                               const PiSegmentRequest& request) {
  json segments = json::array();
  std::optional<std::string> from = branch.first_id;
  auto timestamp_of = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    const KnownEntry* entry = branch.find(id);
    return entry == nullptr ? std::nullopt : entry->timestamp;
  };
  for (const SegmentBranch::Compaction& entry : branch.compactions) {
    const std::size_t p = entry.position;
    // The bound is on closed segments; the current one is added on top of it.
    if (segments.size() >= kPiSegmentMaxCheckpoints) return refuse(kCheckpointBound);
    if (!entry.id) return refuse(kNoId);
    if (!entry.parent_id) return refuse(kNoParent);
    if (!entry.first_kept_entry_id) return refuse(kNoTail);
    const KnownEntry* parent = branch.find(entry.parent_id);
    if (parent == nullptr) return refuse(kParentUnresolved);
    const KnownEntry* tail = branch.find(entry.first_kept_entry_id);
    if (tail == nullptr) return refuse(kTailUnresolved);
    // The kept tail starts at or before the parent; a compaction that keeps nothing names
    // itself, and the next segment then starts at the compaction. Pi moves the start of a
    // kept tail back over entries that carry no message (a model or thinking level change),
    // so the tail may start at one of those, but not at a tool result, which would be kept
    // without the call it answers, nor at an earlier compaction.
    const bool keeps_nothing = tail->position == p;
    // With the compaction at 5 and its parent at 4, a tail at 4 or before passes, a tail at 5
    // means nothing is kept, and a tail at 6 is refused. The parent test matters when parents form
    // a loop: the walk then stops at an entry whose parent lies further down the branch.
    if (parent->position >= p ||
        (!keeps_nothing &&
         (tail->position > parent->position || tail->is_tool_result || tail->is_compaction))) {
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
    // The next segment opens at the kept tail, not after the compaction, because those entries are
    // carried over into it.
    from = entry.first_kept_entry_id;
  }
  json current = json::object();
  // Added even without a compaction, so a manifest has at least one segment. For an empty branch
  // it has no source ids and no openedAt.
  const std::size_t ordinal = segments.size() + 1;
  current["segment"] = ordinal;
  current["segmentId"] = "segment-" + std::to_string(ordinal);
  current["status"] = "current";
  put(current, "sourceFromEntryId", from);
  put(current, "sourceThroughEntryId", branch.last_id);
  put(current, "openedAt", timestamp_of(from));
  segments.push_back(std::move(current));

  // This second pass turns the segment's end ids back into places, so that turns can be compared
  // by position. Both ends are inclusive.
  for (json& seg : segments) {
    std::optional<std::size_t> lo, hi;
    if (auto f = seg.find("sourceFromEntryId"); f != seg.end()) {
      if (const KnownEntry* at = branch.find(f->get<std::string>())) lo = at->position;
    }
    if (auto t = seg.find("sourceThroughEntryId"); t != seg.end()) {
      if (const KnownEntry* at = branch.find(t->get<std::string>())) hi = at->position;
    }
    std::uint64_t count = 0;
    for (const ConversationSegmentTurn& turn : request.turns) {
      if (!lo || !hi) break;
      auto within = [&](const std::string& id) {
        const KnownEntry* at = branch.find(id);
        return at != nullptr && *lo <= at->position && at->position <= *hi;
      };
      // One of the turn's two entries inside the range is enough, so a turn that straddles a
      // boundary counts on both sides. An id that is not on the branch matches nothing.
      if (!within(turn.user_entry_id) && !within(turn.assistant_entry_id)) continue;
      if (count == 0) seg["firstTurnId"] = turn.turn_id;
      // Overwritten at each match, so it ends as the last match in the request's order. First and
      // last follow that order, not the places on the branch.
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
  // The length of the active branch; entries on other branches are not in it.
  manifest["sourceEntryCount"] = branch.length;
  manifest["segments"] = std::move(segments);
  return manifest;
}

// The branch of the entries in file order, by the segmenter's own rules.
support::Result<json, std::string> segment(std::vector<SourceEntry> entries,
                                           const PiSegmentRequest& request) {
  // The active branch: from the last entry with an id along its parents.
  std::unordered_map<std::string_view, std::size_t> by_id;
  std::optional<std::size_t> leaf;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].id) continue;
    // The keys are views into the entries' own ids, so `entries` must not grow and no id may be
    // moved from while the map is in use.
    by_id[*entries[i].id] = i;  // the last entry with an id wins
    leaf = i;
  }
  std::vector<std::size_t> branch;
  if (leaf) {
    std::vector<bool> visited(entries.size(), false);
    std::size_t at = *leaf;
    for (;;) {
      // Parents that form a loop end the branch at the first repeat instead of running forever.
      if (visited[at]) break;
      visited[at] = true;
      branch.push_back(at);
      if (!entries[at].parent_id) break;
      const auto parent = by_id.find(*entries[at].parent_id);
      // A parent that no entry has ends the branch here, and this entry becomes its root.
      if (parent == by_id.end()) break;
      at = parent->second;
    }
    std::reverse(branch.begin(), branch.end());
  } else {
    // Without a single id there are no parents to follow. Any entries then all go onto the branch
    // and are refused below for lacking an id, while a source with no entries goes on to an empty
    // manifest.
    for (std::size_t i = 0; i < entries.size(); ++i) branch.push_back(i);
  }
  SegmentBranch segmented;
  segmented.length = branch.size();
  for (std::size_t p = 0; p < branch.size(); ++p) {
    SourceEntry& entry = entries[branch[p]];
    if (!entry.id || segmented.known.contains(*entry.id)) return refuse(kMissingOrDuplicate);
    segmented.known.emplace(
        *entry.id, KnownEntry{p, entry.timestamp, entry.is_tool_result, entry.is_compaction});
    if (entry.is_compaction) {
      // The id and timestamp are copied but the other strings moved: the walk along the parents is
      // over, while the ids are still read below for the two ends.
      segmented.compactions.push_back({p, entry.id, std::move(entry.parent_id),
                                       std::move(entry.first_kept_entry_id),
                                       std::move(entry.summary_head), entry.timestamp});
    }
  }
  if (!branch.empty()) {
    segmented.first_id = entries[branch.front()].id;
    segmented.last_id = entries[branch.back()].id;
  }
  return manifest_of(segmented, request);
}

// The branch met from the leaf up, keeping only the entries the manifest names: the
// compactions, the entry above each (its parent), the entry each keeps first, the turns'
// entries, and the branch's two ends. Places are counted from the leaf and turned around
// at the end.
class SegmentsFromEnd final : public BranchVisitor {
 public:
  // The turns' ids must be known before the walk starts, since an entry passed over by step() is
  // not seen again.
  explicit SegmentsFromEnd(const PiSegmentRequest& request) {
    for (const ConversationSegmentTurn& turn : request.turns) {
      wanted_.insert(turn.user_entry_id);
      wanted_.insert(turn.assistant_entry_id);
    }
  }

  // Called from the leaf towards the root. It returns true throughout, because the length and the
  // first entry are known only once the root is reached.
  bool step(const BranchStep& step) override {
    const SessionLineFields& f = step.fields;
    const std::string id(*f.id);
    const std::size_t distance = length_++;
    if (distance == 0) branch_.last_id = id;
    // This and the two fields below are overwritten at each step, so after the walk they describe
    // the root.
    branch_.first_id = id;
    first_timestamp_ = owned(f.timestamp);
    first_distance_ = distance;
    const bool compaction = f.type == "compaction";
    const bool tool_result = f.type == "message" && f.role == "toolResult";
    // The parent and the kept entry are asked for by a compaction nearer the leaf, which the walk
    // has met already, so the need is known by the time they arrive.
    if (distance == 0 || parent_wanted_ || wanted_.contains(id) || kept_wanted_.contains(id) ||
        compaction) {
      known_.push_back({id, KnownEntry{distance, owned(f.timestamp), tool_result, compaction}});
    }
    // Cleared before the compaction branch can set it again. With two compactions in a row the
    // upper one answers the lower one's request and then makes its own; clearing afterwards would
    // lose that.
    parent_wanted_ = false;
    // Whatever is still in the set after the walk was not met above the compaction that named it.
    kept_wanted_.erase(id);
    if (compaction) {
      SegmentBranch::Compaction entry{distance,           id,
                                      owned(f.parent_id), owned(f.first_kept_entry_id),
                                      std::nullopt,       owned(f.timestamp)};
      if (f.summary) entry.summary_head = pi_summary_head(*f.summary);
      // The compaction's parent, on the branch, is the next entry up.
      parent_wanted_ = true;
      // A compaction that keeps nothing names itself and is already recorded. Waiting for its id
      // would leave the set non-empty and force a forward reading.
      if (entry.first_kept_entry_id && *entry.first_kept_entry_id != id) {
        kept_wanted_.insert(*entry.first_kept_entry_id);
      }
      compactions_.push_back(std::move(entry));
    }
    return true;
  }

  // A first kept entry not met above its compaction is below it or off the branch: the
  // forward reader tells which.
  bool needs_forward() const { return !kept_wanted_.empty(); }

  // Call once, after a completed walk: it moves the collected entries out.
  support::Result<json, std::string> finish(const PiSegmentRequest& request) {
    // Places from the root.
    const auto place = [&](std::size_t distance) { return length_ - 1 - distance; };
    branch_.length = length_;
    for (auto& [id, entry] : known_) {
      entry.position = place(entry.position);
      branch_.known.emplace(std::move(id), std::move(entry));
    }
    // step() cannot tell that an entry is the root, so a root nobody asked for is added here for
    // its timestamp. The two false flags matter only for a kept tail, and an entry wanted as one
    // was recorded by step() with its real flags.
    if (length_ > 0 && !branch_.known.contains(*branch_.first_id)) {
      branch_.known.emplace(*branch_.first_id,
                            KnownEntry{place(first_distance_), first_timestamp_, false, false});
    }
    // Collected leaf first, so read backwards to get the root-first order that manifest_of needs.
    for (auto it = compactions_.rbegin(); it != compactions_.rend(); ++it) {
      it->position = place(it->position);
      branch_.compactions.push_back(std::move(*it));
    }
    return manifest_of(branch_, request);
  }

 private:
  std::unordered_set<std::string> wanted_;
  std::unordered_set<std::string> kept_wanted_;
  std::vector<std::pair<std::string, KnownEntry>> known_;
  std::vector<SegmentBranch::Compaction> compactions_;  // leaf first
  SegmentBranch branch_;
  std::optional<std::string> first_timestamp_;
  std::size_t first_distance_ = 0;
  std::size_t length_ = 0;
  bool parent_wanted_ = false;
};

support::Result<json, std::string> build_segments(SessionSource& raw,
                                                  const PiSegmentRequest& request,
                                                  SessionReadPath path) {
  // Only the bound on older sessions keeps its own message; other failures here become the general
  // unreadable refusal.
  auto readable = readable_session(raw);
  if (!readable) {
    if (readable.error() == kOlderSessionBound) return std::unexpected(std::move(readable).error());
    return refuse(kUnreadable);
  }
  // The reference is into what `readable` holds, which must stay alive until the reading is done.
  SessionSource& source = (*readable)->source();
  if (path == SessionReadPath::fastest) {
    // The walk needs to know where the source ends; without a size, the forward reader takes over.
    if (auto size = source.size()) {
      BranchWalkOptions options;
      options.rules = BranchRules::strict_counting_every_line;
      options.until = *size;
      options.max_bytes = kPiSessionMaxBytes;
      options.max_line_bytes = kPiSessionMaxLineBytes;
      options.max_entries = kPiSessionMaxEntries;
      SessionLineWants wants;
      wants.message_text = MessageTextOf::none;
      SegmentsFromEnd visitor(request);
      auto walked = walk_branch_from_end(source, options, strict_line_decoder(wants), visitor);
      // A failed or unfinished walk is no refusal: its partial results are dropped and the forward
      // reader decides the answer and its message. After a full walk, what manifest_of refuses is
      // final.
      if (walked && walked->end == BranchWalk::End::walked && !visitor.needs_forward()) {
        return visitor.finish(request);
      }
    }
    // Counts the times the fastest path fell back; a caller who asked for another path is not
    // counted.
    count_forward_reading();
  }
  auto entries = read_source(source);
  if (!entries) return std::unexpected(std::move(entries).error());
  return segment(*std::move(entries), request);
}

}  // namespace

// Cuts the summary to at most kPiSummaryHeadMaxUtf16 UTF-16 units while stepping over whole UTF-8
// sequences, so a character is not split. `end` is in bytes and `units` in UTF-16 units.
std::string pi_summary_head(std::string_view summary) {
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < summary.size()) {
    const auto lead = static_cast<unsigned char>(summary[end]);
    // Bytes below 0xC0, stray continuation bytes included, advance by one byte and count as one
    // unit.
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A four-byte sequence is a surrogate pair in UTF-16. With one unit left, an emoji does not
    // fit and the head ends one unit short.
    const std::size_t width = length == 4 ? 2 : 1;
    if (units + width > kPiSummaryHeadMaxUtf16) break;
    units += width;
    // A sequence cut off at the end of the text would carry `end` past it, hence the clamp.
    end = std::min(summary.size(), end + length);
  }
  return std::string(summary.substr(0, end));
}

support::Result<json, std::string> build_pi_segments(platform::ReadOnlyFile& source,
                                                     const PiSegmentRequest& request) {
  FileSessionSource file(source);
  return build_segments(file, request, SessionReadPath::fastest);
}

// Unlike the file version, this lets the caller choose the path, so both readers can be run over
// the same text.
support::Result<json, std::string> build_pi_segments_from_text(std::string_view text,
                                                               const PiSegmentRequest& request,
                                                               SessionReadPath path) {
  TextSessionSource source(text);
  return build_segments(source, request, path);
}

}  // namespace tesselin::transcripts

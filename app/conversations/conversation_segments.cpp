/*
 * Stores a conversation's segments and hands them back after verification. Refreshing cuts the Pi
 * session into a manifest; publishing needs that manifest on disk, writes the page's projections
 * beside it and finishes with a receipt holding their hashes and the manifest's own. The two
 * projection loaders start from the receipt: it must match the request and the manifest's exact
 * bytes, and then each projection returned must match its listed hash. A refresh that changes the
 * manifest's bytes therefore makes both loaders refuse until the next publish. The functions share
 * no memory beyond the publish sequence in the persistence state; they meet in the files.
 */
#include "conversations/conversation_segments.h"

#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "conversations/dedicated_conversation_file.h"
#include "conversations/projection_persistence.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/digest.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"
#include "transcripts/pi_segmenter.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

using support::member;
using support::parse_page_json;
using support::refuse;

namespace {

// Written into each receipt and compared by receipt_identity_holds, so changing it makes the
// projection loaders refuse receipts already on disk until a publish replaces them.
constexpr std::string_view kSchemaVersion = "1.0.0";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kSegmentIdPrefix = "segment-";
// The receipt lists at most one hash per segment; nothing larger is a receipt of ours.
constexpr std::uint64_t kSegmentReceiptMaxBytes = 1'048'576;

// Sums that pass the top of the range stick at the maximum instead of wrapping to a small number
// that would slip under a size bound. The test subtracts first so that it cannot overflow itself:
// with b = 1, an a equal to the maximum is greater than maximum - 1 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Walks down one key at a time and gives up at the first key that is absent. The pointer returned
// leads into the document passed in, so that document has to outlive it and stay unchanged.
const json* at_path(const json& document, std::initializer_list<std::string_view> keys) {
  const json* value = &document;
  for (std::string_view key : keys) {
    value = member(*value, key);
    if (value == nullptr) return nullptr;
  }
  return value;
}

// Borrows the string held inside the JSON value without copying it. Null stands both for an absent
// value and for one of another type, which lets callers pass the result of member or at_path
// straight in.
const std::string* string_at(const json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An absent value or one that is not a string counts as different, so an identity check built on
// this fails when a field is missing.
bool string_equals(const json* value, std::string_view wanted) {
  const std::string* text = string_at(value);
  return text != nullptr && *text == wanted;
}

// The type has to match as well as the number: a value held as a float, a signed integer or a
// string is unequal even when it reads the same.
bool unsigned_equals(const json* value, std::uint64_t wanted) {
  return value != nullptr && value->is_number_unsigned() && value->get<std::uint64_t>() == wanted;
}

// The ids the segmenter hands out. Each names a file in the projection folder, so a
// manifest changed by hand can never make a read or a write leave that folder.
bool is_segment_id(std::string_view id) {
  // With these rules "segment-12" passes, while "segment-", "segment-0", "segment-012" and
  // "segment-../x" do not. Refusing a leading zero gives each number a single spelling, hence a
  // single file name.
  if (!id.starts_with(kSegmentIdPrefix)) return false;
  const std::string_view digits = id.substr(kSegmentIdPrefix.size());
  // Twenty digits is the length of the largest 64-bit unsigned number. The id is used as text and
  // is not converted, so a twenty-digit number above that range still passes.
  if (digits.empty() || digits.size() > 20 || digits.front() == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Following links, whether something that is a regular file answers at the path.
bool is_file_following_links(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::is_regular_file(status);
}

// The "turnId" of the last turn at /conversation/reconciliation/turns, when it has one.
std::optional<std::string> last_turn_id(const json& document) {
  // Looks at the final element alone. If that turn has no string id, the answer is nothing, even
  // when earlier turns have one; publishing and the freshness check rely on the same reading.
  const json* turns = at_path(document, {"conversation", "reconciliation", "turns"});
  if (turns == nullptr || !turns->is_array() || turns->empty()) return std::nullopt;
  const std::string* id = string_at(member(turns->back(), "turnId"));
  if (id == nullptr) return std::nullopt;
  return *id;
}

// Collects the turns in document order for the segmenter. A turn lacking any of its three ids is
// left out without failing the refresh, and a document without a turn list gives an empty vector.
std::vector<transcripts::ConversationSegmentTurn> segment_turns(const json& document) {
  std::vector<transcripts::ConversationSegmentTurn> turns;
  const json* list = at_path(document, {"conversation", "reconciliation", "turns"});
  if (list == nullptr || !list->is_array()) return turns;
  for (const json& element : *list) {
    const std::string* turn = string_at(member(element, "turnId"));
    const std::string* user = string_at(at_path(element, {"pi", "userEntryId"}));
    const std::string* assistant = string_at(at_path(element, {"pi", "assistantEntryId"}));
    if (turn == nullptr || user == nullptr || assistant == nullptr) continue;
    turns.push_back({.turn_id = *turn, .user_entry_id = *user, .assistant_entry_id = *assistant});
  }
  return turns;
}

// True for a projection that parses and holds an empty message array. Text that cannot be parsed,
// or has no such array, answers false, so publishing does not take it for an empty file to be
// healed.
bool is_published_projection_empty(std::string_view bytes) {
  auto document = parse_page_json(bytes);
  if (!document) return false;
  const json* messages = at_path(*document, {"conversation", "messages"});
  return messages != nullptr && messages->is_array() && messages->empty();
}

// Binds a receipt to the request and to the manifest just read. Callers must pass the manifest's
// raw bytes, not a re-serialised form, because a change of spacing alone would give another hash.
bool receipt_identity_holds(const json& receipt, const PiSessionInspectionRequest& request,
                            std::string_view manifest_bytes) {
  return string_equals(member(receipt, "schemaVersion"), kSchemaVersion) &&
         string_equals(member(receipt, "journeyId"), request.journey_id) &&
         string_equals(member(receipt, "threadId"), request.thread_id) &&
         string_equals(member(receipt, "piSessionId"), request.session_id) &&
         unsigned_equals(member(receipt, "generation"), request.generation) &&
         string_equals(member(receipt, "manifestSha256"), support::sha256_hex(manifest_bytes));
}

// The "sha256" the receipt lists first for the segment.
const std::string* listed_hash(const json& receipt, std::string_view segment_id) {
  // The search ends at the first entry for the segment, even if that entry has no string hash.
  // Publishing therefore removes older entries before adding a new one. The pointer returned lives
  // inside the receipt.
  const json* hashes = member(receipt, "projectionHashes");
  if (hashes == nullptr || !hashes->is_array()) return nullptr;
  for (const json& entry : *hashes) {
    if (string_equals(member(entry, "segmentId"), segment_id)) {
      return string_at(member(entry, "sha256"));
    }
  }
  return nullptr;
}

// The two locations belonging to one generation; the folder is derived from the manifest's path,
// so they cannot name different generations.
struct Paths {
  fs::path manifest;
  fs::path folder;
};

support::Result<Paths, std::string> segment_paths(const fs::path& app_data_root,
                                                  const PiSessionInspectionRequest& request) {
  auto manifest = conversation_segment_manifest_path(app_data_root, request.journey_id,
                                                     request.thread_id, request.generation);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return Paths{.manifest = *manifest, .folder = conversation_segment_projection_dir(*manifest)};
}

// The messages of the closed segment's projection on disk; nothing when it cannot be read
// or would take the files read past the history bound (`bytes` counts them).
std::optional<std::uint64_t> count_segment_messages(const fs::path& file, std::uint64_t& bytes) {
  // The fallback for a closed segment that was neither written in this publish nor recorded by the
  // previous receipt. Nothing is returned for any failure, which keeps an unreadable file distinct
  // from one with zero messages.
  std::error_code error;
  // symlink_status does not follow links, so a link at this path is not counted, even when it
  // leads to a regular file.
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error) return std::nullopt;
  // The size is added before the file is read, so a file that would pass the bound is never
  // loaded. The counter is not lowered again: once it is past 268,435,456, each later call with it
  // returns nothing too. Two files of 134,217,728 bytes just fit.
  bytes = saturating_add(bytes, size);
  if (bytes > kSegmentBundleMaxBytes) return std::nullopt;
  auto text = platform::read_file_bounded(file, kSegmentProjectionMaxBytes);
  if (!text) return std::nullopt;
  auto document = parse_page_json(*text);
  if (!document) return std::nullopt;
  const json* messages = at_path(*document, {"conversation", "messages"});
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  return messages->size();
}

// The message count of each closed segment as the previous receipt recorded it.
std::unordered_map<std::string, std::uint64_t> recorded_closed_counts(
    const std::optional<json>& previous) {
  // Entries without a string id or an unsigned count are skipped, which sends those segments to
  // the count from disk. If an id is listed twice, the later count wins.
  std::unordered_map<std::string, std::uint64_t> counts;
  const json* listed = previous ? member(*previous, "closedMessageCounts") : nullptr;
  if (listed == nullptr || !listed->is_array()) return counts;
  for (const json& entry : *listed) {
    const std::string* id = string_at(member(entry, "segmentId"));
    const json* count = member(entry, "messageCount");
    if (id != nullptr && count != nullptr && count->is_number_unsigned()) {
      counts[*id] = count->get<std::uint64_t>();
    }
  }
  return counts;
}

}  // namespace

support::Result<fs::path, std::string> conversation_segment_manifest_path(
    const fs::path& app_data_root, std::string_view journey_id, std::string_view thread_id,
    std::uint64_t generation) {
  // Both ids become folder names in the path below, so they are validated before anything is
  // joined. A failure passes on the validator's own message.
  if (auto id = shell::validate_journey_id(journey_id); !id) return std::unexpected(id.error());
  if (auto id = shell::validate_pi_session_id(thread_id); !id) return std::unexpected(id.error());
  if (generation == 0) return refuse(kSegmentGenerationMustBePositive);
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) return std::unexpected(std::move(home_data.error()));
  return *home_data / kConversationSegmentsFolderName / std::string(journey_id) /
         std::string(thread_id) / ("generation-" + std::to_string(generation) + ".json");
}

fs::path conversation_segment_projection_dir(const fs::path& manifest) {
  fs::path folder = manifest;
  // replace_extension adds the dot itself: "generation-3.json" becomes "generation-3.segments", in
  // the same parent folder.
  folder.replace_extension("segments");
  return folder;
}

// Only the manifest is replaced here; projections and receipt stay as they are. When the new bytes
// differ, the old receipt no longer matches, so a publish has to follow before projections can be
// loaded again.
support::Result<json, std::string> refresh_conversation_segments(
    const fs::path& app_data_root, const RecordChannelCheck& check_channel,
    turn_journal::JourneyProjectionPersistenceState& state,
    const PiSessionInspectionRequest& request) {
  // The returned session carries the open file that the gate checked, and the segmenter below
  // reads through that same handle instead of opening the path again.
  auto session = check_pi_session_inspection_authority(app_data_root, check_channel, request);
  if (!session) return std::unexpected(std::move(session.error()));
  // The gate read the header through the handle; the segmenter reads the whole file.
  if (!session->file.seek_to(0)) return refuse("Could not read Pi Segment source.");

  // The turns come from the dedicated conversation of the same generation, so that file must exist
  // and parse before a refresh can succeed.
  auto dedicated = dedicated_conversation_generation_path(app_data_root, request.journey_id,
                                                          request.thread_id, request.generation);
  if (!dedicated) return std::unexpected(std::move(dedicated.error()));
  auto text = platform::read_file_bounded(*dedicated, kDedicatedConversationMaxBytes);
  if (!text) return refuse("Conversation Segment turn projection is unavailable.");
  auto document = parse_page_json(*text);
  if (!document) return refuse("Conversation Segment turn projection is invalid.");

  transcripts::PiSegmentRequest segment_request{.journey_id = std::string(request.journey_id),
                                                .thread_id = std::string(request.thread_id),
                                                .generation = request.generation,
                                                .pi_session_id = std::string(request.session_id),
                                                .turns = segment_turns(*document)};
  auto manifest = transcripts::build_pi_segments(session->file, segment_request);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  auto path = conversation_segment_manifest_path(app_data_root, request.journey_id,
                                                 request.thread_id, request.generation);
  if (!path) return std::unexpected(std::move(path.error()));
  // Written and returned from the same JSON value, so the caller gets the content that was
  // published. A failed publish is refused and the manifest is not returned.
  const std::string bytes = support::write_json_pretty(*manifest);
  if (!durably_publish_json(*path, bytes, state.next_publish_sequence())) {
    return refuse("Could not durably publish Conversation Segments.");
  }
  return std::move(*manifest);
}

// Nothing is an ordinary answer that means no manifest is there; an entry that exists but cannot
// be used is a refusal.
support::Result<std::optional<json>, std::string> load_conversation_segments(
    const fs::path& app_data_root, std::string_view journey_id, std::string_view thread_id,
    std::uint64_t generation, std::string_view session_id) {
  auto path = conversation_segment_manifest_path(app_data_root, journey_id, thread_id, generation);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!platform::exists_following_links(*path)) return std::optional<json>();
  switch (platform::inspect_entry(*path)) {
    // The entry can vanish between the existence test above and this inspection, and that still
    // counts as no manifest.
    case platform::EntryKind::missing:
      return std::optional<json>();
    case platform::EntryKind::error:
      return refuse("Could not inspect Conversation Segments.");
    case platform::EntryKind::regular_file:
      break;
    default:
      return refuse("Conversation Segment manifest is invalid.");
  }
  auto text = platform::read_file_bounded(*path, kSegmentManifestMaxBytes);
  if (!text) {
    // These codes describe what the entry is, not a failed read, so they share the sentence used
    // for a wrong entry kind above. They can still arise after the inspection, since it does not
    // look at the size and the entry may change before the read.
    const std::string& code = text.error().code;
    if (code == "file_too_large" || code == "file_is_link" || code == "file_is_folder" ||
        code == "file_not_regular") {
      return refuse("Conversation Segment manifest is invalid.");
    }
    return refuse("Could not read Conversation Segments.");
  }
  auto manifest = support::parse_json_strict(*text);
  if (!manifest) return refuse("Conversation Segment manifest is malformed.");
  // The path is built from journey, thread and generation but not from the session. Comparing the
  // stored fields catches a manifest left at this path by another session of the same generation.
  if (!string_equals(member(*manifest, "journeyId"), journey_id) ||
      !string_equals(member(*manifest, "threadId"), thread_id) ||
      !unsigned_equals(member(*manifest, "generation"), generation) ||
      !string_equals(member(*manifest, "piSessionId"), session_id)) {
    return refuse("Conversation Segment manifest authority mismatch.");
  }
  return std::optional<json>(std::move(*manifest));
}

// Checks and writes the projections one after another, then counts messages and writes the receipt
// last. A refusal halfway leaves the files written so far in place under the previous receipt,
// whose hash check makes the loaders refuse a projection that changed since.
support::Result<std::uint64_t, std::string> publish_conversation_segment_projections(
    const fs::path& app_data_root, const RecordChannelCheck& check_channel,
    turn_journal::JourneyProjectionPersistenceState& state,
    const PiSessionInspectionRequest& request,
    const std::vector<SegmentProjectionPayload>& projections) {
  // The session serves only as a gate here: it is dropped at the end of the if statement and its
  // file is not read.
  if (auto session = check_pi_session_inspection_authority(app_data_root, check_channel, request);
      !session) {
    return std::unexpected(std::move(session.error()));
  }
  // Added up before anything is parsed or written, so an oversized bundle has no effect on disk.
  // Two payloads of 134,217,728 bytes reach the bound exactly and pass; one byte more is refused.
  std::uint64_t bundle_bytes = 0;
  for (const auto& projection : projections) {
    bundle_bytes = saturating_add(bundle_bytes, projection.payload.size());
  }
  if (projections.empty() || projections.size() > kSegmentBundleMaxProjections ||
      bundle_bytes > kSegmentBundleMaxBytes) {
    return refuse("Conversation Segment projection bundle exceeds its bound.");
  }

  auto paths = segment_paths(app_data_root, request);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The raw bytes are kept for the whole call because the receipt must hold the hash of exactly
  // these bytes, the same ones the segments below are parsed from.
  auto manifest_bytes = platform::read_file_bounded(paths->manifest, kSegmentManifestMaxBytes);
  if (!manifest_bytes) {
    if (manifest_bytes.error().code == "file_too_large") {
      return refuse("Conversation Segment manifest exceeds its bound.");
    }
    return refuse("Conversation Segment manifest is unavailable.");
  }
  auto manifest = support::parse_json_strict(*manifest_bytes);
  // A manifest that fails to parse leaves this null, so it shares the refusal for a missing list.
  // The pointer leads into manifest, which must stay alive and unchanged until the receipt is
  // built.
  const json* segments = manifest ? member(*manifest, "segments") : nullptr;
  if (segments == nullptr || !segments->is_array()) {
    return refuse("Conversation Segment manifest is malformed.");
  }
  if (!platform::ensure_folder_tree(paths->folder)) {
    return refuse("Could not create Conversation Segment projection directory.");
  }

  // A previous receipt that cannot be read is taken for none: it only carries counts and
  // hashes forward, and the receipt written below replaces it.
  std::optional<json> previous;
  // The previous receipt is not matched against the manifest, so its counts and hashes carry over
  // even after a refresh has changed the manifest's bytes.
  if (auto bytes = platform::read_file_bounded(paths->folder / kSegmentReceiptFileName,
                                               kSegmentReceiptMaxBytes)) {
    if (auto parsed = support::parse_json_strict(*bytes)) previous = std::move(*parsed);
  }
  json hashes = json::array();
  if (previous) {
    if (const json* listed = member(*previous, "projectionHashes"); listed && listed->is_array()) {
      // A copy, because the loop below moves entries out of hashes while previous is still needed
      // for its current segment id and its counts.
      hashes = *listed;
    }
  }
  // Points into previous, so previous must not be reassigned after this line.
  const std::string* previous_current =
      previous ? string_at(member(*previous, "currentSegmentId")) : nullptr;

  bool current_seen = false;
  std::uint64_t current_count = 0;
  std::optional<std::string> current_last_turn;
  // What each closed segment written now holds; the others come from the previous receipt.
  std::unordered_map<std::string, std::uint64_t> written_closed;

  // The id is checked for its form before it is looked up, and must then be declared in the
  // manifest. Nothing is written under a name that fails either test.
  for (const auto& projection : projections) {
    const json* declared = nullptr;
    if (is_segment_id(projection.segment_id)) {
      for (const json& segment : *segments) {
        if (string_equals(member(segment, "segmentId"), projection.segment_id)) {
          declared = &segment;
          break;
        }
      }
    }
    if (declared == nullptr) {
      return refuse("Conversation Segment projection is not declared by its manifest.");
    }
    const bool closed = projection.status == kClosed;
    // The page's status has to agree with the manifest and be one of the two known words. An
    // unknown status is refused even if the manifest declares the same one.
    if (!string_equals(member(*declared, "status"), projection.status) ||
        (!closed && projection.status != kCurrent) ||
        projection.payload.size() > kSegmentProjectionMaxBytes) {
      return refuse("Conversation Segment projection metadata is invalid.");
    }
    auto document = parse_page_json(projection.payload);
    if (!document) return refuse("Conversation Segment projection is malformed.");
    if (member(*document, "conversation") == nullptr) {
      return refuse("Conversation Segment projection has no Conversation.");
    }
    if (member(*document, "liveIdentity") == nullptr) {
      return refuse("Conversation Segment projection has no authority.");
    }
    const json* messages = at_path(*document, {"conversation", "messages"});
    if (messages == nullptr || !messages->is_array()) {
      return refuse("Conversation Segment projection messages are invalid.");
    }
    const std::uint64_t count = messages->size();
    if (!closed) {
      // A bundle must carry exactly one current projection: a second is refused here and a missing
      // one after the loop. The current count and last turn in the receipt would otherwise have no
      // single source.
      if (current_seen) {
        return refuse("Conversation Segment projection bundle has duplicate current state.");
      }
      current_seen = true;
      current_count = count;
      current_last_turn = last_turn_id(*document);
    }
    // The thread id is compared with both the conversation's id and the live identity's
    // harnessConversationId, so a payload whose two halves describe different threads is refused.
    if (!string_equals(at_path(*document, {"conversation", "journeyId"}), request.journey_id) ||
        !string_equals(at_path(*document, {"conversation", "id"}), request.thread_id) ||
        !string_equals(at_path(*document, {"liveIdentity", "journeyId"}), request.journey_id) ||
        !string_equals(at_path(*document, {"liveIdentity", "harnessConversationId"}),
                       request.thread_id) ||
        !unsigned_equals(at_path(*document, {"liveIdentity", "generation"}), request.generation) ||
        !string_equals(at_path(*document, {"liveIdentity", "piSessionId"}), request.session_id)) {
      return refuse("Conversation Segment projection authority mismatch.");
    }

    const fs::path target = paths->folder / (projection.segment_id + ".json");
    bool write = true;
    bool healing = false;
    // A current projection is always written, as is a closed one with no file yet. A closed one
    // with a file replaces it if the last receipt named that segment current, since it may have
    // grown before closing; otherwise only an empty stored file is replaced. Say the receipt names
    // segment-2 as current: segment-2 arriving closed with 5 messages is written, while segment-1
    // with 4 keeps its stored file unless that holds none.
    if (closed && platform::exists_following_links(target)) {
      // An empty closed projection never replaces an existing file, so stored messages are not
      // lost to it.
      if (count == 0) {
        write = false;
      } else if (previous_current == nullptr || *previous_current != projection.segment_id) {
        auto stored = platform::read_file_bounded(target, kSegmentProjectionMaxBytes);
        if (!stored) return refuse("Could not read a published Conversation Segment.");
        healing = is_published_projection_empty(*stored);
        write = healing;
      }
    }
    // Skipping leaves hashes and written_closed untouched, so any entry carried from the previous
    // receipt goes on describing the file that stays on disk.
    if (!write) continue;
    if (!durably_publish_json(target, projection.payload, state.next_publish_sequence())) {
      return refuse(healing ? "Could not durably heal an empty Conversation Segment."
                            : "Could not durably publish Conversation Segment projection.");
    }
    if (closed) written_closed[projection.segment_id] = count;
    // Rebuilds the list without the segment's earlier entries, then appends the new one. A stale
    // entry left in front would win in listed_hash and make the loaders refuse the new file.
    json kept = json::array();
    for (json& entry : hashes) {
      if (!string_equals(member(entry, "segmentId"), projection.segment_id)) {
        kept.push_back(std::move(entry));
      }
    }
    // Taken from the payload exactly as it is handed to the writer; the loaders hash the file's
    // bytes and compare them with this.
    kept.push_back({{"segmentId", projection.segment_id},
                    {"sha256", support::sha256_hex(projection.payload)}});
    hashes = std::move(kept);
  }
  if (!current_seen) return refuse("Conversation Segment projection bundle has no current state.");

  // Every closed segment of the manifest counts once, however many times it was written
  // (a healing write, one written again), and a segment no longer in the manifest (Pi's
  // branch moved) counts no more.
  const auto recorded = recorded_closed_counts(previous);
  std::uint64_t historical = 0;
  std::uint64_t history_bytes = 0;
  json closed_counts = json::array();
  for (const json& segment : *segments) {
    const std::string* id = string_at(member(segment, "segmentId"));
    if (id == nullptr || !is_segment_id(*id) ||
        !string_equals(member(segment, "status"), kClosed)) {
      continue;
    }
    // Sources are tried from the newest to the costliest: the count written in this call, the one
    // in the previous receipt, then the file itself. With segment-1 recorded at 10, segment-2 just
    // written with 5 and a current count of 3, historical becomes 15 and the total 18.
    std::optional<std::uint64_t> count;
    if (const auto found = written_closed.find(*id); found != written_closed.end()) {
      count = found->second;
    } else if (const auto kept = recorded.find(*id); kept != recorded.end()) {
      count = kept->second;
    } else {
      count = count_segment_messages(paths->folder / (*id + ".json"), history_bytes);
    }
    // A segment that cannot be counted adds nothing and is left out of closedMessageCounts, not
    // recorded as zero, so the next publish tries its file again.
    if (!count) continue;
    historical = saturating_add(historical, *count);
    closed_counts.push_back({{"messageCount", *count}, {"segmentId", *id}});
  }
  const std::uint64_t total = saturating_add(current_count, historical);

  // Taken from the manifest's last segment, not from the projection marked current;
  // load_current_conversation_segment_projection picks its segment the same way. The next publish
  // reads this id to decide which closed segment may be overwritten. It is null when there is no
  // last segment with a string id.
  json current_segment_id = nullptr;
  if (!segments->empty()) {
    if (const std::string* id = string_at(member(segments->back(), "segmentId"))) {
      current_segment_id = *id;
    }
  }
  const json receipt{
      {"closedMessageCounts", std::move(closed_counts)},
      {"currentLastTurnId", current_last_turn ? json(*current_last_turn) : json(nullptr)},
      {"currentSegmentId", current_segment_id},
      {"generation", request.generation},
      {"historicalMessageCount", historical},
      {"journeyId", request.journey_id},
      {"manifestSha256", support::sha256_hex(*manifest_bytes)},
      {"piSessionId", request.session_id},
      {"projectionHashes", hashes},
      {"schemaVersion", kSchemaVersion},
      {"threadId", request.thread_id},
      {"totalMessageCount", total}};
  // Written after all projections, so the hashes in a new receipt are not published ahead of the
  // files they describe.
  if (!durably_publish_json(paths->folder / kSegmentReceiptFileName,
                            support::write_json_pretty(receipt), state.next_publish_sequence())) {
    return refuse("Could not durably publish Conversation Segment receipt.");
  }
  return total;
}

support::Result<std::optional<std::string>, std::string>
load_current_conversation_segment_projection(const fs::path& app_data_root,
                                             const RecordChannelCheck& check_channel,
                                             const PiSessionInspectionRequest& request) {
  if (auto session = check_pi_session_inspection_authority(app_data_root, check_channel, request);
      !session) {
    return std::unexpected(std::move(session.error()));
  }
  auto paths = segment_paths(app_data_root, request);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const fs::path receipt_path = paths->folder / kSegmentReceiptFileName;
  // Either file missing means there is nothing published to show, which is an empty answer and not
  // an error. Once both are there, a failure to read or match them is refused.
  if (!is_file_following_links(receipt_path) || !is_file_following_links(paths->manifest)) {
    return std::optional<std::string>();
  }
  auto manifest_bytes = platform::read_file_bounded(paths->manifest, kSegmentManifestMaxBytes);
  if (!manifest_bytes) return refuse("Could not read Conversation Segment manifest.");
  auto receipt_bytes = platform::read_file_bounded(receipt_path, kSegmentReceiptMaxBytes);
  if (!receipt_bytes) return refuse("Could not read Conversation Segment receipt.");
  auto receipt = support::parse_json_strict(*receipt_bytes);
  if (!receipt) return refuse("Conversation Segment receipt is malformed.");
  if (!receipt_identity_holds(*receipt, request, *manifest_bytes)) {
    return refuse("Conversation Segment receipt authority mismatch.");
  }

  auto dedicated = dedicated_conversation_generation_path(app_data_root, request.journey_id,
                                                          request.thread_id, request.generation);
  if (!dedicated) return std::unexpected(std::move(dedicated.error()));
  // Without a dedicated conversation file there is nothing to compare with, and the freshness test
  // is skipped.
  if (is_file_following_links(*dedicated)) {
    auto text = platform::read_file_bounded(*dedicated, kDedicatedConversationMaxBytes);
    if (!text) return refuse("Could not inspect active Conversation projection.");
    auto document = parse_page_json(*text);
    if (!document) return refuse("Active Conversation projection is malformed.");
    const std::optional<std::string> latest = last_turn_id(*document);
    const std::string* published = string_at(member(*receipt, "currentLastTurnId"));
    // Fresh means both sides name the same last turn, or neither names one. If the receipt holds
    // "turn-7" and the conversation now ends in "turn-8", the answer is empty, so the caller does
    // not get a projection that lacks the newest turn.
    const bool fresh = published != nullptr ? latest && *latest == *published : !latest;
    if (!fresh) return std::optional<std::string>();
  }

  auto manifest = support::parse_json_strict(*manifest_bytes);
  if (!manifest) return refuse("Conversation Segment manifest is malformed.");
  const json* segments = member(*manifest, "segments");
  // The pointer leads into manifest and is used until the hash lookup below, so manifest has to
  // stay in scope.
  const std::string* segment_id = segments != nullptr && segments->is_array() && !segments->empty()
                                      ? string_at(member(segments->back(), "segmentId"))
                                      : nullptr;
  if (segment_id == nullptr || !is_segment_id(*segment_id)) {
    return refuse("Current Conversation Segment is unavailable.");
  }
  const fs::path file = paths->folder / (*segment_id + ".json");
  // Accepts only a regular file at the path itself. An absent projection is a refusal at this
  // point, because a matching receipt says that a publish was completed.
  switch (platform::inspect_entry(file)) {
    case platform::EntryKind::missing:
    case platform::EntryKind::error:
      return refuse("Current Conversation Segment projection is unavailable.");
    case platform::EntryKind::regular_file:
      break;
    default:
      return refuse("Current Conversation Segment projection is invalid.");
  }
  auto text = platform::read_file_bounded(file, kSegmentProjectionMaxBytes);
  if (!text) {
    if (text.error().code == "file_too_large" || text.error().code == "file_is_link" ||
        text.error().code == "file_is_folder") {
      return refuse("Current Conversation Segment projection is invalid.");
    }
    return refuse("Could not read current Conversation Segment projection.");
  }
  if (!support::is_valid_utf8(*text)) {
    return refuse("Could not read current Conversation Segment projection.");
  }
  const std::string* hash = listed_hash(*receipt, *segment_id);
  if (hash == nullptr) return refuse("Current Conversation Segment receipt is incomplete.");
  // The hash covers the whole text just read, and that same string is returned, so what the caller
  // receives is what was checked.
  if (support::sha256_hex(*text) != *hash) {
    return refuse("Current Conversation Segment projection failed verification.");
  }
  return std::optional<std::string>(std::move(*text));
}

// All or nothing: one segment that is missing, too large or fails its hash refuses the whole
// answer. Unlike the loader of the current segment, this one treats an absent receipt as a refusal
// and does not compare the last turn with the dedicated conversation.
support::Result<json, std::string> load_conversation_segment_projections(
    const fs::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request) {
  if (auto session = check_pi_session_inspection_authority(app_data_root, check_channel, request);
      !session) {
    return std::unexpected(std::move(session.error()));
  }
  auto paths = segment_paths(app_data_root, request);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto manifest_bytes = platform::read_file_bounded(paths->manifest, kSegmentManifestMaxBytes);
  if (!manifest_bytes) return refuse("Conversation Segment manifest is unavailable.");
  auto manifest = support::parse_json_strict(*manifest_bytes);
  if (!manifest) return refuse("Conversation Segment manifest is malformed.");
  auto receipt_bytes =
      platform::read_file_bounded(paths->folder / kSegmentReceiptFileName, kSegmentReceiptMaxBytes);
  if (!receipt_bytes) return refuse("Conversation Segment receipt is unavailable.");
  auto receipt = support::parse_json_strict(*receipt_bytes);
  if (!receipt) return refuse("Conversation Segment receipt is malformed.");
  if (!receipt_identity_holds(*receipt, request, *manifest_bytes)) {
    return refuse("Conversation Segment receipt authority mismatch.");
  }
  const json* hashes = member(*receipt, "projectionHashes");
  if (hashes == nullptr || !hashes->is_array()) {
    return refuse("Conversation Segment receipt is incomplete.");
  }
  const json* segments = member(*manifest, "segments");
  if (segments == nullptr || !segments->is_array()) {
    return refuse("Conversation Segment manifest is incomplete.");
  }

  json answer = json::array();
  std::uint64_t total = 0;
  // Follows the manifest, not the receipt, so hashes kept for segments that have left the manifest
  // are ignored. An empty list gives an empty array.
  for (const json& segment : *segments) {
    const std::string* id = string_at(member(segment, "segmentId"));
    if (id == nullptr || !is_segment_id(*id))
      return refuse("Conversation Segment id is unavailable.");
    const std::string* status = string_at(member(segment, "status"));
    if (status == nullptr) return refuse("Conversation Segment status is unavailable.");
    const fs::path file = paths->folder / (*id + ".json");
    std::error_code error;
    const auto kind = fs::symlink_status(file, error);
    if (error) return refuse("Conversation Segment projection is unavailable.");
    // The size is asked only of a regular file; anything else gets 0 and is refused by the kind
    // test below. If file_size fails, it sets error, which is tested before the size is used.
    const std::uint64_t size = fs::is_regular_file(kind) ? fs::file_size(file, error) : 0;
    if (error) return refuse("Conversation Segment projection is unavailable.");
    total = saturating_add(total, size);
    // The running total includes this file before it is read, so the call stops before loading the
    // file that would pass the bound.
    if (!fs::is_regular_file(kind) || total > kSegmentBundleMaxBytes) {
      return refuse("Conversation Segment history exceeds its recovery bound.");
    }
    // One file may use the whole bundle bound here, wider than the bound per projection that the
    // current segment's loader applies.
    auto text = platform::read_file_bounded(file, kSegmentBundleMaxBytes);
    // The text becomes a string inside a JSON value, and nlohmann's dump throws by default on
    // invalid UTF-8, so such text is refused before it gets there.
    if (!text || !support::is_valid_utf8(*text)) {
      return refuse("Could not read Conversation Segment projection.");
    }
    const std::string* hash = listed_hash(*receipt, *id);
    if (hash == nullptr) return refuse("Conversation Segment projection receipt is missing.");
    if (support::sha256_hex(*text) != *hash) {
      return refuse("Conversation Segment projection failed verification.");
    }
    // The payload stays a string of JSON text and is not parsed into the answer, which preserves
    // the verified bytes. The text is moved, so it must not be used after this line.
    answer.push_back({{"segmentId", *id}, {"status", *status}, {"payload", std::move(*text)}});
  }
  return answer;
}

}  // namespace tesselin::conversations

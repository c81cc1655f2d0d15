#include "transcripts/pi_session_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/child_environment.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "transcripts/companion_persona.h"
#include "transcripts/session_line_batches.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_line_rule.h"
#include "transcripts/session_migration.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

// The texts of an entry packed into one allocation of exactly their size, so that a
// million entries held until the branch is known cost little more than their texts.
enum Field : std::size_t {
  kId,
  kType,
  kText,
  kTimestamp,
  kParentId,
  kRole,
  kStopReason,
  kErrorMessage,
  kToolCallId,
  kToolName,
  kProvider,
  kModel,
  kFirstKeptEntryId,
  kSummary,
  kPersona,
  kNativeContent,
  kFieldCount
};

using PackedFields = std::array<std::optional<std::string_view>, kFieldCount>;

class PackedEntry {
 public:
  explicit PackedEntry(const PackedFields& fields) {
    std::size_t total = 0;
    for (const auto& field : fields) total += field ? field->size() : 0;
    data_ = std::make_unique_for_overwrite<char[]>(total);
    std::uint32_t end = 0;
    for (std::size_t field = 0; field < kFieldCount; ++field) {
      if (fields[field]) {
        present_ |= 1u << field;
        if (!fields[field]->empty()) {
          std::memcpy(data_.get() + end, fields[field]->data(), fields[field]->size());
        }
        end += static_cast<std::uint32_t>(fields[field]->size());
      }
      ends_[field] = end;
    }
  }

  std::optional<std::string_view> get(Field field) const {
    if ((present_ & (1u << field)) == 0) return std::nullopt;
    const std::uint32_t begin = field == 0 ? 0 : ends_[field - 1];
    return std::string_view(data_.get() + begin, ends_[field] - begin);
  }
  // Frees the texts once they are copied out or known to be off the branch.
  void release() {
    data_.reset();
    present_ = 0;
  }

  std::optional<bool> is_error;
  bool persona_none = false;

 private:
  std::unique_ptr<char[]> data_;
  std::array<std::uint32_t, kFieldCount> ends_{};
  std::uint32_t present_ = 0;
};

PackedEntry pack(const SessionLineFields& line, PiSessionEntryForm form) {
  PackedFields fields;
  fields[kId] = line.id;
  fields[kType] = line.type.value_or("unknown");
  const bool message = line.message_is_object;
  const bool keeps_text = form == PiSessionEntryForm::full ||
                          (line.role && (*line.role == "user" || *line.role == "assistant"));
  fields[kText] = message && keeps_text ? std::string_view(line.message_text) : std::string_view();
  fields[kTimestamp] = line.timestamp.value_or("");
  fields[kParentId] = line.parent_id;
  if (message) {
    fields[kRole] = line.role;
    fields[kStopReason] = line.stop_reason;
    fields[kErrorMessage] = line.error_message;
    fields[kToolCallId] = line.tool_call_id;
    fields[kToolName] = line.tool_name;
    fields[kProvider] = line.provider;
    fields[kModel] = line.model;
    if (form == PiSessionEntryForm::full && !line.native_content_json.empty()) {
      fields[kNativeContent] = line.native_content_json;
    }
  }
  fields[kFirstKeptEntryId] = line.first_kept_entry_id;
  fields[kSummary] = line.summary;
  const CompanionPersona persona = companion_persona_of(line);
  fields[kPersona] = persona.name;
  PackedEntry entry(fields);
  entry.persona_none = persona.none;
  entry.is_error = message ? line.is_error : std::nullopt;
  return entry;
}

void assign(std::optional<std::string>& slot, std::optional<std::string_view> value) {
  if (value) slot.emplace(*value);
}

void unpack(const PackedEntry& packed, PiSessionEntry& entry) {
  entry.id.assign(packed.get(kId).value_or(""));
  entry.type.assign(packed.get(kType).value_or(""));
  entry.text.assign(packed.get(kText).value_or(""));
  entry.timestamp.assign(packed.get(kTimestamp).value_or(""));
  assign(entry.parent_id, packed.get(kParentId));
  assign(entry.role, packed.get(kRole));
  assign(entry.stop_reason, packed.get(kStopReason));
  assign(entry.error_message, packed.get(kErrorMessage));
  assign(entry.tool_call_id, packed.get(kToolCallId));
  assign(entry.tool_name, packed.get(kToolName));
  entry.is_error = packed.is_error;
  assign(entry.provider, packed.get(kProvider));
  assign(entry.model, packed.get(kModel));
  assign(entry.first_kept_entry_id, packed.get(kFirstKeptEntryId));
  assign(entry.summary, packed.get(kSummary));
  assign(entry.ostrel_persona, packed.get(kPersona));
  entry.ostrel_persona_none = packed.persona_none;
  entry.native_content_json.assign(packed.get(kNativeContent).value_or(""));
}

// Entry ids to their position, for a file of up to a million entries: (hash, position)
// pairs gathered in file order and sorted once every entry is read, so that an id given
// twice sits next to itself and a parent is found by binary search. Filling it touches
// memory in order; a hash table's random probes into many MB were the largest cost of
// reading a long session after the parse itself.
class EntryIdIndex {
 public:
  explicit EntryIdIndex(const std::deque<PackedEntry>& entries) : entries_(entries) {}

  void add(std::string_view id, std::uint32_t position) {
    keys_.push_back(Key{std::hash<std::string_view>{}(id), position});
  }

  // Sorts the ids; false when one is there twice.
  bool sort_unique() {
    std::sort(keys_.begin(), keys_.end(), [this](const Key& a, const Key& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      return id_at(a.position) < id_at(b.position);
    });
    return std::adjacent_find(keys_.begin(), keys_.end(), [this](const Key& a, const Key& b) {
             return a.hash == b.hash && id_at(a.position) == id_at(b.position);
           }) == keys_.end();
  }

  // After sort_unique.
  std::optional<std::uint32_t> find(std::string_view id) const {
    const Key wanted{std::hash<std::string_view>{}(id), 0};
    const auto at =
        std::lower_bound(keys_.begin(), keys_.end(), wanted, [&](const Key& a, const Key& b) {
          if (a.hash != b.hash) return a.hash < b.hash;
          return id_at(a.position) < id;
        });
    if (at == keys_.end() || at->hash != wanted.hash || id_at(at->position) != id) {
      return std::nullopt;
    }
    return at->position;
  }

  void clear() { keys_ = {}; }

 private:
  struct Key {
    std::uint64_t hash = 0;
    std::uint32_t position = 0;
  };

  std::string_view id_at(std::uint32_t position) const { return *entries_[position].get(kId); }

  const std::deque<PackedEntry>& entries_;
  std::vector<Key> keys_;
};

// Reads every line, keeps the entries, and answers the active branch.
support::Result<std::vector<PiSessionEntry>, std::string> read_branch(SessionSource& raw,
                                                                      std::uint64_t max_bytes,
                                                                      PiSessionEntryForm form,
                                                                      SkippedLines* skipped) {
  auto readable = readable_session(raw);
  if (!readable) return std::unexpected(std::move(readable).error());
  SessionSource& source = (*readable)->source();
  SkippedLines passed;
  SessionLineWants wants;
  wants.message_text =
      form == PiSessionEntryForm::light ? MessageTextOf::turns : MessageTextOf::all;
  wants.content = form == PiSessionEntryForm::full ? ContentForm::compact : ContentForm::none;
  // Deque: a million records grow without being copied to a larger block at each doubling.
  std::deque<PackedEntry> entries;
  EntryIdIndex by_id(entries);
  // Why the reading stopped early, if it did; a duplicate id before that point still
  // decides, as it comes first in the file.
  std::optional<std::string_view> stopped;
  {
    // The lines are parsed on workers; each entry is packed here, on this thread, so the
    // records held until the branch is known are this thread's memory.
    ParsedSessionLines parsed(source, 0, max_bytes, kPiSessionMaxLineBytes, wants);
    while (!stopped) {
      auto next = parsed.next();
      if (!next) {
        switch (next.error()) {
          case SessionLinesError::too_large:
            stopped = kPiSessionByteBound;
            break;
          case SessionLinesError::line_too_long:
            stopped = kPiSessionInvalid;
            break;
          case SessionLinesError::unreadable:
            stopped = kPiSessionUnreadable;
            break;
        }
        continue;
      }
      if (!*next) break;
      const ParsedSessionLine& line = **next;
      if (!line.parsed) {
        if (!passed.take(session_line_kind(false, line.terminated, line.text))) break;
        continue;
      }
      const SessionLineFields& fields = *line.fields;
      if (!fields.is_object || fields.type == "session" || !fields.id) continue;
      if (entries.size() >= kPiSessionMaxEntries) {
        stopped = kPiSessionEntryBound;
        continue;
      }
      entries.push_back(pack(fields, form));
      by_id.add(*entries.back().get(kId), static_cast<std::uint32_t>(entries.size() - 1));
    }
  }
  if (!by_id.sort_unique()) return refuse(kPiSessionDuplicateId);
  if (stopped) return refuse(*stopped);
  if (skipped != nullptr) *skipped = passed;
  if (entries.empty()) return std::vector<PiSessionEntry>();

  // From the leaf (the last entry in file order) to the root.
  std::vector<std::uint32_t> walk;
  std::vector<bool> visited(entries.size(), false);
  std::uint32_t at = static_cast<std::uint32_t>(entries.size() - 1);
  for (;;) {
    if (visited[at]) return refuse(kPiAncestryCycle);
    visited[at] = true;
    walk.push_back(at);
    const auto parent = entries[at].get(kParentId);
    if (!parent) break;
    // Pi appends each entry as the child of the one before it; ids are unique by now.
    if (at > 0 && entries[at - 1].get(kId) == *parent) {
      --at;
      continue;
    }
    const auto found = by_id.find(*parent);
    if (!found) return refuse(kPiAncestryMissingParent);
    at = *found;
  }
  by_id.clear();
  // What is not on the branch goes before the branch is copied out, and each entry's texts
  // as soon as they are, so the records and their packed texts are never all held twice.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!visited[i]) entries[i].release();
  }
  std::vector<PiSessionEntry> branch;
  branch.reserve(walk.size());
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    // Pi opens every session with a "system" message that has no visible text: it is part
    // of the ancestry, never an entry of the transcript.
    if (entries[*it].get(kRole) != "system") unpack(entries[*it], branch.emplace_back());
    entries[*it].release();
  }
  return branch;
}

// The system's words for a failed open, without the path in front of them.
std::string open_failure_text(const support::Error& error, const fs::path& path) {
  const std::string prefix = path.string() + ": ";
  if (error.context.starts_with(prefix)) return error.context.substr(prefix.size());
  if (error.code == "file_missing") {
    return std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  if (error.code == "file_is_folder") {
    return std::make_error_code(std::errc::is_a_directory).message();
  }
  if (error.code == "file_not_regular") return "not a regular file";
  return error.context.empty() ? error.code : error.context;
}

// Reads the first line (up to and including its LF) from the file's start, no further
// than the header bound, and checks it; leaves the handle just after it.
support::Result<void, std::string> check_header_on(platform::ReadOnlyFile& file,
                                                   std::string_view pi_session_id) {
  std::string line;
  std::array<char, 8192> chunk{};
  std::uint64_t consumed = 0;
  bool found_lf = false;
  while (!found_lf) {
    auto got = file.read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error().context);
    if (*got == 0) break;
    const std::string_view piece(chunk.data(), *got);
    const std::size_t lf = piece.find('\n');
    const std::string_view taken = lf == std::string_view::npos ? piece : piece.substr(0, lf + 1);
    if (line.size() + taken.size() > kPiSessionHeaderMaxBytes) return refuse(kHeaderInvalid);
    line.append(taken);
    found_lf = lf != std::string_view::npos;
  }
  consumed = line.size();
  if (!support::is_valid_utf8(line)) return refuse(kHeaderNotUtf8);
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto header = support::parse_json_strict(line, options);
  if (!header) return refuse(kHeaderInvalid);
  if (!header->is_object()) return refuse(kHeaderMismatch);
  const auto type = header->find("type");
  const auto id = header->find("id");
  if (type == header->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "session" || id == header->end() || !id->is_string() ||
      id->get_ref<const std::string&>() != pi_session_id) {
    return refuse(kHeaderMismatch);
  }
  if (auto moved = file.seek_to(consumed); !moved) return std::unexpected(moved.error().context);
  return {};
}

// True when `path` starts with `root`, component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

CompanionPersona companion_persona_of(const SessionLineFields& line) {
  if (line.type != "custom_message" || line.custom_type != "ostrel-context") return {};
  return companion_persona(line.line_content_text);
}

support::Result<std::vector<PiSessionEntry>, std::string> parse_dedicated_pi_session_jsonl(
    std::string_view text, PiSessionEntryForm form, SkippedLines* skipped) {
  TextSessionSource source(text);
  return read_branch(source, UINT64_MAX, form, skipped);
}

support::Result<std::vector<PiSessionEntry>, std::string> read_dedicated_pi_session(
    platform::ReadOnlyFile& file, PiSessionEntryForm form, std::uint64_t max_bytes,
    SkippedLines* skipped) {
  FileSessionSource source(file);
  return read_branch(source, max_bytes, form, skipped);
}

support::Result<OpenedPiSession, std::string> open_pi_session_file_in_roots(
    const fs::path& session_file, std::string_view pi_session_id,
    const fs::path& agent_sessions_root, const fs::path& home_data_dir) {
  if (!session_file.is_absolute() || session_file.extension() != ".jsonl") {
    return refuse(kSessionNotExactJsonl);
  }
  auto canonical = platform::canonical_path(session_file);
  if (!canonical) return refuse(kSessionUnavailable);
  bool inside = false;
  for (const fs::path& root : {agent_sessions_root, home_data_dir / "pi-sessions"}) {
    auto canonical_root = platform::canonical_path(root);
    if (canonical_root && lies_under(*canonical, *canonical_root)) inside = true;
  }
  if (!inside) return refuse(kSessionOutsideRoots);
  // What was placed is what gets read: the handle must be the canonical file as it was
  // when it was placed, not whatever a link swapped in since.
  auto placed = platform::identity_of(*canonical);
  if (!placed) return refuse(kSessionUnavailable);
  auto file = platform::ReadOnlyFile::open(*canonical);
  if (!file) return std::unexpected(open_failure_text(file.error(), *canonical));
  auto opened = file->identity();
  if (!opened) return std::unexpected(opened.error().context);
  if (!opened->same_file(*placed)) return refuse(kSessionUnavailable);
  if (opened->size > kPiSessionMaxBytes) return refuse(kPiSessionByteBound);
  if (auto header = check_header_on(*file, pi_session_id); !header) {
    return std::unexpected(std::move(header).error());
  }
  return OpenedPiSession{*std::move(canonical), *std::move(file)};
}

support::Result<void, std::string> check_pi_session_file_in_roots(
    const fs::path& session_file, std::string_view pi_session_id,
    const fs::path& agent_sessions_root, const fs::path& home_data_dir) {
  auto opened = open_pi_session_file_in_roots(session_file, pi_session_id, agent_sessions_root,
                                              home_data_dir);
  if (!opened) return std::unexpected(std::move(opened).error());
  return {};
}

std::optional<fs::path> user_pi_sessions_root() {
  auto home = shell::user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".pi" / "agent" / "sessions";
}

support::Result<OpenedPiSession, std::string> open_reconciliation_pi_session(
    const fs::path& app_data_root, const fs::path& session_file, std::string_view pi_session_id) {
  auto sessions_root = user_pi_sessions_root();
  if (!sessions_root) return refuse(kHomeFolderUnavailable);
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected(std::string(kAppDataUnresolvedPrefix) + home_data.error());
  }
  return open_pi_session_file_in_roots(session_file, pi_session_id, *sessions_root, *home_data);
}

support::Result<void, std::string> check_reconciliation_pi_session(const fs::path& app_data_root,
                                                                   const fs::path& session_file,
                                                                   std::string_view pi_session_id) {
  auto opened = open_reconciliation_pi_session(app_data_root, session_file, pi_session_id);
  if (!opened) return std::unexpected(std::move(opened).error());
  return {};
}

support::Result<void, std::string> check_pi_session_header(const fs::path& path,
                                                           std::string_view pi_session_id) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(open_failure_text(file.error(), path));
  return check_header_on(*file, pi_session_id);
}

}  // namespace tesselin::transcripts

#include "transcripts/pi_transcript.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/files.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "transcripts/pi_segmenter.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_branch_scan.h"
#include "transcripts/session_lines.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool finishes_turn(const PiSessionEntry& entry) {
  return entry.stop_reason == "stop" || entry.stop_reason == "length";
}

json optional_json(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// The window starts at the entry the last compaction on the branch kept first.
std::size_t find_current_window_start(const std::vector<PiSessionEntry>& branch,
                                      PiTranscriptScope scope) {
  if (scope == PiTranscriptScope::complete) return 0;
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    if (it->type != "compaction" || !it->first_kept_entry_id) continue;
    for (std::size_t at = 0; at < branch.size(); ++at) {
      if (branch[at].id == *it->first_kept_entry_id) return at;
    }
    return 0;
  }
  return 0;
}

json chapter_closure(const PiSessionEntry& compaction, const std::vector<PiSessionEntry>& branch,
                     const std::unordered_map<std::string_view, std::size_t>& position) {
  std::string first_kept = *compaction.first_kept_entry_id;
  if (const auto found = position.find(first_kept); found != position.end()) {
    for (std::size_t at = found->second; at < branch.size(); ++at) {
      if (branch[at].role) {
        first_kept = branch[at].id;
        break;
      }
    }
  }
  return json{
      {"firstKeptEntryId", std::move(first_kept)},
      {"summaryHead", compaction.summary ? json(pi_summary_head(*compaction.summary)) : json()},
      {"closedAt", compaction.timestamp.empty() ? json() : json(compaction.timestamp)},
  };
}

json native_content(const std::string& content_json) {
  if (content_json.empty()) return nullptr;
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto value = support::parse_json_strict(content_json, options);
  return value ? std::move(*value) : json();
}

// The thinking and tool call blocks of a message's content, with only what the view
// reads of them; nothing else is kept.
json view_content(json content) {
  if (!content.is_array()) return nullptr;
  json kept = json::array();
  for (json& block : content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    json slim = json::object();
    const auto take = [&](const char* key) {
      if (const auto found = block.find(key); found != block.end()) slim[key] = std::move(*found);
    };
    if (*type == "thinking") {
      take("type");
      take("thinking");
    } else if (*type == "toolCall") {
      take("type");
      take("id");
      take("name");
      take("arguments");
    } else {
      continue;
    }
    kept.push_back(std::move(slim));
  }
  return kept;
}

json transcript_entry(const PiSessionEntry& entry,
                      const std::unordered_map<std::string, std::string>& persona_by_parent,
                      const std::unordered_set<std::string>& no_persona_parents,
                      PiTranscriptDetail detail) {
  const bool view = detail == PiTranscriptDetail::view;
  const bool user = entry.role == "user";
  json visible;
  json envelope;
  json persona;
  if (user) {
    PromptEnvelope parsed = parse_prompt_envelope(entry.text);
    visible = std::move(parsed.request);
    envelope = std::string(parsed.source);
    if (const auto found = persona_by_parent.find(entry.id); found != persona_by_parent.end()) {
      persona = found->second;
    }
  } else if (view && entry.role == "toolResult") {
    visible = "";
  } else {
    visible = std::string(support::trim_white_space(entry.text));
  }
  json content;
  if (!view) {
    content = native_content(entry.native_content_json);
  } else if (entry.role != "toolResult") {
    content = view_content(native_content(entry.native_content_json));
  }
  return json{
      {"entryId", entry.id},
      {"parentEntryId", optional_json(entry.parent_id)},
      {"role", *entry.role},
      {"visibleText", std::move(visible)},
      {"promptEnvelope", std::move(envelope)},
      {"stopReason", optional_json(entry.stop_reason)},
      {"errorMessage", optional_json(entry.error_message)},
      {"timestamp", entry.timestamp},
      {"nativeContent", std::move(content)},
      {"toolCallId", optional_json(entry.tool_call_id)},
      {"toolName", optional_json(entry.tool_name)},
      {"isError", entry.is_error ? json(*entry.is_error) : json()},
      {"provider", optional_json(entry.provider)},
      {"model", optional_json(entry.model)},
      {"ostrelPersona", std::move(persona)},
      {"ostrelPersonaNone", user && no_persona_parents.contains(entry.id)},
  };
}

// Reads exactly `bytes` from `offset` (fewer when the file has shrunk since).
support::Result<std::string, std::string> read_window(platform::ReadOnlyFile& file,
                                                      std::uint64_t offset, std::uint64_t bytes) {
  if (!file.seek_to(offset)) return refuse(kTranscriptUnavailable);
  std::string text(bytes, '\0');
  std::size_t held = 0;
  while (held < text.size()) {
    auto got = file.read(text.data() + held, text.size() - held);
    if (!got) return refuse(kTranscriptUnavailable);
    if (*got == 0) break;
    held += *got;
  }
  text.resize(held);
  return text;
}

// Puts the full records of the window in place of the light ones the scan kept; every
// window entry must come back with the parent the scan saw.
support::Result<void, std::string> reload_window(platform::ReadOnlyFile& file,
                                                 std::vector<PiSessionEntry>& branch,
                                                 std::size_t window_start,
                                                 std::uint64_t window_offset,
                                                 std::uint64_t scanned_bytes) {
  const std::uint64_t window_bytes = scanned_bytes - window_offset;
  if (window_bytes > kTranscriptMaxWindowBytes) return refuse(kTranscriptWindowBound);
  std::unordered_map<std::string, std::size_t> wanted;
  for (std::size_t at = window_start; at < branch.size(); ++at) wanted.emplace(branch[at].id, at);
  auto text = read_window(file, window_offset, window_bytes);
  if (!text) return std::unexpected(std::move(text).error());
  SessionLines lines(*text, kPiSessionMaxLineBytes);
  SessionLineParser parser;
  SessionLineWants wants;
  wants.native_content = true;
  SessionLineFields fields;
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(session_lines_message(next.error()));
    if (!*next) break;
    const SessionLine& line = **next;
    if (!parser.parse(line.text, line.readable_after, wants, fields)) {
      if (!line.terminated) break;
      return refuse(kPiSessionInvalid);
    }
    if (!fields.is_object || fields.type == "session" || !fields.id) continue;
    const auto found = wanted.find(std::string(*fields.id));
    if (found == wanted.end()) continue;
    PiSessionEntry full = session_entry_from_fields(fields, PiSessionEntryForm::full);
    PiSessionEntry& light = branch[found->second];
    if (full.parent_id != light.parent_id) return refuse(kTranscriptChanged);
    light = std::move(full);
    wanted.erase(found);
  }
  if (!wanted.empty()) return refuse(kTranscriptChanged);
  return {};
}

// What the turn rule reads of an entry.
struct TurnSource {
  std::string_view id;
  std::string_view timestamp;
  std::string_view text;
  bool user = false;
  bool assistant = false;
  bool finishes = false;
};

template <class SourceAt>
std::vector<PiTranscriptTurn> collect_turns(std::size_t count, const SourceAt& source_at) {
  std::vector<PiTranscriptTurn> turns;
  std::optional<TurnSource> open_user;
  std::vector<std::string_view> texts;
  for (std::size_t at = 0; at < count; ++at) {
    const TurnSource entry = source_at(at);
    if (entry.user) {
      open_user = entry;
      texts.clear();
      continue;
    }
    if (!entry.assistant || !open_user) continue;
    const std::string_view text = support::trim_white_space(entry.text);
    if (!text.empty()) texts.push_back(text);
    if (!entry.finishes) continue;
    std::string assistant_text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) assistant_text += "\n\n";
      assistant_text += texts[i];
    }
    if (!support::trim_white_space(open_user->text).empty() && !assistant_text.empty()) {
      PromptEnvelope envelope = parse_prompt_envelope(open_user->text);
      turns.push_back(PiTranscriptTurn{
          .user_entry_id = std::string(open_user->id),
          .assistant_entry_id = std::string(entry.id),
          .user_text = std::move(envelope.request),
          .user_prompt_envelope = std::string(envelope.source),
          .assistant_text = std::move(assistant_text),
          .entry_count = at + 1,
          .started_at = std::string(open_user->timestamp),
          .committed_at = std::string(entry.timestamp),
      });
    }
    open_user.reset();
    texts.clear();
  }
  return turns;
}

json turns_json(std::vector<PiTranscriptTurn>&& turns) {
  json answer = json::array();
  for (PiTranscriptTurn& turn : turns) {
    answer.push_back(json{
        {"userEntryId", std::move(turn.user_entry_id)},
        {"assistantEntryId", std::move(turn.assistant_entry_id)},
        {"userText", std::move(turn.user_text)},
        {"userPromptEnvelope", std::move(turn.user_prompt_envelope)},
        {"assistantText", std::move(turn.assistant_text)},
        {"entryCount", turn.entry_count},
        {"startedAt", std::move(turn.started_at)},
        {"committedAt", std::move(turn.committed_at)},
    });
  }
  return answer;
}

}  // namespace

std::vector<PiTranscriptTurn> collect_completed_pi_turns(
    const std::vector<PiSessionEntry>& branch) {
  return collect_turns(branch.size(), [&](std::size_t at) {
    const PiSessionEntry& entry = branch[at];
    return TurnSource{entry.id,
                      entry.timestamp,
                      entry.text,
                      entry.role == "user",
                      entry.role == "assistant",
                      finishes_turn(entry)};
  });
}

json pi_transcript_turns_json(const std::vector<PiTranscriptTurn>& turns) {
  return turns_json(std::vector<PiTranscriptTurn>(turns));
}

support::Result<json, std::string> load_dedicated_pi_transcript(platform::ReadOnlyFile& file) {
  if (!file.seek_to(0)) return refuse(kPiSessionUnreadable);
  // Only the user and assistant messages are held, with what a turn takes of them.
  struct Spoken {
    std::string id;
    std::string timestamp;
    std::string text;
    bool user = false;
    bool finishes = false;
  };
  std::vector<Spoken> spoken;
  std::vector<std::uint32_t> spoken_at;  // by entry number; UINT32_MAX for the rest
  SessionLines lines(file, kPiSessionMaxBytes, kPiSessionMaxLineBytes);
  // Only the turns' texts are read.
  SessionLineWants wants;
  wants.message_text_of_turns_only = true;
  auto scan = scan_session_branch(
      lines, wants, [&](const SessionLineFields& fields, const SessionLinePlace&, std::uint32_t) {
        const bool user = fields.message_is_object && fields.role == "user";
        const bool assistant = fields.message_is_object && fields.role == "assistant";
        if (!user && !assistant) {
          spoken_at.push_back(UINT32_MAX);
          return;
        }
        spoken_at.push_back(static_cast<std::uint32_t>(spoken.size()));
        spoken.push_back(Spoken{std::string(*fields.id), std::string(fields.timestamp.value_or("")),
                                fields.message_text, user,
                                fields.stop_reason == "stop" || fields.stop_reason == "length"});
      });
  if (!scan) return std::unexpected(std::move(scan).error());
  std::vector<PiTranscriptTurn> turns = collect_turns(scan->branch.size(), [&](std::size_t at) {
    const std::uint32_t slot = spoken_at[scan->branch[at]];
    if (slot == UINT32_MAX) return TurnSource{};
    const Spoken& entry = spoken[slot];
    return TurnSource{entry.id,   entry.timestamp, entry.text,
                      entry.user, !entry.user,     entry.finishes};
  });
  spoken = {};
  return turns_json(std::move(turns));
}

support::Result<PiTranscriptScope, std::string> pi_transcript_scope(
    const std::optional<std::string>& scope) {
  if (!scope || *scope == "complete") return PiTranscriptScope::complete;
  if (*scope == "current_segment") return PiTranscriptScope::current_segment;
  return refuse(kTranscriptScopeUnsupported);
}

support::Result<PiTranscriptDetail, std::string> pi_transcript_detail(
    const std::optional<std::string>& detail) {
  if (!detail || *detail == "full") return PiTranscriptDetail::full;
  if (*detail == "view") return PiTranscriptDetail::view;
  return refuse(kTranscriptDetailUnsupported);
}

support::Result<json, std::string> inspect_dedicated_pi_transcript(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail) {
  // The gate followed a link to place the file; this reading takes only the file itself.
  if (platform::inspect_entry(session_file) != platform::EntryKind::regular_file) {
    return refuse(kTranscriptUnavailable);
  }
  if (!file.seek_to(0)) return refuse(kTranscriptUnavailable);
  SessionLines lines(file, kPiSessionMaxBytes, kPiSessionMaxLineBytes);
  std::deque<PiSessionEntry> entries;
  std::vector<std::uint64_t> offsets;
  // The light form keeps only the turns' texts.
  SessionLineWants wants;
  wants.message_text_of_turns_only = true;
  auto scan = scan_session_branch(
      lines, wants,
      [&](const SessionLineFields& fields, const SessionLinePlace& place, std::uint32_t) {
        entries.push_back(session_entry_from_fields(fields, PiSessionEntryForm::light));
        offsets.push_back(place.offset);
      });
  if (!scan) {
    const std::string& message = scan.error();
    if (message == kPiSessionUnreadable) return refuse(kTranscriptUnavailable);
    return std::unexpected(std::move(scan).error());
  }
  // Pi writes a parent before its children, so the branch's numbers rise: each entry is
  // moved out and those before it are let go as the branch grows, so the two lists are
  // not held whole at once.
  const std::vector<std::uint32_t>& numbers = scan->branch;
  const bool rising = std::is_sorted(numbers.begin(), numbers.end());
  std::vector<PiSessionEntry> branch;
  branch.reserve(numbers.size());
  std::vector<std::uint64_t> branch_offsets;
  branch_offsets.reserve(numbers.size());
  std::size_t front = 0;  // the number of the entry at the front of `entries`
  for (const std::uint32_t number : numbers) {
    branch_offsets.push_back(offsets[number]);
    if (!rising) {
      branch.push_back(std::move(entries[number]));
      continue;
    }
    for (; front < number; ++front) entries.pop_front();
    branch.push_back(std::move(entries.front()));
    entries.pop_front();
    ++front;
  }
  entries = {};
  offsets = {};

  const std::size_t window = find_current_window_start(branch, scope);
  if (!branch.empty()) {
    // The window's first line in the file: its first entry's, unless a parent was
    // written after its child.
    const std::uint64_t from = *std::min_element(
        branch_offsets.begin() + static_cast<std::ptrdiff_t>(window), branch_offsets.end());
    auto reloaded = reload_window(file, branch, window, from, scan->scanned_bytes);
    if (!reloaded) return std::unexpected(std::move(reloaded).error());
  }

  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t at = 0; at < branch.size(); ++at) position.emplace(branch[at].id, at);
  std::size_t compactions = 0;
  json closures = json::array();
  std::size_t unknown_envelopes = 0;
  std::optional<std::string> incomplete;
  for (const PiSessionEntry& entry : branch) {
    if (entry.type == "compaction") {
      ++compactions;
      if (entry.first_kept_entry_id) closures.push_back(chapter_closure(entry, branch, position));
    }
    if (entry.role == "user") {
      if (parse_prompt_envelope(entry.text).source == "unknown") ++unknown_envelopes;
      incomplete = entry.id;
    } else if (entry.role == "assistant" && finishes_turn(entry)) {
      incomplete.reset();
    }
  }

  std::unordered_map<std::string, std::string> persona_by_parent;
  std::unordered_set<std::string> no_persona_parents;
  for (std::size_t at = window; at < branch.size(); ++at) {
    const PiSessionEntry& entry = branch[at];
    if (!entry.parent_id) continue;
    if (entry.ostrel_persona) persona_by_parent[*entry.parent_id] = *entry.ostrel_persona;
    if (entry.ostrel_persona_none) no_persona_parents.insert(*entry.parent_id);
  }
  json shown = json::array();
  bool incomplete_in_window = false;
  for (std::size_t at = window; at < branch.size(); ++at) {
    const PiSessionEntry& entry = branch[at];
    if (incomplete && entry.id == *incomplete) incomplete_in_window = true;
    if (!entry.role) continue;
    shown.push_back(transcript_entry(entry, persona_by_parent, no_persona_parents, detail));
  }

  std::size_t omitted_entries = 0;
  std::size_t omitted_chapters = 0;
  for (std::size_t at = 0; at < window; ++at) {
    if (branch[at].role) ++omitted_entries;
    if (branch[at].type == "compaction" && branch[at].first_kept_entry_id) ++omitted_chapters;
  }
  json summary{
      {"schemaVersion", "0.1.0"},
      {"leafEntryId", branch.empty() ? json() : json(branch.back().id)},
      {"activeEntryCount", branch.size()},
      {"compactionCount", compactions},
      {"leafIsCompaction", !branch.empty() && branch.back().type == "compaction"},
      {"chapterClosures", std::move(closures)},
      {"unknownPromptEnvelopeCount", unknown_envelopes},
      {"incompleteUserEntryId", incomplete_in_window ? json(*incomplete) : json()},
      {"entries", std::move(shown)},
      {"window",
       json{
           {"scope", scope == PiTranscriptScope::complete ? "complete" : "current_segment"},
           {"fromEntryId", window > 0 ? json(branch[window].id) : json()},
           {"omittedEntryCount", omitted_entries},
           {"omittedChapterCount", omitted_chapters},
       }},
  };
  if (detail == PiTranscriptDetail::full) {
    summary["turns"] = turns_json(collect_completed_pi_turns(branch));
  }
  return summary;
}

}  // namespace tesselin::transcripts

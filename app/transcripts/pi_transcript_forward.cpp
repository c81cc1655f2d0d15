// The reader forward: the active branch (or a cursor entry's ancestry) scanned from the
// root and held in light records, its window's entries read again from the file in full.
// It answers wherever the walk from the end cannot be sure.
#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "transcripts/pi_segmenter.h"
#include "transcripts/pi_transcript_parts.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_branch_scan.h"
#include "transcripts/session_line_batches.h"
#include "transcripts/session_line_rule.h"

namespace tesselin::transcripts::transcript_parts {

namespace {

// The branch the forward scan found: light records, each with its line's offset.
struct ForwardBranch {
  std::vector<PiSessionEntry> entries;
  std::vector<std::uint64_t> offsets;
  std::uint64_t scanned_bytes = 0;
  SkippedLines skipped;
};

// With `from_id`, the ancestry of that entry instead of the active branch.
support::Result<ForwardBranch, std::string> scan_forward(
    SessionSource& source, std::optional<std::string_view> from_id = std::nullopt) {
  std::deque<PiSessionEntry> entries;
  std::vector<std::uint64_t> offsets;
  // The light form keeps only the turns' texts.
  SessionLineWants wants;
  wants.message_text = MessageTextOf::turns;
  auto scan = scan_session_branch(
      source, wants,
      [&](const SessionLineFields& fields, const SessionLinePlace& place, std::uint32_t) {
        entries.push_back(session_entry_from_fields(fields, PiSessionEntryForm::light));
        offsets.push_back(place.offset);
      },
      from_id);
  if (!scan) return std::unexpected(std::move(scan).error());
  // Pi writes a parent before its children, so the branch's numbers rise: each entry is
  // moved out and those before it are let go as the branch grows, so the two lists are
  // not held whole at once.
  const std::vector<std::uint32_t>& numbers = scan->branch;
  const bool rising = std::is_sorted(numbers.begin(), numbers.end());
  ForwardBranch branch;
  branch.scanned_bytes = scan->scanned_bytes;
  branch.skipped = scan->skipped;
  branch.entries.reserve(numbers.size());
  branch.offsets.reserve(numbers.size());
  std::size_t front = 0;  // the number of the entry at the front of `entries`
  for (const std::uint32_t number : numbers) {
    branch.offsets.push_back(offsets[number]);
    if (!rising) {
      branch.entries.push_back(std::move(entries[number]));
      continue;
    }
    for (; front < number; ++front) entries.pop_front();
    branch.entries.push_back(std::move(entries.front()));
    entries.pop_front();
    ++front;
  }
  return branch;
}

// Where a chapter starts on the branch, and whether that entry stands below the
// compaction that closed the chapter before (the walk from the end then stops there).
struct ChapterStart {
  std::size_t at = 0;
  bool below_compaction = false;
};

// The current window starts at the entry the last compaction on the branch kept first.
ChapterStart find_current_window_start(const std::vector<PiSessionEntry>& branch,
                                       PiTranscriptScope scope) {
  if (scope == PiTranscriptScope::complete) return {};
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    if (it->type != "compaction" || !it->first_kept_entry_id) continue;
    const std::size_t compaction = static_cast<std::size_t>(branch.rend() - it) - 1;
    for (std::size_t at = 0; at < branch.size(); ++at) {
      if (branch[at].id == *it->first_kept_entry_id) return {at, at > compaction};
    }
    return {};
  }
  return {};
}

// The page rule, on a branch in memory: the chapter above entry `end` starts at the entry
// the first compaction met above it kept first (that compaction itself, an entry met on
// the way, or one further up), or at the root.
ChapterStart chapter_above(const std::vector<PiSessionEntry>& branch, std::size_t end) {
  std::optional<std::string_view> target;
  for (std::size_t at = end; at-- > 0;) {
    const PiSessionEntry& entry = branch[at];
    if (!target) {
      if (entry.type != "compaction" || !entry.first_kept_entry_id) continue;
      target = *entry.first_kept_entry_id;
      const auto below = std::find_if(branch.begin() + static_cast<std::ptrdiff_t>(at),
                                      branch.begin() + static_cast<std::ptrdiff_t>(end),
                                      [&](const PiSessionEntry& e) { return e.id == *target; });
      if (below != branch.begin() + static_cast<std::ptrdiff_t>(end)) {
        const auto start = static_cast<std::size_t>(below - branch.begin());
        return {start, start > at};
      }
      continue;
    }
    if (entry.id == *target) return {at, false};
  }
  return {};
}

// The entries of branch positions [from, to) in full, read again from the file: the bytes
// from the first of their lines to `scanned_end`, and no further. Every entry must come
// back with the parent the scan saw. The window is bounded by its bytes up to `bound_end`.
// Answers the entries' texts, root first, each with the id it belongs to.
support::Result<std::vector<std::pair<std::string, std::string>>, std::string> reload(
    SessionSource& source, const ForwardBranch& branch, std::size_t from, std::size_t to,
    std::uint64_t scanned_end, std::uint64_t bound_end, PiTranscriptDetail detail) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (from >= to) return entries;
  // The first line in the file: its first entry's, unless a parent was written after its
  // child.
  const std::uint64_t offset =
      *std::min_element(branch.offsets.begin() + static_cast<std::ptrdiff_t>(from),
                        branch.offsets.begin() + static_cast<std::ptrdiff_t>(to));
  if (bound_end > offset && bound_end - offset > kTranscriptMaxWindowBytes) {
    return refuse(kTranscriptWindowBound);
  }
  std::unordered_map<std::string, std::size_t> wanted;
  for (std::size_t at = from; at < to; ++at) wanted.emplace(branch.entries[at].id, at);
  std::vector<std::optional<std::string>> built(to - from);
  std::vector<CompanionPersona> personas(to - from);
  std::vector<std::string> persona_names(to - from);
  std::unordered_map<std::string, std::string> edits;  // target id, the latest replacement
  // The lines are cut and checked on the workers; the entries wanted are parsed again
  // here for their content.
  SessionLineParser parser;
  SessionLineFields full;
  const SessionLineWants wants = full_wants(detail);
  SessionLineWants light;
  light.message_text = MessageTextOf::none;
  {
    ParsedSessionLines lines(source, offset, scanned_end - offset, kPiSessionMaxLineBytes, light);
    for (;;) {
      auto next = lines.next();
      if (!next) {
        // The scanned bytes are read back and no more.
        if (next.error() == SessionLinesError::too_large) break;
        return refuse(kTranscriptUnavailable);
      }
      if (!*next) break;
      const ParsedSessionLine& line = **next;
      if (!line.parsed) {
        // The scan counted it already.
        SkippedLines again;
        if (!again.take(session_line_kind(false, line.terminated, line.text))) break;
        continue;
      }
      const SessionLineFields& f = *line.fields;
      if (!f.is_object || f.type == "session" || !f.id) continue;
      const auto found = wanted.find(std::string(*f.id));
      if (found == wanted.end()) continue;
      const PiSessionEntry& scanned = branch.entries[found->second];
      const std::optional<std::string> parent =
          f.parent_id ? std::optional<std::string>(std::string(*f.parent_id)) : std::nullopt;
      if (parent != scanned.parent_id) return refuse(kTranscriptChanged);
      const std::size_t at = found->second - from;
      if (f.type == "context_edit" && f.target_id && !f.replacement_json.empty()) {
        edits[std::string(*f.target_id)] = std::string(f.replacement_json);
      }
      if (!parser.parse(line.text, line.readable_after, wants, full)) {
        return refuse(kPiSessionInvalid);
      }
      std::string entry;
      if (write_entry_head(full, detail, entry)) built[at] = std::move(entry);
      const CompanionPersona persona = companion_persona_of(full);
      personas[at].none = persona.none;
      if (persona.name) {
        persona_names[at] = std::string(*persona.name);
        personas[at].name = persona_names[at];
      }
      wanted.erase(found);
    }
  }
  if (!wanted.empty()) return refuse(kTranscriptChanged);
  // The window's edits, read once every line of it is: an entry left out is not built, an
  // edited one is built again from its line with the edit's content.
  SessionLineParser edit_parser;
  for (std::size_t at = 0; at < built.size(); ++at) {
    const auto edit = edits.find(branch.entries[from + at].id);
    if (edit == edits.end() || !built[at]) continue;
    if (edit->second == kLeftOut) {
      built[at].reset();
      continue;
    }
    auto again = read_line_at(source, branch.offsets[from + at], kPiSessionMaxLineBytes);
    if (!again || !parser.parse(again->text(), again->readable_after(), wants, full)) {
      return refuse(kTranscriptChanged);
    }
    std::string entry;
    if (write_edited_entry_head(full, edit->second, detail, edit_parser, entry)) {
      built[at] = std::move(entry);
    }
  }
  for (std::size_t at = 0; at < built.size(); ++at) {
    if (!built[at]) continue;
    // The child on the branch names the persona (the entry after it, unless that one's
    // parent is a system message between them).
    const bool child = at + 1 < built.size() &&
                       branch.entries[from + at + 1].parent_id == branch.entries[from + at].id;
    finish_entry(*built[at], branch.entries[from + at].role == "user",
                 child ? personas[at + 1] : CompanionPersona{});
    entries.emplace_back(branch.entries[from + at].id, std::move(*built[at]));
  }
  return entries;
}

// The chapters above branch entry `end`, up to `wanted` of them, each read again on its
// own (its own window, as on a page of it alone), while the entries hold less than
// `max_bytes` with the `bytes` before them, and not after a chapter
// whose start stood below its compaction: as the walk from the end takes them.
struct ChaptersRead {
  std::vector<std::string> texts;  // root first
  std::size_t chapters = 0;
  std::size_t from = 0;  // where the furthest starts
};

support::Result<ChaptersRead, std::string> chapters_above(
    SessionSource& source, const ForwardBranch& branch, std::size_t end, std::size_t wanted,
    std::uint64_t bytes, std::uint64_t max_bytes, PiTranscriptDetail detail) {
  ChaptersRead read;
  read.from = end;
  std::vector<std::vector<std::string>> newest_first;
  bool stop = false;
  while (read.chapters < wanted && read.from > 0 && !stop && bytes < max_bytes) {
    const ChapterStart start = chapter_above(branch.entries, read.from);
    // The entry below is read too: it names its parent's persona.
    auto entries = reload(source, branch, start.at, read.from + 1, branch.scanned_bytes,
                          branch.offsets[read.from], detail);
    if (!entries) return std::unexpected(std::move(entries).error());
    const std::string& below = branch.entries[read.from].id;
    std::vector<std::string> texts;
    for (auto& [id, text] : *entries) {
      if (id == below) continue;
      bytes += text.size();
      texts.push_back(std::move(text));
    }
    newest_first.push_back(std::move(texts));
    ++read.chapters;
    read.from = start.at;
    stop = start.below_compaction;
  }
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    read.texts.insert(read.texts.end(), std::make_move_iterator(it->begin()),
                      std::make_move_iterator(it->end()));
  }
  return read;
}

}  // namespace

support::Result<std::string, std::string> inspect_forward(SessionSource& source,
                                                          PiTranscriptScope scope,
                                                          PiTranscriptDetail detail,
                                                          const PiTranscriptPaging& paging) {
  auto scanned = scan_forward(source);
  if (!scanned) {
    if (scanned.error() == kPiSessionUnreadable) return refuse(kTranscriptUnavailable);
    return std::unexpected(std::move(scanned).error());
  }
  const std::vector<PiSessionEntry>& branch = scanned->entries;
  const ChapterStart current = find_current_window_start(branch, scope);
  std::size_t window = current.at;
  Summary s;
  if (!branch.empty()) {
    auto entries = reload(source, *scanned, window, branch.size(), scanned->scanned_bytes,
                          scanned->scanned_bytes, detail);
    if (!entries) return std::unexpected(std::move(entries).error());
    std::vector<std::string> texts;
    std::uint64_t bytes = 0;
    for (auto& [id, text] : *entries) {
      bytes += text.size();
      texts.push_back(std::move(text));
    }
    if (scope == PiTranscriptScope::current_segment && paging.chapters > 1 &&
        !current.below_compaction && window > 0 && bytes < paging.chapters_bytes) {
      s.current_entries = texts.size();
      s.current_cursor = page_cursor_text(scanned->offsets[window], branch[window].id);
      auto earlier = chapters_above(source, *scanned, window, paging.chapters - 1, bytes,
                                    paging.chapters_bytes, detail);
      if (!earlier) return std::unexpected(std::move(earlier).error());
      s.chapters += earlier->chapters;
      window = earlier->from;
      earlier->texts.insert(earlier->texts.end(), std::make_move_iterator(texts.begin()),
                            std::make_move_iterator(texts.end()));
      texts = std::move(earlier->texts);
      if (s.chapters == 1) s.current_cursor.reset();
    }
    s.entries = array_of(texts);
  }
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t at = 0; at < branch.size(); ++at) position.emplace(branch[at].id, at);
  std::optional<std::string> incomplete;
  for (const PiSessionEntry& entry : branch) {
    if (entry.type == "compaction") {
      ++s.compactions;
      if (entry.first_kept_entry_id) {
        Closure closure{*entry.first_kept_entry_id, std::nullopt, std::nullopt};
        if (const auto found = position.find(closure.first_kept); found != position.end()) {
          for (std::size_t at = found->second; at < branch.size(); ++at) {
            if (branch[at].role) {
              closure.first_kept = branch[at].id;
              break;
            }
          }
        }
        if (entry.summary) closure.summary_head = pi_summary_head(*entry.summary);
        if (!entry.timestamp.empty()) closure.closed_at = entry.timestamp;
        s.closures.push_back(std::move(closure));
      }
    }
    if (entry.role == "user") {
      if (parse_prompt_envelope(entry.text).source == "unknown") ++s.unknown_envelopes;
      incomplete = entry.id;
    } else if (entry.role == "assistant" && finishes_turn(entry.stop_reason)) {
      incomplete.reset();
    }
  }
  for (std::size_t at = window; at < branch.size(); ++at) {
    if (incomplete && branch[at].id == *incomplete) s.incomplete = incomplete;
  }
  for (std::size_t at = 0; at < window; ++at) {
    if (branch[at].role) ++s.omitted_entries;
    if (branch[at].type == "compaction" && branch[at].first_kept_entry_id) ++s.omitted_chapters;
  }
  s.active = branch.size();
  s.damaged_lines = scanned->skipped.damaged;
  if (!branch.empty()) {
    s.leaf_id = branch.back().id;
    s.leaf_is_compaction = branch.back().type == "compaction";
  }
  if (window > 0) {
    s.from_id = branch[window].id;
    if (paging.paged)
      s.earlier_cursor = page_cursor_text(scanned->offsets[window], branch[window].id);
  }
  if (detail == PiTranscriptDetail::full) s.turns = collect_completed_pi_turns(branch);
  return summary_text(std::move(s), scope, detail, paging);
}

support::Result<std::string, std::string> page_forward(SessionSource& source,
                                                       const PageCursor& cursor,
                                                       PiTranscriptDetail detail,
                                                       const PiTranscriptPaging& paging) {
  auto scanned = scan_forward(source, cursor.id);
  if (!scanned) {
    if (scanned.error() == kPiSessionUnreadable) return refuse(kTranscriptUnavailable);
    return std::unexpected(std::move(scanned).error());
  }
  // The ancestry ends at the cursor's entry, when the cursor names an entry of the file.
  const std::vector<PiSessionEntry>& branch = scanned->entries;
  if (branch.empty() || branch.back().id != cursor.id || scanned->offsets.back() != cursor.offset) {
    return refuse(kTranscriptChanged);
  }
  // The chapters walked past first, each as the walk from the end finds its start.
  std::size_t end = branch.size() - 1;
  for (std::size_t passed = 0; passed < paging.skip; ++passed) {
    const ChapterStart start = end > 0 ? chapter_above(branch, end) : ChapterStart{};
    if (end == 0 || start.below_compaction) {
      return page_text("[]", std::nullopt, std::nullopt, 0, paging);
    }
    end = start.at;
  }
  if (end == 0) return page_text("[]", std::nullopt, std::nullopt, 0, paging);
  std::optional<std::string> below;
  if (paging.skip > 0) below = page_cursor_text(scanned->offsets[end], branch[end].id);
  auto read =
      chapters_above(source, *scanned, end, paging.chapters, 0, paging.chapters_bytes, detail);
  if (!read) return std::unexpected(std::move(read).error());
  std::optional<std::string> from_id;
  std::optional<std::string> earlier;
  if (read->from > 0) {
    from_id = branch[read->from].id;
    earlier = page_cursor_text(scanned->offsets[read->from], branch[read->from].id);
  }
  return page_text(array_of(read->texts), std::move(from_id), std::move(earlier), read->chapters,
                   paging, std::move(below));
}

}  // namespace tesselin::transcripts::transcript_parts

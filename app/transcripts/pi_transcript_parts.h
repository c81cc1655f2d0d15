// The pieces the Pi transcript's readers share (pi_transcript.h): the JSON text they write,
// a window's entries, the turn rule, the summary, and the two readers of the branch (from
// the end and forward) that answer it. Internal to this library's transcript files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "transcripts/companion_persona.h"
#include "transcripts/page_cursor.h"
#include "transcripts/pi_transcript.h"
#include "transcripts/session_branch_walk.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts::transcript_parts {

inline std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

inline bool finishes_turn(std::optional<std::string_view> stop_reason) {
  return stop_reason == "stop" || stop_reason == "length";
}

// ---- JSON text ----------------------------------------------------------------------------

// The members of a record written in their declared order.
class Record {
 public:
  explicit Record(std::string& out) : out_(out) { out_.push_back('{'); }
  Record& key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(key, out_);
    out_.push_back(':');
    return *this;
  }
  Record& text(std::string_view key_name, std::optional<std::string_view> value) {
    key(key_name);
    if (value) {
      append_json_string(*value, out_);
    } else {
      out_.append("null");
    }
    return *this;
  }
  Record& raw(std::string_view key_name, std::string_view json_text) {
    key(key_name);
    out_.append(json_text);
    return *this;
  }
  Record& count(std::string_view key_name, std::uint64_t value) {
    return raw(key_name, std::to_string(value));
  }
  Record& flag(std::string_view key_name, std::optional<bool> value) {
    return raw(key_name, !value ? "null" : *value ? "true" : "false");
  }
  // Leaves the record open, for members a caller adds later.
  std::string& open() { return out_; }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// ---- The entries of a window (pi_transcript_entries.cpp) -----------------------------------

// Pi's context edits: a later entry of the branch that changes what Pi sends of an earlier
// one (session_line_json.h). A window shows its entries as Pi sends them: an edit within
// the window leaves its target out, or shows the target with the edit's content; in the
// current chapter that is exactly the context Pi sends the model. The latest edit of an
// entry holds.
inline constexpr std::string_view kLeftOut = "null";

// What a window's line is parsed again for.
SessionLineWants full_wants(PiTranscriptDetail detail);

// The view's entry of a line parsed with full_wants, written up to its persona (which its
// child on the branch names, and finish_entry adds), or false for an entry without a
// message role.
bool write_entry_head(const SessionLineFields& f, PiTranscriptDetail detail, std::string& out);

// The view's entry of a line parsed with full_wants, with `content` (a context edit's, as
// compact JSON) in place of its message's own: a string for an assistant or a tool result
// is one text part, as Pi sends it.
bool write_edited_entry_head(const SessionLineFields& f, std::string_view content,
                             PiTranscriptDetail detail, SessionLineParser& parser,
                             std::string& out);

// A user entry takes the persona its child on the branch (a companion context message)
// names; other roles take none.
void finish_entry(std::string& out, bool user, const CompanionPersona& persona);

// Entries written apart, root first, as one JSON array.
std::string array_of(const std::vector<std::string>& entries);

// ---- Turns (pi_transcript_turns.cpp) -------------------------------------------------------

// What the turn rule reads of an entry.
struct TurnSource {
  std::string_view id;
  std::string_view timestamp;
  std::string_view text;
  bool user = false;
  bool assistant = false;
  bool finishes = false;
};

// The same rule met from the leaf: an assistant entry that finishes a turn is taken as its
// end until a user entry opens it (a finishing entry further up ends the turn first, so it
// replaces the one below), and the assistant texts between are gathered on the way up.
class TurnsFromEnd {
 public:
  // `distance` is the entry's place counted from the leaf (0 for the leaf).
  void step(const TurnSource& entry, std::size_t distance);

  // Roughly the bytes of the turns' texts so far.
  std::uint64_t bytes() const { return bytes_; }

  // The turns, root first, numbered on a branch of `count` entries.
  std::vector<PiTranscriptTurn> finish(std::size_t count);

 private:
  struct End {
    std::string id;
    std::string timestamp;
    std::size_t distance = 0;
  };
  std::optional<End> end_;
  std::vector<std::string> texts_;
  std::vector<PiTranscriptTurn> turns_;
  std::uint64_t bytes_ = 0;
};

nlohmann::json turns_json(std::vector<PiTranscriptTurn>&& turns);

// ---- The summary (pi_transcript_summary.cpp) -----------------------------------------------

struct Closure {
  std::string first_kept;
  std::optional<std::string> summary_head;
  std::optional<std::string> closed_at;
};

Closure closure_of(const SessionLineFields& compaction);

// Everything the summary answers, as either reader finds it.
struct Summary {
  std::size_t active = 0;
  std::size_t compactions = 0;
  std::size_t unknown_envelopes = 0;
  std::optional<std::string> leaf_id;
  bool leaf_is_compaction = false;
  std::vector<Closure> closures;  // root first
  std::optional<std::string> incomplete;
  std::string entries = "[]";
  std::optional<std::string> from_id;
  std::size_t omitted_entries = 0;
  std::size_t omitted_chapters = 0;
  std::optional<std::string> earlier_cursor;
  std::size_t chapters = 1;  // that the window covers
  std::optional<std::string> current_cursor;
  std::size_t current_entries = 0;
  std::vector<PiTranscriptTurn> turns;
  std::uint64_t damaged_lines = 0;
};

std::string summary_text(Summary&& s, PiTranscriptScope scope, PiTranscriptDetail detail,
                         const PiTranscriptPaging& paging);

// `below_cursor` is written only for a page asked with `skip`.
std::string page_text(std::string entries, std::optional<std::string> from_id,
                      std::optional<std::string> earlier_cursor, std::size_t chapters,
                      const PiTranscriptPaging& paging = {},
                      std::optional<std::string> below_cursor = std::nullopt);

// ---- From the end (pi_transcript_from_end.cpp) ---------------------------------------------

// The strict walk of a session's branch from the end, up to byte `until`.
BranchWalkOptions walk_options(std::uint64_t until);

// The summary read in one pass from the leaf up, from a session of `size` bytes; nothing
// where the forward reader must answer (the walk fell back, or could not be sure).
std::optional<support::Result<std::string, std::string>> inspect_from_end(
    SessionSource& source, std::uint64_t size, PiTranscriptScope scope, PiTranscriptDetail detail,
    const PiTranscriptPaging& paging);

// One page above the cursor's entry: from the end where the cursor's line still stands,
// else forward.
support::Result<std::string, std::string> inspect_page(SessionSource& source,
                                                       const PageCursor& cursor,
                                                       PiTranscriptDetail detail,
                                                       const PiTranscriptPaging& paging,
                                                       SessionReadPath path);

// ---- Forward (pi_transcript_forward.cpp) ---------------------------------------------------

// The summary from the branch scanned forward and held in memory.
support::Result<std::string, std::string> inspect_forward(SessionSource& source,
                                                          PiTranscriptScope scope,
                                                          PiTranscriptDetail detail,
                                                          const PiTranscriptPaging& paging);

// The page rule on the ancestry of the cursor's entry, in memory: the chapters above it,
// each read again on its own, as the walk from the end reads them.
support::Result<std::string, std::string> page_forward(SessionSource& source,
                                                       const PageCursor& cursor,
                                                       PiTranscriptDetail detail,
                                                       const PiTranscriptPaging& paging);

}  // namespace tesselin::transcripts::transcript_parts

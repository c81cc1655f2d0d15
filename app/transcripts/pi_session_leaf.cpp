/*
 * Finds the last entry of a Pi session and lists the user entries of its active branch, starting
 * from the end of the file where it can. The leaf search reads ever larger windows at the end and
 * goes through each one line by line, upwards, until a line parses. User entries are gathered
 * newest first, fed by a walk from the end or, when that walk settles nothing, by a full forward
 * scan. Both jobs first pass the session through readable_session, so an older format is read in
 * its migrated form.
 */
#include "transcripts/pi_session_leaf.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "transcripts/page_cursor.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_branch_scan.h"
#include "transcripts/session_branch_walk.h"
#include "transcripts/session_line_rule.h"
#include "transcripts/session_migration.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// A missing member and one of another type give the same null, so {"id":7} yields null and not
// "7".
json string_or_null(const json& object, std::string_view key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? *member : json();
}

// What a tail window gives: the leaf line, no leaf at all, or the need for a larger one.
struct TailLine {
  enum Kind { line, none, grow } kind = none;
  // Set only for the kind `line`. It points into the caller's buffer, so it must be used before
  // that buffer is resized.
  std::string_view text;
};

// covers_file says that the window starts at the session's first byte. The topmost piece is then a
// whole line and the answer is never `grow`; otherwise that piece may be cut, so it is not even
// parsed.
TailLine leaf_line_in(std::string_view tail, bool covers_file) {
  if (trim_ascii_end(tail).empty()) return {TailLine::none, {}};
  // From the last line up: the first that is one JSON value is the leaf; the others are
  // passed over as every reader passes them over. A line that began before the window may
  // be longer than it: only a larger window tells.
  std::string_view rest = tail;
  // The bottom piece has no LF after it, while each piece above it ended at one. In "a\n{nope\n"
  // the pieces are "" (unterminated), then "{nope", then "a".
  bool terminated = false;
  for (;;) {
    std::string_view piece;
    const std::size_t lf = rest.rfind('\n');
    if (lf == std::string_view::npos) {
      if (!covers_file) return {TailLine::grow, {}};
      piece = rest;
      rest = {};
    } else {
      piece = rest.substr(lf + 1);
      rest = rest.substr(0, lf);
    }
    if (!piece.empty()) {
      // A session header also parses, to null. When it is the last readable line it therefore ends
      // the search, and parsing it again in the caller gives the null answer.
      const bool parsed = parse_pi_session_leaf(piece).has_value();
      if (session_line_kind(parsed, terminated, piece) == SessionLineKind::value) {
        return {TailLine::line, piece};
      }
    }
    // The first line of the session has just been tried, so nothing is left above it.
    if (lf == std::string_view::npos) return {TailLine::none, {}};
    terminated = true;
  }
}

}  // namespace

// A lone surrogate in a string is replaced instead of making the whole line fail. The caller must
// tell three results apart: an error for text that is not JSON, null for a session header, and an
// object for anything else.
support::Result<json, std::string> parse_pi_session_leaf(std::string_view line) {
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto value = support::parse_json_strict(line, options);
  if (!value) return refuse(kPiSessionInvalid);
  // A bare value such as 5 is valid JSON and still counts as a leaf, with the type "unknown" and
  // nulls elsewhere.
  if (!value->is_object()) {
    return json{{"entryId", nullptr},
                {"entryType", "unknown"},
                {"role", nullptr},
                {"stopReason", nullptr},
                {"timestamp", nullptr}};
  }
  const json type = string_or_null(*value, "type");
  if (type == "session") return nullptr;
  json role;
  json stop_reason;
  // Both values stay null unless `message` is an object, so a message that is plain text costs the
  // leaf its role but not its id.
  if (const auto message = value->find("message");
      message != value->end() && message->is_object()) {
    role = string_or_null(*message, "role");
    stop_reason = string_or_null(*message, "stopReason");
  }
  return json{{"entryId", string_or_null(*value, "id")},
              {"entryType", type.is_string() ? type : json("unknown")},
              {"role", std::move(role)},
              {"stopReason", std::move(stop_reason)},
              {"timestamp", string_or_null(*value, "timestamp")}};
}

support::Result<json, std::string> inspect_pi_session_leaf(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file) {
  // The path is examined and not the open handle, because opening a link succeeds and the handle
  // no longer shows that one was followed.
  switch (platform::inspect_entry(session_file)) {
    case platform::EntryKind::regular_file:
      break;
    case platform::EntryKind::folder:
    case platform::EntryKind::link:
    case platform::EntryKind::other:
      return refuse(kLeafNotPlainFile);
    case platform::EntryKind::missing:
    case platform::EntryKind::error:
      return refuse(kLeafUnavailable);
  }
  auto identity = file.identity();
  if (!identity) return refuse(kLeafUnavailable);
  // What Pi appends after this moment is not looked at.
  const std::uint64_t size = identity->size;
  if (size == 0) return nullptr;
  {
    // A session in an older format is read as Pi migrates it, whole, in memory.
    FileSessionSource raw(file);
    auto readable = readable_session(raw);
    if (!readable) {
      // This one refusal is passed on as it is, so the caller can tell an older session that is
      // too large from one that cannot be read.
      if (readable.error() == kOlderSessionBound) return std::unexpected(readable.error());
      return refuse(kLeafUnavailable);
    }
    if ((*readable)->migrated()) {
      SessionSource& migrated = (*readable)->source();
      auto length = migrated.size();
      if (!length) return refuse(kLeafUnavailable);
      std::string text(*length, '\0');
      auto got = migrated.read_at(0, text.data(), text.size());
      if (!got) return refuse(kLeafUnavailable);
      // A read may give fewer bytes than asked. Without this cut, the zero bytes the string was
      // filled with would be searched as part of the last line.
      text.resize(*got);
      const TailLine found = leaf_line_in(text, true);
      // The whole text was searched, so `grow` cannot come back and anything but a line means no
      // leaf.
      if (found.kind != TailLine::line) return nullptr;
      return parse_pi_session_leaf(found.text);
    }
  }
  std::string tail;
  // The window doubles from 64 KiB to 64 MiB, eleven tries at most, and each try reads its window
  // afresh. A file of 100,000 bytes is read from offset 34,464 first and, if no leaf line is
  // settled there, from 0.
  for (std::size_t window = kLeafFirstWindow;; window *= 2) {
    const std::uint64_t start = size > window ? size - window : 0;
    if (auto moved = file.seek_to(start); !moved) return std::unexpected(moved.error().context);
    tail.resize(size - start);
    std::size_t held = 0;
    // One read may return less than asked, so reading goes on until the range is full. Zero bytes
    // mean that the file now ends earlier, and the resize after the loop drops the unfilled rest.
    while (held < tail.size()) {
      auto got = file.read(tail.data() + held, tail.size() - held);
      if (!got) return std::unexpected(got.error().context);
      if (*got == 0) break;
      held += *got;
    }
    tail.resize(held);
    const TailLine found = leaf_line_in(tail, start == 0);
    if (found.kind == TailLine::none) return nullptr;
    if (found.kind == TailLine::line) return parse_pi_session_leaf(found.text);
    // Tested after the search, so the 64 MiB window itself is still tried. A window that starts at
    // 0 never asks for more, so only a file larger than the window is refused here.
    if (window >= kLeafLastWindow) return refuse(kLeafLineBound);
  }
}

namespace {

struct UserEntry {
  std::string id;
  std::string text;
  std::string recorded_at;
  // Where the entry's line begins in the source that was read; a page cursor is made from it and
  // the id.
  std::uint64_t offset = 0;

  // The flat 64 makes short entries count towards the bounds too: id "u1", text "typed" and time
  // "t-u1" come to 2 + 5 + 4 + 64 = 75.
  std::uint64_t bytes() const { return id.size() + text.size() + recorded_at.size() + 64; }
};

// The entry of a user message with words, or nothing.
std::optional<UserEntry> user_entry_of(const SessionLineFields& fields, std::uint64_t offset) {
  if (!fields.message_is_object || fields.role != "user") return std::nullopt;
  // Blankness is judged on the stored text, before parse_prompt_envelope takes the request out of
  // it.
  if (support::trim_white_space(fields.message_text).empty()) return std::nullopt;
  return UserEntry{std::string(*fields.id), parse_prompt_envelope(fields.message_text).request,
                   std::string(fields.timestamp.value_or("")), offset};
}

json entries_json(std::vector<UserEntry>&& entries) {
  json answer = json::array();
  for (UserEntry& entry : entries) {
    answer.push_back(json{{"userEntryId", std::move(entry.id)},
                          {"userText", std::move(entry.text)},
                          {"recordedAt", std::move(entry.recorded_at)}});
  }
  return answer;
}

// Gathers the entries newest first: all of them, or a page's worth, knowing whether one
// more lies above the page.
class UserEntriesFromEnd {
 public:
  explicit UserEntriesFromEnd(bool page) : page_(page) {}

  // False once the page is full and one more entry above it has been seen.
  bool take(UserEntry&& entry) {
    // The entry that proves there is more is not kept; the next page meets it again above its
    // cursor.
    if (page_ && full_) {
      more_above_ = true;
      return false;
    }
    bytes_ += entry.bytes();
    entries_.push_back(std::move(entry));
    // The entry that reaches 1 MiB still belongs to the page, so a page can run over and an entry
    // larger than the limit still gets through. With entries of 600 KiB, the second brings the sum
    // to 1,200 KiB and fills the page, and the third only sets more_above_.
    if (page_ && bytes_ >= kUserEntriesPageBytes) full_ = true;
    return true;
  }

  std::uint64_t bytes() const { return bytes_; }

  // Moves the entries out, so it can be called once. The cursor must be made before the reversal,
  // while back() is still the oldest entry; more_above_ is set only after an entry was stored, so
  // back() exists then.
  json answer(bool paged) {
    std::optional<std::string> cursor;
    if (paged && more_above_) {
      cursor = page_cursor_text(entries_.back().offset, entries_.back().id);
    }
    std::reverse(entries_.begin(), entries_.end());
    json entries = entries_json(std::move(entries_));
    if (!paged) return entries;
    return json{{"userEntries", std::move(entries)},
                {"earlierCursor", cursor ? json(*cursor) : json()}};
  }

 private:
  const bool page_;
  std::vector<UserEntry> entries_;  // newest first
  std::uint64_t bytes_ = 0;
  bool full_ = false;
  bool more_above_ = false;
};

// Scans the source from its start, keeping every user entry because the branch is known only when
// the scan ends. The branch is then followed from its newest entry, so the page limits fall where
// they do in the walk from the end.
support::Result<json, std::string> user_entries_forward(SessionSource& source,
                                                        const PiUserEntriesPaging& paging,
                                                        const std::optional<PageCursor>& cursor) {
  std::vector<UserEntry> users;
  std::vector<std::uint32_t> numbers;  // of the entries in `users`
  // For a page, the cursor's entry must be the one its offset names.
  std::optional<std::uint64_t> cursor_offset;
  std::optional<std::uint32_t> cursor_number;
  SessionLineWants wants;
  wants.message_text = MessageTextOf::users;
  auto scan = scan_session_branch(
      source, wants,
      [&](const SessionLineFields& fields, const SessionLinePlace& place, std::uint32_t number) {
        if (cursor && fields.id == cursor->id) {
          cursor_offset = place.offset;
          cursor_number = number;
        }
        auto entry = user_entry_of(fields, place.offset);
        if (!entry) return;
        users.push_back(*std::move(entry));
        numbers.push_back(number);
      },
      cursor ? std::optional<std::string_view>(cursor->id) : std::nullopt);
  if (!scan) return std::unexpected(std::move(scan).error());
  std::vector<std::uint32_t> branch = std::move(scan->branch);
  if (cursor) {
    // The cursor holds only if its id was seen at the very offset it names and the branch ends
    // with that entry. If the file was rewritten, the page would otherwise continue from a
    // different place.
    if (cursor_offset != cursor->offset || branch.empty() || branch.back() != cursor_number) {
      return std::unexpected(std::string(kTranscriptChanged));
    }
    branch.pop_back();  // the cursor's own entry is on the page below
  }
  // Leads from an entry's number to its place in `users`. Branch numbers without a user message
  // are not found here and are skipped below.
  std::unordered_map<std::uint32_t, std::size_t> user_at;
  for (std::size_t at = 0; at < users.size(); ++at) user_at.emplace(numbers[at], at);
  UserEntriesFromEnd gathered(paging.paged || cursor.has_value());
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const auto found = user_at.find(*it);
    if (found == user_at.end()) continue;
    if (!gathered.take(std::move(users[found->second]))) break;
  }
  // Only a whole answer is refused for size; a page limits itself while gathering.
  if (!paging.paged && !cursor && gathered.bytes() > kUserEntriesMaxBytes) {
    return std::unexpected(std::string(kUserEntriesAnswerBound));
  }
  return gathered.answer(paging.paged || cursor.has_value());
}

BranchWalkOptions user_walk_options(std::uint64_t until) {
  BranchWalkOptions options;
  options.rules = BranchRules::strict;
  // The walk reads backwards from this offset: the source's size for the newest entries, or the
  // cursor's line for an earlier page.
  options.until = until;
  options.max_bytes = kPiSessionMaxBytes;
  options.max_line_bytes = kPiSessionMaxLineBytes;
  options.max_entries = kPiSessionMaxEntries;
  return options;
}

}  // namespace

support::Result<json, std::string> load_pi_user_entries_source(SessionSource& raw,
                                                               const PiUserEntriesPaging& paging,
                                                               SessionReadPath path) {
  auto readable = readable_session(raw);
  if (!readable) return std::unexpected(std::move(readable).error());
  SessionSource& source = (*readable)->source();
  std::optional<PageCursor> cursor;
  if (paging.before) {
    cursor = parse_page_cursor(*paging.before);
    if (!cursor) return std::unexpected(std::string(kTranscriptPageCursorInvalid));
  }
  // A cursor alone also asks for a page, even when `paged` is false.
  const bool paged = paging.paged || cursor.has_value();
  if (path == SessionReadPath::fastest) {
    class Visitor final : public BranchVisitor {
     public:
      explicit Visitor(bool page, bool whole) : gathered(page), whole_(whole) {}
      bool step(const BranchStep& step) override {
        // Returning true goes on to the next step, so system entries and messages without words
        // are passed over without ending the walk.
        if (step.system) return true;
        auto entry = user_entry_of(step.fields, step.offset);
        if (!entry) return true;
        if (!gathered.take(*std::move(entry))) return false;
        // A whole answer past its bound would be refused anyway, so the walk stops as soon as the
        // sum exceeds it; the check after the walk turns that into the refusal.
        return !whole_ || gathered.bytes() <= kUserEntriesMaxBytes;
      }
      UserEntriesFromEnd gathered;

     private:
      const bool whole_;
    } visitor(paged, !paged);
    std::optional<BranchWalkOptions> options;
    if (cursor) {
      // The cursor's line must still hold its entry.
      auto line = read_line_at(source, cursor->offset, kPiSessionMaxLineBytes);
      SessionLineParser parser;
      SessionLineFields fields;
      SessionLineWants wants;
      wants.message_text = MessageTextOf::none;
      // When any of this fails, `options` stays empty and the forward scan decides whether the
      // cursor still holds.
      if (line && parser.parse(line->text(), line->readable_after(), wants, fields) &&
          fields.is_object && fields.id == cursor->id && fields.type != "session" &&
          !(fields.message_is_object && fields.role == "system")) {
        // An entry without a parent is the top of its branch, so the answer is an empty page with
        // a null earlierCursor.
        if (!fields.parent_id) return visitor.gathered.answer(true);
        options = user_walk_options(cursor->offset);
        // The page starts at the parent, since the cursor's own entry was already answered on the
        // page below.
        options->first_wanted = std::string(*fields.parent_id);
        options->read_all = false;
      }
    } else if (auto size = source.size()) {
      options = user_walk_options(*size);
    }
    if (options) {
      SessionLineWants wants;
      wants.message_text = MessageTextOf::users;
      auto walked = walk_branch_from_end(source, *options, strict_line_decoder(wants), visitor);
      if (walked && walked->end == BranchWalk::End::walked) {
        // A refusal met during a completed walk is final; only a walk that failed or ended in
        // another way leads to the forward scan.
        if (walked->refusal) return std::unexpected(*walked->refusal);
        if (!paged && visitor.gathered.bytes() > kUserEntriesMaxBytes) {
          return std::unexpected(std::string(kUserEntriesAnswerBound));
        }
        return visitor.gathered.answer(paged);
      }
    }
    count_forward_reading();
  }
  // Starts with a new gatherer, so entries collected by an abandoned walk do not appear twice.
  return user_entries_forward(source, paging, cursor);
}

support::Result<json, std::string> load_dedicated_pi_user_entries(
    platform::ReadOnlyFile& file, const PiUserEntriesPaging& paging) {
  FileSessionSource source(file);
  return load_pi_user_entries_source(source, paging);
}

}  // namespace tesselin::transcripts

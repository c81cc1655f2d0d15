#include "transcripts/pi_transcript.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/files.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"
#include "transcripts/page_cursor.h"
#include "transcripts/pi_segmenter.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_branch_scan.h"
#include "transcripts/session_branch_walk.h"
#include "transcripts/session_line_batches.h"
#include "transcripts/session_migration.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool finishes_turn(std::optional<std::string_view> stop_reason) {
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

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// ---- The entries of a window ------------------------------------------------------------

// What a window's line is parsed again for.
SessionLineWants full_wants(PiTranscriptDetail detail) {
  SessionLineWants wants;
  wants.message_text = MessageTextOf::all;
  wants.content = detail == PiTranscriptDetail::view ? ContentForm::view : ContentForm::sorted;
  return wants;
}

// The view's entry of a line parsed with full_wants, written up to its persona (which its
// child on the branch names, and finish_entry adds), or false for an entry without a
// message role.
bool write_entry_head(const SessionLineFields& f, PiTranscriptDetail detail, std::string& out) {
  if (!f.message_is_object || !f.role) return false;
  const bool view = detail == PiTranscriptDetail::view;
  const bool user = *f.role == "user";
  const bool tool_result = *f.role == "toolResult";
  std::optional<PromptEnvelope> envelope;
  std::string_view visible;
  if (user) {
    envelope = parse_prompt_envelope(f.message_text);
    visible = envelope->request;
  } else if (!(view && tool_result)) {
    visible = support::trim_white_space(f.message_text);
  }
  std::string_view content = f.native_content_json;
  if (content.empty() || (view && tool_result)) content = "null";
  Record entry(out);
  entry.text("entryId", f.id)
      .text("parentEntryId", f.parent_id)
      .text("role", f.role)
      .text("visibleText", visible)
      .text("promptEnvelope",
            envelope ? std::optional<std::string_view>(envelope->source) : std::nullopt)
      .text("stopReason", f.stop_reason)
      .text("errorMessage", f.error_message)
      .text("timestamp", f.timestamp.value_or(""))
      .raw("nativeContent", content)
      .text("toolCallId", f.tool_call_id)
      .text("toolName", f.tool_name)
      .flag("isError", f.is_error)
      .text("provider", f.provider)
      .text("model", f.model);
  return true;
}

// Pi's context edits: a later entry of the branch that changes what Pi sends of an earlier
// one (session_line_json.h). A window shows its entries as Pi sends them: an edit within
// the window leaves its target out, or shows the target with the edit's content; in the
// current chapter that is exactly the context Pi sends the model. The latest edit of an
// entry holds.
constexpr std::string_view kLeftOut = "null";

bool takes_edited_content(std::optional<std::string_view> role) {
  return role == "user" || role == "assistant" || role == "toolResult" || role == "custom";
}

// The view's entry of a line parsed with full_wants, with `content` (a context edit's, as
// compact JSON) in place of its message's own: a string for an assistant or a tool result
// is one text part, as Pi sends it.
bool write_edited_entry_head(const SessionLineFields& f, std::string_view content,
                             PiTranscriptDetail detail, SessionLineParser& parser,
                             std::string& out) {
  if (!takes_edited_content(f.role)) return write_entry_head(f, detail, out);
  std::string line = "{\"message\":{\"content\":";
  const bool as_part =
      content.starts_with('"') && (f.role == "assistant" || f.role == "toolResult");
  if (as_part) line += "[{\"type\":\"text\",\"text\":";
  line += content;
  if (as_part) line += "}]";
  line += "}}";
  SessionLineFields replaced;
  if (!parser.parse(line, 0, full_wants(detail), replaced)) return write_entry_head(f, detail, out);
  SessionLineFields shown = f;
  shown.message_text = replaced.message_text;
  shown.native_content_json = replaced.native_content_json;
  return write_entry_head(shown, detail, out);
}

// A user entry takes the persona its child on the branch (a companion context message)
// names; other roles take none.
void finish_entry(std::string& out, bool user, const CompanionPersona& persona) {
  out.append(",\"ostrelPersona\":");
  if (user && persona.name) {
    append_json_string(*persona.name, out);
  } else {
    out.append("null");
  }
  out.append(",\"ostrelPersonaNone\":");
  out.append(user && persona.none ? "true" : "false");
  out.push_back('}');
}

// Entries written apart, root first, as one JSON array.
std::string array_of(const std::vector<std::string>& entries) {
  std::size_t size = 2;
  for (const std::string& entry : entries) size += entry.size() + 1;
  std::string text;
  text.reserve(size);
  text.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(entries[i]);
  }
  text.push_back(']');
  return text;
}

// On a page's walk every entry is shown, so the workers write them: an entry's text goes
// into its record, beside the fields the walk reads.
class EntryTextDecoder final : public LineDecoder {
 public:
  explicit EntryTextDecoder(PiTranscriptDetail detail)
      : detail_(detail), wants_(full_wants(detail)) {}

  void decode(std::string_view line, std::size_t readable_after, LineRecord& record,
              std::string& storage) override {
    record.parsed = parser_.parse(line, readable_after, wants_, fields_);
    if (!record.parsed) return;
    keep_line_fields(fields_, false, record, storage);
    text_.clear();
    if (write_entry_head(fields_, detail_, text_)) {
      record.texts[kTextOwn] = keep_text(text_, storage);
    }
  }

 private:
  const PiTranscriptDetail detail_;
  const SessionLineWants wants_;
  SessionLineParser parser_;
  SessionLineFields fields_;
  std::string text_;
};

// ---- Turns --------------------------------------------------------------------------------

// What the turn rule reads of an entry.
struct TurnSource {
  std::string_view id;
  std::string_view timestamp;
  std::string_view text;
  bool user = false;
  bool assistant = false;
  bool finishes = false;
};

std::string joined(const std::vector<std::string_view>& texts) {
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += texts[i];
  }
  return text;
}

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
    std::string assistant_text = joined(texts);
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

// The same rule met from the leaf: an assistant entry that finishes a turn is taken as its
// end until a user entry opens it (a finishing entry further up ends the turn first, so it
// replaces the one below), and the assistant texts between are gathered on the way up.
class TurnsFromEnd {
 public:
  // `distance` is the entry's place counted from the leaf (0 for the leaf).
  void step(const TurnSource& entry, std::size_t distance) {
    if (entry.user) {
      if (end_) {
        std::reverse(texts_.begin(), texts_.end());
        std::vector<std::string_view> views(texts_.begin(), texts_.end());
        std::string assistant_text = joined(views);
        if (!support::trim_white_space(entry.text).empty() && !assistant_text.empty()) {
          PromptEnvelope envelope = parse_prompt_envelope(entry.text);
          bytes_ += entry.id.size() + end_->id.size() + envelope.request.size() +
                    assistant_text.size() + entry.timestamp.size() + end_->timestamp.size() + 200;
          turns_.push_back(PiTranscriptTurn{
              .user_entry_id = std::string(entry.id),
              .assistant_entry_id = std::move(end_->id),
              .user_text = std::move(envelope.request),
              .user_prompt_envelope = std::string(envelope.source),
              .assistant_text = std::move(assistant_text),
              .entry_count = end_->distance,
              .started_at = std::string(entry.timestamp),
              .committed_at = std::move(end_->timestamp),
          });
        }
      }
      end_.reset();
      texts_.clear();
      return;
    }
    if (!entry.assistant) return;
    if (entry.finishes) {
      end_ = End{std::string(entry.id), std::string(entry.timestamp), distance};
      texts_.clear();
    }
    if (!end_) return;
    const std::string_view text = support::trim_white_space(entry.text);
    if (!text.empty()) texts_.emplace_back(text);
  }

  // Roughly the bytes of the turns' texts so far.
  std::uint64_t bytes() const { return bytes_; }

  // The turns, root first, numbered on a branch of `count` entries.
  std::vector<PiTranscriptTurn> finish(std::size_t count) {
    std::reverse(turns_.begin(), turns_.end());
    for (PiTranscriptTurn& turn : turns_) turn.entry_count = count - turn.entry_count;
    return std::move(turns_);
  }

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

std::uint64_t turns_bytes(const std::vector<PiTranscriptTurn>& turns) {
  std::uint64_t bytes = 0;
  for (const PiTranscriptTurn& turn : turns) {
    bytes += turn.user_entry_id.size() + turn.assistant_entry_id.size() + turn.user_text.size() +
             turn.assistant_text.size() + turn.started_at.size() + turn.committed_at.size() + 200;
  }
  return bytes;
}

// ---- The summary --------------------------------------------------------------------------

struct Closure {
  std::string first_kept;
  std::optional<std::string> summary_head;
  std::optional<std::string> closed_at;
};

Closure closure_of(const SessionLineFields& compaction) {
  Closure closure{std::string(*compaction.first_kept_entry_id), std::nullopt, std::nullopt};
  if (compaction.summary) closure.summary_head = pi_summary_head(*compaction.summary);
  if (compaction.timestamp && !compaction.timestamp->empty()) {
    closure.closed_at = std::string(*compaction.timestamp);
  }
  return closure;
}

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
                         const PiTranscriptPaging& paging) {
  std::string text;
  text.reserve(s.entries.size() + 1024);
  Record summary(text);
  summary.text("schemaVersion", "0.1.0")
      .text("leafEntryId", view_of(s.leaf_id))
      .count("activeEntryCount", s.active)
      .count("compactionCount", s.compactions)
      .flag("leafIsCompaction", s.leaf_is_compaction)
      .key("chapterClosures");
  text.push_back('[');
  for (std::size_t i = 0; i < s.closures.size(); ++i) {
    if (i > 0) text.push_back(',');
    Record closure(text);
    closure.text("firstKeptEntryId", s.closures[i].first_kept)
        .text("summaryHead", view_of(s.closures[i].summary_head))
        .text("closedAt", view_of(s.closures[i].closed_at))
        .close();
  }
  text.push_back(']');
  summary.count("unknownPromptEnvelopeCount", s.unknown_envelopes)
      .count("damagedLineCount", s.damaged_lines)
      .text("incompleteUserEntryId", view_of(s.incomplete))
      .raw("entries", s.entries);
  if (detail == PiTranscriptDetail::full) {
    summary.raw("turns", support::write_json_compact(turns_json(std::move(s.turns))));
  }
  summary.key("window");
  Record window(text);
  window.text("scope", scope == PiTranscriptScope::complete ? "complete" : "current_segment")
      .text("fromEntryId", view_of(s.from_id))
      .count("omittedEntryCount", s.omitted_entries)
      .count("omittedChapterCount", s.omitted_chapters);
  if (paging.paged) {
    window.text("earlierCursor", view_of(s.earlier_cursor)).count("chapterCount", s.chapters);
    if (s.current_cursor) {
      window.text("currentCursor", *s.current_cursor).count("currentEntryCount", s.current_entries);
    }
  }
  window.close();
  summary.close();
  return text;
}

std::string page_text(std::string entries, std::optional<std::string> from_id,
                      std::optional<std::string> earlier_cursor, std::size_t chapters) {
  std::string text;
  text.reserve(entries.size() + 256);
  Record page(text);
  page.text("schemaVersion", "0.1.0").raw("entries", entries).key("window");
  Record window(text);
  window.text("scope", "chapter")
      .text("fromEntryId", view_of(from_id))
      .text("earlierCursor", view_of(earlier_cursor))
      .count("chapterCount", chapters)
      .close();
  page.close();
  return text;
}

// ---- From the end -------------------------------------------------------------------------

// The window read from the leaf up: every entry is built while the window lasts, and the
// window ends at the entry the first compaction met kept first (the chapter's start). A
// chapter's first entry may stand below its compaction (Pi's own order) or be the
// compaction itself; one that stands above it is looked for among the entries already
// built.
class WindowFromEnd {
 public:
  WindowFromEnd(bool whole_branch, PiTranscriptDetail detail, std::uint64_t scanned_end)
      : whole_branch_(whole_branch),
        detail_(detail),
        wants_(full_wants(detail)),
        scanned_end_(scanned_end) {}

  bool done() const { return done_; }
  bool exceeded() const { return exceeded_; }
  bool needs_forward() const { return needs_forward_; }
  // The window ended at an entry below its compaction: the entries passed above that one
  // belong to the chapter before.
  bool ends_below_compaction() const { return ends_below_compaction_; }
  // The bytes of the entries built.
  std::uint64_t entry_bytes() const { return entry_bytes_; }

  // One entry of the branch (not a system message) while the window is open; `persona`
  // is what its child on the branch named. An entry a worker wrote already is taken as
  // it is; any other is parsed again here.
  void take(const BranchStep& step, const CompanionPersona& persona) {
    const SessionLineFields& f = step.fields;
    const std::string_view id = *f.id;
    const bool has_role = f.message_is_object && f.role.has_value();
    const bool closes = f.type == "compaction" && f.first_kept_entry_id.has_value();
    Item item{std::string(id), has_role, closes, step.offset, std::nullopt};
    if (!exceeded_ && scanned_end_ - step.offset > kTranscriptMaxWindowBytes) {
      exceeded_ = true;
      for (Item& built : items_) built.entry.reset();
      entry_bytes_ = 0;
    }
    // Edits stand after their targets: met from the leaf, an edit comes first.
    if (f.type == "context_edit" && f.target_id && !f.replacement_json.empty()) {
      edits_.try_emplace(std::string(*f.target_id), std::string(f.replacement_json));
    }
    const auto edit = has_role ? edits_.find(item.id) : edits_.end();
    if (edit != edits_.end() && edit->second == kLeftOut) {
      // Pi sends nothing of it.
    } else if (!exceeded_ && has_role && edit != edits_.end()) {
      std::string entry;
      if (parser_.parse(step.block.text(step.line), step.block.readable_after(step.line), wants_,
                        full_) &&
          write_edited_entry_head(full_, edit->second, detail_, edit_parser_, entry)) {
        finish_entry(entry, f.role == "user", persona);
        item.entry = std::move(entry);
      }
    } else if (!exceeded_ && has_role) {
      const TextSpan& own = step.block.line(step.line).record.texts[kTextOwn];
      std::string entry;
      bool written = false;
      if (own.size != kAbsentSpan) {
        entry.assign(step.block.span(own));
        written = true;
      } else if (parser_.parse(step.block.text(step.line), step.block.readable_after(step.line),
                               wants_, full_)) {
        written = write_entry_head(full_, detail_, entry);
      }
      if (written) {
        finish_entry(entry, f.role == "user", persona);
        item.entry = std::move(entry);
      }
    }
    if (item.entry) entry_bytes_ += item.entry->size();
    if (!whole_branch_ && !target_) ids_.emplace(item.id, items_.size());
    items_.push_back(std::move(item));
    if (whole_branch_) return;
    if (!target_) {
      if (!closes) return;
      target_ = std::string(*f.first_kept_entry_id);
      if (*target_ == id) {
        done_ = true;
      } else if (const auto found = ids_.find(*target_); found != ids_.end()) {
        // The chapter starts at an entry below its compaction.
        if (exceeded_) needs_forward_ = true;
        for (std::size_t at = found->second + 1; at < items_.size(); ++at) {
          if (items_[at].entry) entry_bytes_ -= items_[at].entry->size();
        }
        items_.resize(found->second + 1);
        ends_below_compaction_ = true;
        done_ = true;
      }
      ids_.clear();
      return;
    }
    if (id == *target_) done_ = true;
  }

  std::size_t count() const { return items_.size(); }
  std::size_t roles() const {
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.has_role; }));
  }
  std::size_t closures() const {
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.closes; }));
  }
  bool holds(std::string_view id) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; });
  }
  // The window's first entry (the one furthest up), when it has one.
  const std::string* first_id() const { return items_.empty() ? nullptr : &items_.back().id; }
  std::uint64_t first_offset() const { return items_.empty() ? 0 : items_.back().offset; }

  // The entries shown (those with a role that no edit leaves out).
  std::size_t shown() const {
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.entry; }));
  }

  // Moves the entries shown, root first, to the end of `out`.
  void move_entries(std::vector<std::string>& out) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->entry) out.push_back(std::move(*it->entry));
    }
  }

 private:
  struct Item {
    std::string id;
    bool has_role = false;
    bool closes = false;
    std::uint64_t offset = 0;
    std::optional<std::string> entry;
  };

  const bool whole_branch_;
  const PiTranscriptDetail detail_;
  const SessionLineWants wants_;
  const std::uint64_t scanned_end_;
  std::vector<Item> items_;  // leaf first
  std::optional<std::string> target_;
  std::unordered_map<std::string, std::size_t> ids_;
  std::unordered_map<std::string, std::string> edits_;  // target id, replacement
  std::uint64_t entry_bytes_ = 0;
  bool done_ = false;
  bool exceeded_ = false;
  bool needs_forward_ = false;
  bool ends_below_compaction_ = false;
  SessionLineParser parser_;
  SessionLineParser edit_parser_;
  SessionLineFields full_;
};

// The windows of the chapters an answer covers, read in one walk from the leaf up: the
// newest chapter's, then, while more are asked for, each chapter above it by the same
// rule, as its own window (so a context edit applies within its own chapter, as on a page
// of that chapter alone). The chapters end early once their entries hold `max_bytes`,
// and after a chapter whose start stood below its
// compaction, since the walk has already passed entries of the chapter above it.
class ChapterWindows {
 public:
  ChapterWindows(bool whole_branch, std::size_t chapters, std::uint64_t max_bytes,
                 PiTranscriptDetail detail, std::uint64_t end)
      : whole_branch_(whole_branch),
        chapters_(std::max<std::size_t>(chapters, 1)),
        max_bytes_(max_bytes),
        detail_(detail) {
    windows_.emplace_back(whole_branch, detail, end);
  }

  // Every chapter asked for is read: an entry met now lies above them.
  bool done() const { return windows_.back().done() && !takes_another(); }
  bool exceeded() const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [](const WindowFromEnd& w) { return w.exceeded(); });
  }
  bool needs_forward() const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [](const WindowFromEnd& w) { return w.needs_forward(); });
  }

  void take(const BranchStep& step, const CompanionPersona& persona) {
    if (windows_.back().done()) {
      earlier_bytes_ += windows_.back().entry_bytes();
      const std::uint64_t end = windows_.back().first_offset();
      windows_.emplace_back(false, detail_, end);
    }
    windows_.back().take(step, persona);
  }

  std::size_t chapters() const { return windows_.size(); }
  std::size_t count() const {
    return sum([](const WindowFromEnd& w) { return w.count(); });
  }
  std::size_t roles() const {
    return sum([](const WindowFromEnd& w) { return w.roles(); });
  }
  std::size_t closures() const {
    return sum([](const WindowFromEnd& w) { return w.closures(); });
  }
  bool holds(std::string_view id) const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const WindowFromEnd& w) { return w.holds(id); });
  }
  // The first entry of the chapters (the one furthest up), when they have one.
  const std::string* first_id() const { return windows_.back().first_id(); }
  std::uint64_t first_offset() const { return windows_.back().first_offset(); }
  // The newest chapter alone: its first entry and the entries it shows.
  const WindowFromEnd& newest() const { return windows_.front(); }

  // The entries shown, root first, as one JSON array.
  std::string entries() {
    std::vector<std::string> entries;
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) it->move_entries(entries);
    return array_of(entries);
  }

 private:
  bool takes_another() const {
    const WindowFromEnd& last = windows_.back();
    return !whole_branch_ && windows_.size() < chapters_ && !last.ends_below_compaction() &&
           earlier_bytes_ + last.entry_bytes() < max_bytes_;
  }
  template <class Of>
  std::size_t sum(Of of) const {
    std::size_t total = 0;
    for (const WindowFromEnd& window : windows_) total += of(window);
    return total;
  }

  const bool whole_branch_;
  const std::size_t chapters_;
  const std::uint64_t max_bytes_;
  const PiTranscriptDetail detail_;
  std::deque<WindowFromEnd> windows_;  // newest first
  std::uint64_t earlier_bytes_ = 0;    // of the windows before the last
};

// The whole summary in one pass from the leaf up.
class InspectFromEnd final : public BranchVisitor {
 public:
  InspectFromEnd(PiTranscriptScope scope, PiTranscriptDetail detail,
                 const PiTranscriptPaging& paging)
      : scope_(scope),
        detail_(detail),
        chapters_(paging.chapters),
        max_bytes_(paging.chapters_bytes) {}

  bool step(const BranchStep& step) override {
    const SessionLineFields& f = step.fields;
    const CompanionPersona carried = carried_;
    carried_ = companion_persona_of(f);
    // A system message is in the ancestry only; the persona its child named is nobody's.
    if (step.system) return true;
    if (!window_) {
      window_.emplace(scope_ == PiTranscriptScope::complete, chapters_, max_bytes_, detail_,
                      step.scanned_end);
    }
    const std::string_view id = *f.id;
    const std::size_t distance = count_++;
    if (distance == 0) {
      leaf_id_ = std::string(id);
      leaf_is_compaction_ = f.type == "compaction";
    }
    const bool has_role = f.message_is_object && f.role.has_value();
    const bool compaction = f.type == "compaction";
    if (compaction) ++compactions_;
    if (has_role) ++roles_;

    // Chapter closures: each compaction's first kept entry, moved on to the first entry at
    // or after it that has a role (the nearest such entry met so far).
    if (!pending_.empty()) {
      if (const auto found = pending_.find(std::string(id)); found != pending_.end()) {
        for (const std::size_t at : found->second) closures_[at].first_kept = resolve(id, has_role);
        pending_.erase(found);
      }
    }
    if (compaction && f.first_kept_entry_id) {
      ++closing_compactions_;
      Closure closure = closure_of(f);
      if (closure.first_kept == id) {
        closure.first_kept = resolve(id, has_role);
      } else {
        pending_[closure.first_kept].push_back(closures_.size());
      }
      closures_.push_back(std::move(closure));
    }
    if (has_role) nearest_role_ = std::string(id);

    if (f.role == "user") {
      if (parse_prompt_envelope(f.message_text).source == "unknown") ++unknown_envelopes_;
      if (!incomplete_decided_) {
        incomplete_ = std::string(id);
        incomplete_decided_ = true;
      }
    } else if (f.role == "assistant" && finishes_turn(f.stop_reason)) {
      incomplete_decided_ = true;
    }
    if (detail_ == PiTranscriptDetail::full) {
      turns_.step(TurnSource{id, f.timestamp.value_or(""), f.message_text, f.role == "user",
                             f.role == "assistant", finishes_turn(f.stop_reason)},
                  distance);
    }
    if (!window_->done()) window_->take(step, carried);
    return true;
  }

  // Where the pass could not be sure, the forward reader answers: a chapter whose first
  // kept entry was not met above its compaction may start below it, or off the branch.
  bool needs_forward() const { return (window_ && window_->needs_forward()) || !pending_.empty(); }

  support::Result<Summary, std::string> finish(const PiTranscriptPaging& paging) {
    Summary s;
    if (!window_) return s;  // an empty branch
    if (window_->exceeded()) return refuse(kTranscriptWindowBound);
    s.active = count_;
    s.compactions = compactions_;
    s.unknown_envelopes = unknown_envelopes_;
    s.leaf_id = std::move(leaf_id_);
    s.leaf_is_compaction = leaf_is_compaction_;
    std::reverse(closures_.begin(), closures_.end());
    s.closures = std::move(closures_);
    if (incomplete_ && window_->holds(*incomplete_)) s.incomplete = std::move(incomplete_);
    const std::size_t before_window = count_ - window_->count();
    if (before_window > 0) {
      s.from_id = *window_->first_id();
      s.omitted_entries = roles_ - window_->roles();
      s.omitted_chapters = closing_compactions_ - window_->closures();
      if (paging.paged) s.earlier_cursor = page_cursor_text(window_->first_offset(), *s.from_id);
    }
    s.chapters = window_->chapters();
    if (s.chapters > 1) {
      const WindowFromEnd& current = window_->newest();
      s.current_cursor = page_cursor_text(current.first_offset(), *current.first_id());
      s.current_entries = current.shown();
    }
    s.entries = window_->entries();
    if (detail_ == PiTranscriptDetail::full) s.turns = turns_.finish(count_);
    return s;
  }

 private:
  std::string resolve(std::string_view id, bool has_role) const {
    if (has_role || !nearest_role_) return std::string(id);
    return *nearest_role_;
  }

  const PiTranscriptScope scope_;
  const PiTranscriptDetail detail_;
  const std::size_t chapters_;
  const std::uint64_t max_bytes_;
  std::optional<ChapterWindows> window_;
  CompanionPersona carried_;
  std::size_t count_ = 0;
  std::size_t compactions_ = 0;
  std::size_t closing_compactions_ = 0;
  std::size_t roles_ = 0;
  std::size_t unknown_envelopes_ = 0;
  std::optional<std::string> leaf_id_;
  bool leaf_is_compaction_ = false;
  std::vector<Closure> closures_;  // leaf first
  std::unordered_map<std::string, std::vector<std::size_t>> pending_;
  std::optional<std::string> nearest_role_;
  std::optional<std::string> incomplete_;
  bool incomplete_decided_ = false;
  TurnsFromEnd turns_;
};

// One page: the chapters above the cursor's entry, each up to its start. Once the last
// start is found, the walk goes on only until it meets one more entry that is not a
// system message, to know whether a page lies above.
class PageFromEnd final : public BranchVisitor {
 public:
  PageFromEnd(PiTranscriptDetail detail, std::uint64_t page_end, CompanionPersona from_child,
              const PiTranscriptPaging& paging)
      : window_(false, paging.chapters, paging.chapters_bytes, detail, page_end),
        carried_(from_child) {}

  bool step(const BranchStep& step) override {
    const CompanionPersona carried = carried_;
    carried_ = companion_persona_of(step.fields);
    if (step.system) return true;
    if (window_.done()) {
      more_above_ = true;
      return false;
    }
    window_.take(step, carried);
    return !window_.exceeded();
  }

  bool needs_forward() const { return window_.needs_forward(); }

  support::Result<std::string, std::string> finish() {
    if (window_.exceeded()) return refuse(kTranscriptWindowBound);
    std::optional<std::string> from;
    std::optional<std::string> earlier;
    if (more_above_) {
      from = *window_.first_id();
      earlier = page_cursor_text(window_.first_offset(), *from);
    }
    return page_text(window_.entries(), std::move(from), std::move(earlier), window_.chapters());
  }

 private:
  ChapterWindows window_;
  CompanionPersona carried_;
  bool more_above_ = false;
};

BranchWalkOptions walk_options(std::uint64_t until) {
  BranchWalkOptions options;
  options.rules = BranchRules::strict;
  options.until = until;
  options.max_bytes = kPiSessionMaxBytes;
  options.max_line_bytes = kPiSessionMaxLineBytes;
  options.max_entries = kPiSessionMaxEntries;
  return options;
}

// ---- Forward ------------------------------------------------------------------------------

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

// The page rule on the ancestry of the cursor's entry, in memory: the chapters above it,
// each read again on its own, as the walk from the end reads them.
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
  auto read = chapters_above(source, *scanned, branch.size() - 1, paging.chapters, 0,
                             paging.chapters_bytes, detail);
  if (!read) return std::unexpected(std::move(read).error());
  std::optional<std::string> from_id;
  std::optional<std::string> earlier;
  if (read->from > 0) {
    from_id = branch[read->from].id;
    earlier = page_cursor_text(scanned->offsets[read->from], branch[read->from].id);
  }
  return page_text(array_of(read->texts), std::move(from_id), std::move(earlier), read->chapters);
}

support::Result<std::string, std::string> inspect_page(SessionSource& source,
                                                       const PageCursor& cursor,
                                                       PiTranscriptDetail detail,
                                                       const PiTranscriptPaging& paging,
                                                       SessionReadPath path) {
  if (path == SessionReadPath::forward) return page_forward(source, cursor, detail, paging);
  // The cursor names the line of the page below's first entry, which must still be there.
  auto line = read_line_at(source, cursor.offset, kPiSessionMaxLineBytes);
  if (!line) return page_forward(source, cursor, detail, paging);
  SessionLineParser parser;
  SessionLineFields fields;
  SessionLineWants wants;
  wants.message_text = MessageTextOf::none;
  if (!parser.parse(line->text(), line->readable_after(), wants, fields) || !fields.is_object ||
      fields.id != cursor.id || fields.type == "session" ||
      (fields.message_is_object && fields.role == "system")) {
    return page_forward(source, cursor, detail, paging);
  }
  // The root: nothing above.
  if (!fields.parent_id) return page_text("[]", std::nullopt, std::nullopt, 0);
  const CompanionPersona child = companion_persona_of(fields);
  std::string persona_name = child.name ? std::string(*child.name) : std::string();
  CompanionPersona from_child{
      child.name ? std::optional<std::string_view>(persona_name) : std::nullopt, child.none};
  BranchWalkOptions options = walk_options(cursor.offset);
  options.first_wanted = std::string(*fields.parent_id);
  options.read_all = false;
  PageFromEnd page(detail, cursor.offset, from_child, paging);
  auto walked = walk_branch_from_end(
      source, options, [detail] { return std::make_unique<EntryTextDecoder>(detail); }, page);
  if (!walked || walked->end == BranchWalk::End::fallback || page.needs_forward()) {
    count_forward_reading();
    return page_forward(source, cursor, detail, paging);
  }
  return page.finish();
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
                      finishes_turn(entry.stop_reason)};
  });
}

json pi_transcript_turns_json(const std::vector<PiTranscriptTurn>& turns) {
  return turns_json(std::vector<PiTranscriptTurn>(turns));
}

support::Result<json, std::string> load_pi_transcript_turns(SessionSource& raw,
                                                            SessionReadPath path) {
  auto readable = readable_session(raw);
  if (!readable) return std::unexpected(std::move(readable).error());
  SessionSource& source = (*readable)->source();
  if (path == SessionReadPath::fastest) {
    auto size = source.size();
    if (!size) return refuse(kPiSessionUnreadable);
    class Visitor final : public BranchVisitor {
     public:
      bool step(const BranchStep& step) override {
        if (step.system) return true;
        const SessionLineFields& f = step.fields;
        turns.step(
            TurnSource{*f.id, f.timestamp.value_or(""), f.message_text,
                       f.message_is_object && f.role == "user",
                       f.message_is_object && f.role == "assistant", finishes_turn(f.stop_reason)},
            count++);
        return turns.bytes() <= kTranscriptTurnsMaxBytes;
      }
      TurnsFromEnd turns;
      std::size_t count = 0;
    } visitor;
    SessionLineWants wants;
    wants.message_text = MessageTextOf::turns;
    auto walked =
        walk_branch_from_end(source, walk_options(*size), strict_line_decoder(wants), visitor);
    if (walked && walked->end == BranchWalk::End::walked) {
      if (walked->refusal) return std::unexpected(*walked->refusal);
      if (visitor.turns.bytes() > kTranscriptTurnsMaxBytes) return refuse(kTranscriptAnswerBound);
      return turns_json(visitor.turns.finish(visitor.count));
    }
    count_forward_reading();
  }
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
  SessionLineWants wants;
  wants.message_text = MessageTextOf::turns;
  auto scan = scan_session_branch(
      source, wants, [&](const SessionLineFields& fields, const SessionLinePlace&, std::uint32_t) {
        const bool user = fields.message_is_object && fields.role == "user";
        const bool assistant = fields.message_is_object && fields.role == "assistant";
        if (!user && !assistant) {
          spoken_at.push_back(UINT32_MAX);
          return;
        }
        spoken_at.push_back(static_cast<std::uint32_t>(spoken.size()));
        spoken.push_back(Spoken{std::string(*fields.id), std::string(fields.timestamp.value_or("")),
                                std::string(fields.message_text), user,
                                finishes_turn(fields.stop_reason)});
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
  if (turns_bytes(turns) > kTranscriptTurnsMaxBytes) return refuse(kTranscriptAnswerBound);
  return turns_json(std::move(turns));
}

support::Result<json, std::string> load_dedicated_pi_transcript(platform::ReadOnlyFile& file) {
  FileSessionSource source(file);
  return load_pi_transcript_turns(source);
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

support::Result<std::string, std::string> inspect_pi_transcript_text(
    SessionSource& raw, PiTranscriptScope scope, PiTranscriptDetail detail,
    const PiTranscriptPaging& asked, SessionReadPath path) {
  auto readable = readable_session(raw);
  if (!readable) {
    if (readable.error() == kOlderSessionBound) return std::unexpected(std::move(readable).error());
    return refuse(kTranscriptUnavailable);
  }
  SessionSource& source = (*readable)->source();
  PiTranscriptPaging paging = asked;
  paging.chapters = std::max<std::size_t>(paging.chapters, 1);
  if (paging.before) {
    const auto cursor = parse_page_cursor(*paging.before);
    if (!cursor) return refuse(kTranscriptPageCursorInvalid);
    return inspect_page(source, *cursor, detail, paging, path);
  }
  if (path == SessionReadPath::fastest) {
    auto size = source.size();
    if (!size) return refuse(kTranscriptUnavailable);
    InspectFromEnd visitor(scope, detail, paging);
    SessionLineWants wants;
    // The envelope of every user message is counted; the turns take the answers' texts.
    wants.message_text =
        detail == PiTranscriptDetail::full ? MessageTextOf::turns : MessageTextOf::users;
    auto walked =
        walk_branch_from_end(source, walk_options(*size), strict_line_decoder(wants), visitor);
    if (walked && walked->end == BranchWalk::End::walked && !visitor.needs_forward()) {
      if (walked->refusal) return std::unexpected(*walked->refusal);
      auto summary = visitor.finish(paging);
      if (!summary) return std::unexpected(std::move(summary).error());
      summary->damaged_lines = walked->skipped.damaged;
      return summary_text(*std::move(summary), scope, detail, paging);
    }
    count_forward_reading();
  }
  return inspect_forward(source, scope, detail, paging);
}

support::Result<json, std::string> inspect_pi_transcript_source(SessionSource& source,
                                                                PiTranscriptScope scope,
                                                                PiTranscriptDetail detail,
                                                                const PiTranscriptPaging& paging,
                                                                SessionReadPath path) {
  auto text = inspect_pi_transcript_text(source, scope, detail, paging, path);
  if (!text) return std::unexpected(std::move(text).error());
  auto value = support::parse_json_strict(*text);
  if (!value) return refuse(kTranscriptUnavailable);
  return *std::move(value);
}

support::Result<std::string, std::string> inspect_dedicated_pi_transcript_text(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail, const PiTranscriptPaging& paging) {
  // The gate followed a link to place the file; this reading takes only the file itself.
  if (platform::inspect_entry(session_file) != platform::EntryKind::regular_file) {
    return refuse(kTranscriptUnavailable);
  }
  FileSessionSource source(file);
  return inspect_pi_transcript_text(source, scope, detail, paging);
}

support::Result<json, std::string> inspect_dedicated_pi_transcript(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail, const PiTranscriptPaging& paging) {
  auto text = inspect_dedicated_pi_transcript_text(file, session_file, scope, detail, paging);
  if (!text) return std::unexpected(std::move(text).error());
  auto value = support::parse_json_strict(*text);
  if (!value) return refuse(kTranscriptUnavailable);
  return *std::move(value);
}

}  // namespace tesselin::transcripts

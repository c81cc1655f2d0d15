// The readers from the leaf up: the summary's window (and the chapters above it) in one
// walk, and a page of earlier chapters above a cursor, both without reading the file whole.
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "transcripts/pi_segmenter.h"
#include "transcripts/pi_transcript_parts.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_blocks.h"

namespace tesselin::transcripts::transcript_parts {

namespace {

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

// The window read from the leaf up: every entry is built while the window lasts, and the
// window ends at the entry the first compaction met kept first (the chapter's start). A
// chapter's first entry may stand below its compaction (Pi's own order) or be the
// compaction itself; one that stands above it is looked for among the entries already
// built.
class WindowFromEnd {
 public:
  // A window that `shows` nothing is only walked through, to find where its chapter starts.
  WindowFromEnd(bool whole_branch, PiTranscriptDetail detail, std::uint64_t scanned_end,
                bool shows = true)
      : whole_branch_(whole_branch),
        shows_(shows),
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
    if (!shows_) {
      // Nothing of it is answered.
    } else if (!exceeded_ && scanned_end_ - step.offset > kTranscriptMaxWindowBytes) {
      exceeded_ = true;
      for (Item& built : items_) built.entry.reset();
      entry_bytes_ = 0;
    }
    // Edits stand after their targets: met from the leaf, an edit comes first.
    if (shows_ && f.type == "context_edit" && f.target_id && !f.replacement_json.empty()) {
      edits_.try_emplace(std::string(*f.target_id), std::string(f.replacement_json));
    }
    const auto edit = has_role ? edits_.find(item.id) : edits_.end();
    if (!shows_ || (edit != edits_.end() && edit->second == kLeftOut)) {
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
  const bool shows_;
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
// compaction, since the walk has already passed entries of the chapter above it. The
// first `skip` chapters are walked through and not answered.
class ChapterWindows {
 public:
  ChapterWindows(bool whole_branch, std::size_t chapters, std::uint64_t max_bytes,
                 PiTranscriptDetail detail, std::uint64_t end, std::size_t skip = 0)
      : whole_branch_(whole_branch),
        chapters_(std::max<std::size_t>(chapters, 1)),
        skip_(whole_branch ? 0 : skip),
        max_bytes_(max_bytes),
        detail_(detail) {
    windows_.emplace_back(whole_branch, detail, end, skip_ == 0);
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
      windows_.emplace_back(false, detail_, end, windows_.size() >= skip_);
    }
    windows_.back().take(step, persona);
  }

  // The chapters answered (those walked past are not).
  std::size_t chapters() const { return windows_.size() > skip_ ? windows_.size() - skip_ : 0; }
  // Where the last chapter walked past starts: the answer is what lies above it.
  std::optional<std::string> below_cursor() const {
    if (skip_ == 0 || windows_.size() <= skip_) return std::nullopt;
    const WindowFromEnd& passed = windows_[skip_ - 1];
    return page_cursor_text(passed.first_offset(), *passed.first_id());
  }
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
    for (std::size_t at = windows_.size(); at-- > skip_;) windows_[at].move_entries(entries);
    return array_of(entries);
  }

 private:
  bool takes_another() const {
    const WindowFromEnd& last = windows_.back();
    return !whole_branch_ && (windows_.size() <= skip_ || windows_.size() - skip_ < chapters_) &&
           !last.ends_below_compaction() && earlier_bytes_ + last.entry_bytes() < max_bytes_;
  }
  template <class Of>
  std::size_t sum(Of of) const {
    std::size_t total = 0;
    for (const WindowFromEnd& window : windows_) total += of(window);
    return total;
  }

  const bool whole_branch_;
  const std::size_t chapters_;
  const std::size_t skip_;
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
      : window_(false, paging.chapters, paging.chapters_bytes, detail, page_end, paging.skip),
        paging_(paging),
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
    // The chapters walked past did not lead to one more.
    if (window_.chapters() == 0) return page_text("[]", std::nullopt, std::nullopt, 0, paging_);
    std::optional<std::string> from;
    std::optional<std::string> earlier;
    if (more_above_) {
      from = *window_.first_id();
      earlier = page_cursor_text(window_.first_offset(), *from);
    }
    return page_text(window_.entries(), std::move(from), std::move(earlier), window_.chapters(),
                     paging_, window_.below_cursor());
  }

 private:
  ChapterWindows window_;
  const PiTranscriptPaging paging_;
  CompanionPersona carried_;
  bool more_above_ = false;
};

}  // namespace

BranchWalkOptions walk_options(std::uint64_t until) {
  BranchWalkOptions options;
  options.rules = BranchRules::strict;
  options.until = until;
  options.max_bytes = kPiSessionMaxBytes;
  options.max_line_bytes = kPiSessionMaxLineBytes;
  options.max_entries = kPiSessionMaxEntries;
  return options;
}

std::optional<support::Result<std::string, std::string>> inspect_from_end(
    SessionSource& source, std::uint64_t size, PiTranscriptScope scope, PiTranscriptDetail detail,
    const PiTranscriptPaging& paging) {
  using Answer = support::Result<std::string, std::string>;
  InspectFromEnd visitor(scope, detail, paging);
  SessionLineWants wants;
  // The envelope of every user message is counted; the turns take the answers' texts.
  wants.message_text =
      detail == PiTranscriptDetail::full ? MessageTextOf::turns : MessageTextOf::users;
  auto walked =
      walk_branch_from_end(source, walk_options(size), strict_line_decoder(wants), visitor);
  if (!walked || walked->end != BranchWalk::End::walked || visitor.needs_forward()) {
    return std::nullopt;
  }
  if (walked->refusal) return Answer(std::unexpected(*walked->refusal));
  auto summary = visitor.finish(paging);
  if (!summary) return Answer(std::unexpected(std::move(summary).error()));
  summary->damaged_lines = walked->skipped.damaged;
  return summary_text(*std::move(summary), scope, detail, paging);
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
  if (!fields.parent_id) return page_text("[]", std::nullopt, std::nullopt, 0, paging);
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

}  // namespace tesselin::transcripts::transcript_parts

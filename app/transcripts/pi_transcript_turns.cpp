// The turn rule (each user message with the assistant answer that finished it), met from
// the root or from the leaf, and the completed turns a session file answers.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/unicode.h"
#include "transcripts/pi_transcript_parts.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_branch_scan.h"
#include "transcripts/session_migration.h"

namespace tesselin::transcripts::transcript_parts {

namespace {

using nlohmann::json;

// Puts a blank line between texts and none at the ends: "a" and "b" give "a\n\nb". An empty list
// gives an empty string, which callers take as no answer.
std::string joined(const std::vector<std::string_view>& texts) {
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += texts[i];
  }
  return text;
}

// Applies the turn rule from the root. source_at(at) gives the entry at a branch position, and the
// views in it must stay valid until the loop ends, because the open user entry and the collected
// texts are kept as views and copied only when a turn is made.
template <class SourceAt>
std::vector<PiTranscriptTurn> collect_turns(std::size_t count, const SourceAt& source_at) {
  std::vector<PiTranscriptTurn> turns;
  std::optional<TurnSource> open_user;
  std::vector<std::string_view> texts;
  for (std::size_t at = 0; at < count; ++at) {
    const TurnSource entry = source_at(at);
    // A new user entry replaces one still open, and the texts gathered for the old one go with it,
    // so an unanswered request gives no turn.
    if (entry.user) {
      open_user = entry;
      texts.clear();
      continue;
    }
    // Skips other kinds of entry, and answers met before a user entry or after a turn has closed.
    if (!entry.assistant || !open_user) continue;
    // An answer with only white space adds no text, so it leaves no empty paragraph in the joined
    // answer, but it can still finish the turn.
    const std::string_view text = support::trim_white_space(entry.text);
    if (!text.empty()) texts.push_back(text);
    if (!entry.finishes) continue;
    std::string assistant_text = joined(texts);
    if (!support::trim_white_space(open_user->text).empty() && !assistant_text.empty()) {
      PromptEnvelope envelope = parse_prompt_envelope(open_user->text);
      // entry_count is the branch length up to and including the finishing answer: at position 3
      // it is 4, whatever the entries in between are.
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
    // Closes the turn even when a blank request or answer kept it from being recorded, so later
    // answers are passed over until the next user entry.
    open_user.reset();
    texts.clear();
  }
  return turns;
}

// Adds a fixed 200 bytes per turn to its strings. TurnsFromEnd::step counts the same way, so both
// reading directions meet the size bound at the same point.
std::uint64_t turns_bytes(const std::vector<PiTranscriptTurn>& turns) {
  std::uint64_t bytes = 0;
  for (const PiTranscriptTurn& turn : turns) {
    bytes += turn.user_entry_id.size() + turn.assistant_entry_id.size() + turn.user_text.size() +
             turn.assistant_text.size() + turn.started_at.size() + turn.committed_at.size() + 200;
  }
  return bytes;
}

}  // namespace

// Applies the same rule from the leaf towards the root. A finishing answer is held in end_ while
// the texts before it are gathered, and the user entry that comes next completes the turn.
// distance is the number of entries between this one and the leaf, which is 0 for the leaf itself.
void TurnsFromEnd::step(const TurnSource& entry, std::size_t distance) {
  if (entry.user) {
    if (end_) {
      // The texts were gathered last first, so they are turned round before joining.
      std::reverse(texts_.begin(), texts_.end());
      std::vector<std::string_view> views(texts_.begin(), texts_.end());
      std::string assistant_text = joined(views);
      if (!support::trim_white_space(entry.text).empty() && !assistant_text.empty()) {
        PromptEnvelope envelope = parse_prompt_envelope(entry.text);
        // The sizes must be added before the turn is built, since that moves the id, timestamp,
        // request and answer away.
        bytes_ += entry.id.size() + end_->id.size() + envelope.request.size() +
                  assistant_text.size() + entry.timestamp.size() + end_->timestamp.size() + 200;
        // entry_count holds the distance from the leaf for now, because the length of the branch
        // is not known until the walk ends. finish turns it into a count from the root.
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
    // Cleared even without a turn, so an answer is never paired with a user entry further up the
    // branch.
    end_.reset();
    texts_.clear();
    return;
  }
  if (!entry.assistant) return;
  if (entry.finishes) {
    // The finishing answer nearest the user entry wins: with u1, a1 "stop", a2 "stop", a2 is seen
    // first and a1 then replaces it, as the walk from the root closes at a1. The texts of a2 are
    // dropped with it.
    end_ = End{std::string(entry.id), std::string(entry.timestamp), distance};
    texts_.clear();
  }
  // With no finishing answer seen yet, these texts belong to a turn still open at its end.
  if (!end_) return;
  const std::string_view text = support::trim_white_space(entry.text);
  if (!text.empty()) texts_.emplace_back(text);
}

// Puts the turns in root-first order and corrects their counts: with 4 entries, an answer at the
// leaf has distance 0 and gets 4. It moves the turns out, so it is to be called once, after the
// last step.
std::vector<PiTranscriptTurn> TurnsFromEnd::finish(std::size_t count) {
  std::reverse(turns_.begin(), turns_.end());
  for (PiTranscriptTurn& turn : turns_) turn.entry_count = count - turn.entry_count;
  return std::move(turns_);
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

}  // namespace tesselin::transcripts::transcript_parts

namespace tesselin::transcripts {

using nlohmann::json;
using transcript_parts::collect_turns;
using transcript_parts::finishes_turn;
using transcript_parts::refuse;
using transcript_parts::turns_bytes;
using transcript_parts::turns_json;
using transcript_parts::TurnsFromEnd;
using transcript_parts::TurnSource;
using transcript_parts::walk_options;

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

// Works on a copy because turns_json moves the strings out of the turns it is given.
json pi_transcript_turns_json(const std::vector<PiTranscriptTurn>& turns) {
  return turns_json(std::vector<PiTranscriptTurn>(turns));
}

// On the fastest path the file is walked from its end first, and if that gives no final answer it
// is read forward from the start. Both ways give turns under the same size bound.
support::Result<json, std::string> load_pi_transcript_turns(SessionSource& raw,
                                                            SessionReadPath path) {
  auto readable = readable_session(raw);
  if (!readable) return std::unexpected(std::move(readable).error());
  // Belongs to the object in readable, which must therefore live as long as this reference is
  // used.
  SessionSource& source = (*readable)->source();
  if (path == SessionReadPath::fastest) {
    auto size = source.size();
    if (!size) return refuse(kPiSessionUnreadable);
    class Visitor final : public BranchVisitor {
     public:
      bool step(const BranchStep& step) override {
        // The system message is not counted, so the distances match a branch in which it is no
        // entry.
        if (step.system) return true;
        const SessionLineFields& f = step.fields;
        // The count is passed before it is raised, so the leaf gets distance 0 and the final count
        // is the number of entries stepped through.
        turns.step(
            TurnSource{*f.id, f.timestamp.value_or(""), f.message_text,
                       f.message_is_object && f.role == "user",
                       f.message_is_object && f.role == "assistant", finishes_turn(f.stop_reason)},
            count++);
        // Returning false ends the walk as soon as the turns outgrow the bound, without reading
        // the rest.
        return turns.bytes() <= kTranscriptTurnsMaxBytes;
      }
      TurnsFromEnd turns;
      std::size_t count = 0;
    } visitor;
    SessionLineWants wants;
    wants.message_text = MessageTextOf::turns;
    auto walked =
        walk_branch_from_end(source, walk_options(*size), strict_line_decoder(wants), visitor);
    // Only a completed walk decides the answer or the refusal. An error or another end falls
    // through to the forward reading below.
    if (walked && walked->end == BranchWalk::End::walked) {
      if (walked->refusal) return std::unexpected(*walked->refusal);
      // A walk stopped for size holds only the later turns, so it is refused rather than answered
      // in part.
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
  // The callback adds one element to spoken_at per call, which keeps its index equal to the entry
  // number. The fields are copied into Spoken, since the turns are built only after the scan.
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
    // scan->branch lists entry numbers, so messages held from abandoned branches are never looked
    // up.
    const std::uint32_t slot = spoken_at[scan->branch[at]];
    // An entry that is neither user nor assistant gives an empty source. It changes no turn but
    // keeps its position, so entry_count still includes it.
    if (slot == UINT32_MAX) return TurnSource{};
    const Spoken& entry = spoken[slot];
    return TurnSource{entry.id,   entry.timestamp, entry.text,
                      entry.user, !entry.user,     entry.finishes};
  });
  // Frees the held messages before the JSON is built. The turns own their strings by now, so
  // nothing refers to these any more.
  spoken = {};
  if (turns_bytes(turns) > kTranscriptTurnsMaxBytes) return refuse(kTranscriptAnswerBound);
  return turns_json(std::move(turns));
}

support::Result<json, std::string> load_dedicated_pi_transcript(platform::ReadOnlyFile& file) {
  FileSessionSource source(file);
  return load_pi_transcript_turns(source);
}

}  // namespace tesselin::transcripts

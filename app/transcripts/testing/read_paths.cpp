#include "transcripts/testing/read_paths.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "transcripts/pi_context_stats.h"
#include "transcripts/pi_segmenter.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/pi_session_leaf.h"
#include "transcripts/pi_transcript.h"
#include "transcripts/session_branch_walk.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts::for_testing {
namespace {

using nlohmann::json;
using Answer = support::Result<json, std::string>;

std::string shown(const Answer& answer) {
  if (!answer) return "refused: " + answer.error();
  std::string text = answer->dump();
  if (text.size() > 600) text = text.substr(0, 600) + "...";
  return text;
}

bool same(const Answer& a, const Answer& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

class Comparison {
 public:
  explicit Comparison(std::string_view text) : text_(text) {}

  // Asks `read` both ways; answers the way from the end's answer.
  template <class Read>
  Answer both(const std::string& what, const Read& read) {
    TextSessionSource fast_source(text_);
    TextSessionSource forward_source(text_);
    Answer fast = read(fast_source, SessionReadPath::fastest);
    Answer forward = read(forward_source, SessionReadPath::forward);
    if (!same(fast, forward)) {
      if (fast && forward) {
        // What turns the forward answer into the other, as a JSON patch.
        std::string patch = json::diff(*forward, *fast).dump();
        if (patch.size() > 1200) patch = patch.substr(0, 1200) + "...";
        differences_.push_back(what + ": from the end differs from forward by " + patch);
      } else {
        differences_.push_back(what + ": from the end " + shown(fast) + ", forward " +
                               shown(forward));
      }
    }
    return fast;
  }

  std::vector<std::string> take() { return std::move(differences_); }

 private:
  std::string_view text_;
  std::vector<std::string> differences_;
};

const char* scope_name(PiTranscriptScope scope) {
  return scope == PiTranscriptScope::complete ? "complete" : "current_segment";
}

// The pages above the first cursor, each asked both ways, while the cursors agree; the
// entries of the pages from the end, root first, or nothing when one was refused.
std::optional<json> compare_pages(Comparison& compare, PiTranscriptDetail detail,
                                  const json& first) {
  std::vector<json> pages;
  std::optional<std::string> cursor;
  if (first.contains("window") && first["window"].value("earlierCursor", json()).is_string()) {
    cursor = first["window"]["earlierCursor"].get<std::string>();
  }
  for (int page = 0; cursor && page < 300; ++page) {
    const PiTranscriptPaging paging{.paged = true, .before = cursor};
    auto answer = compare.both("page " + std::to_string(page) + " before " + *cursor,
                               [&](SessionSource& source, SessionReadPath path) {
                                 return inspect_pi_transcript_source(
                                     source, PiTranscriptScope::complete, detail, paging, path);
                               });
    if (!answer) return std::nullopt;
    pages.push_back((*answer)["entries"]);
    const json& earlier = (*answer)["window"]["earlierCursor"];
    cursor =
        earlier.is_string() ? std::optional<std::string>(earlier.get<std::string>()) : std::nullopt;
  }
  json entries = json::array();
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
    for (const json& entry : *page) entries.push_back(entry);
  }
  for (const json& entry : first["entries"]) entries.push_back(entry);
  return entries;
}

// The turns of the file by its own entries: each user entry with the next assistant one.
std::vector<ConversationSegmentTurn> turns_of(std::string_view text) {
  std::vector<ConversationSegmentTurn> turns;
  auto branch = parse_dedicated_pi_session_jsonl(text, PiSessionEntryForm::light);
  if (!branch) return turns;
  std::optional<std::string> user;
  for (const PiSessionEntry& entry : *branch) {
    if (entry.role == "user") user = entry.id;
    if (entry.role == "assistant" && user) {
      turns.push_back({"turn-" + std::to_string(turns.size()), *user, entry.id});
      user.reset();
    }
  }
  // One whose entries are not in the file.
  turns.push_back({"turn-elsewhere", "nowhere", "nobody"});
  return turns;
}

}  // namespace

std::vector<std::string> read_path_differences(std::string_view text) {
  Comparison compare(text);
  std::vector<std::string> differences;
  for (const PiTranscriptDetail detail : {PiTranscriptDetail::full, PiTranscriptDetail::view}) {
    const char* detail_name = detail == PiTranscriptDetail::full ? "full" : "view";
    std::optional<json> paged_together;
    std::optional<json> complete;
    for (const PiTranscriptScope scope :
         {PiTranscriptScope::current_segment, PiTranscriptScope::complete}) {
      for (const bool paged : {false, true}) {
        const PiTranscriptPaging paging{.paged = paged, .before = std::nullopt};
        auto first =
            compare.both(std::string("inspect ") + scope_name(scope) + " " + detail_name +
                             (paged ? " paged" : ""),
                         [&](SessionSource& source, SessionReadPath path) {
                           return inspect_pi_transcript_source(source, scope, detail, paging, path);
                         });
        if (first && paged && scope == PiTranscriptScope::current_segment) {
          paged_together = compare_pages(compare, detail, *first);
        }
        if (first && !paged && scope == PiTranscriptScope::complete) {
          complete = (*first)["entries"];
        }
      }
    }
    // The pages put together are the complete branch.
    if (paged_together && complete && *paged_together != *complete) {
      differences.push_back(std::string("pages put together, ") + detail_name + ": " +
                            paged_together->dump().substr(0, 600) + ", complete " +
                            complete->dump().substr(0, 600));
    }
  }
  static_cast<void>(compare.both("turns", [](SessionSource& source, SessionReadPath path) {
    return load_pi_transcript_turns(source, path);
  }));
  static_cast<void>(compare.both("user entries", [](SessionSource& source, SessionReadPath path) {
    return load_pi_user_entries_source(source, {}, path);
  }));
  std::optional<std::string> cursor;
  bool first_page = true;
  for (int page = 0; (first_page || cursor) && page < 300; ++page) {
    const PiUserEntriesPaging paging{.paged = true, .before = cursor};
    auto answer = compare.both("user entries page " + std::to_string(page),
                               [&](SessionSource& source, SessionReadPath path) {
                                 return load_pi_user_entries_source(source, paging, path);
                               });
    first_page = false;
    if (!answer) break;
    const json& earlier = (*answer)["earlierCursor"];
    cursor =
        earlier.is_string() ? std::optional<std::string>(earlier.get<std::string>()) : std::nullopt;
  }
  static_cast<void>(
      compare.both("context statistics", [](SessionSource& source, SessionReadPath path) {
        return pi_session_context_stats_of_source(source, path);
      }));
  const PiSegmentRequest request{"j", "t", 1, "s", turns_of(text)};
  static_cast<void>(compare.both("segments", [&](SessionSource&, SessionReadPath path) {
    return build_pi_segments_from_text(text, request, path);
  }));
  for (std::string& difference : compare.take()) differences.push_back(std::move(difference));
  return differences;
}

std::size_t forward_readings() { return forward_readings_for_testing(); }

}  // namespace tesselin::transcripts::for_testing

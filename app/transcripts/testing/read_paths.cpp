#include "transcripts/testing/read_paths.h"

#include <optional>
#include <set>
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

std::optional<std::string> cursor_of(const json& answer, const char* key = "earlierCursor") {
  if (!answer.contains("window")) return std::nullopt;
  const json& value = answer["window"].value(key, json());
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// One chapter's page, as it was asked for.
struct Page {
  std::string before;
  json entries;
  std::optional<std::string> earlier;
};

// The pages above the first cursor, one chapter each, each asked both ways, while the
// cursors agree; nothing when one was refused.
std::optional<std::vector<Page>> compare_pages(Comparison& compare, PiTranscriptDetail detail,
                                               const json& first) {
  std::vector<Page> pages;
  std::optional<std::string> cursor = cursor_of(first);
  for (int page = 0; cursor && page < 300; ++page) {
    const PiTranscriptPaging paging{.paged = true, .before = cursor};
    auto answer = compare.both("page " + std::to_string(page) + " before " + *cursor,
                               [&](SessionSource& source, SessionReadPath path) {
                                 return inspect_pi_transcript_source(
                                     source, PiTranscriptScope::complete, detail, paging, path);
                               });
    if (!answer) return std::nullopt;
    pages.push_back(Page{*cursor, (*answer)["entries"], cursor_of(*answer)});
    cursor = pages.back().earlier;
  }
  return pages;
}

// The entries of the first `count` pages, root first, then `after`.
json put_together(const std::vector<Page>& pages, std::size_t count, const json& after) {
  json entries = json::array();
  for (std::size_t at = count; at-- > 0;) {
    for (const json& entry : pages[at].entries) entries.push_back(entry);
  }
  for (const json& entry : after) entries.push_back(entry);
  return entries;
}

// Several chapters asked for in one answer, both ways: the current chapter's summary that
// reaches further back, and a page of several chapters from the first cursor. Each must be
// the pages one by one put together, for as many chapters as it says it holds; with a
// bound of one byte, an answer holds one chapter.
void compare_chapters(Comparison& compare, PiTranscriptDetail detail, const json& first,
                      const std::vector<Page>& pages, std::vector<std::string>& differences) {
  const char* detail_name = detail == PiTranscriptDetail::full ? "full" : "view";
  for (const std::size_t chapters : {std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    for (const std::uint64_t bound : {kTranscriptChaptersAnswerBytes, std::uint64_t{1}}) {
      const std::string asked = std::string(detail_name) + " chapters " + std::to_string(chapters) +
                                " bound " + std::to_string(bound);
      const PiTranscriptPaging paging{
          .paged = true, .before = std::nullopt, .chapters = chapters, .chapters_bytes = bound};
      auto summary = compare.both(
          "inspect current_segment " + asked, [&](SessionSource& source, SessionReadPath path) {
            return inspect_pi_transcript_source(source, PiTranscriptScope::current_segment, detail,
                                                paging, path);
          });
      if (summary) {
        const json& window = (*summary)["window"];
        const std::size_t count = window.value("chapterCount", std::size_t{0});
        if (count < 1 || count > chapters || count - 1 > pages.size() ||
            (bound == 1 && !first["entries"].empty() && count != 1)) {
          differences.push_back("summary of " + asked + " holds " + std::to_string(count) +
                                " chapters of " + std::to_string(pages.size() + 1));
        } else {
          const std::optional<std::string> earlier =
              count == 1 ? cursor_of(first) : pages[count - 2].earlier;
          if ((*summary)["entries"] != put_together(pages, count - 1, first["entries"]) ||
              cursor_of(*summary) != earlier) {
            differences.push_back("summary of " + asked + " is not its pages put together");
          }
          if (count > 1 && (cursor_of(*summary, "currentCursor") != cursor_of(first) ||
                            window.value("currentEntryCount", json()) != first["entries"].size())) {
            differences.push_back("summary of " + asked + " does not name its current chapter");
          }
        }
      }
      if (pages.empty()) continue;
      const PiTranscriptPaging from_cursor{.paged = true,
                                           .before = pages.front().before,
                                           .chapters = chapters,
                                           .chapters_bytes = bound};
      auto page = compare.both("page " + asked, [&](SessionSource& source, SessionReadPath path) {
        return inspect_pi_transcript_source(source, PiTranscriptScope::complete, detail,
                                            from_cursor, path);
      });
      if (!page) continue;
      const std::size_t count = (*page)["window"].value("chapterCount", std::size_t{0});
      // An empty chapter adds no bytes, so a one-byte bound ends the answer only after a
      // chapter that holds an entry.
      if (count < 1 || count > chapters || count > pages.size() ||
          (bound == 1 && !pages.front().entries.empty() && count != 1)) {
        differences.push_back("page of " + asked + " holds " + std::to_string(count) +
                              " chapters of " + std::to_string(pages.size()));
      } else if ((*page)["entries"] != put_together(pages, count, json::array()) ||
                 cursor_of(*page) != pages[count - 1].earlier) {
        differences.push_back("page of " + asked + " is not its pages put together");
      }
    }
  }
}

// Pages that pass over chapters, both ways: from the first cursor, skipping k chapters
// answers what the one-chapter pages from page k on hold, named by page k's cursor; and
// nothing once the walk cannot pass k chapters (the root comes first, or a chapter passed
// starts below its compaction, where a page of several chapters stops too).
void compare_skips(Comparison& compare, PiTranscriptDetail detail, const std::vector<Page>& pages,
                   std::vector<std::string>& differences) {
  if (pages.empty()) return;
  const char* detail_name = detail == PiTranscriptDetail::full ? "full" : "view";
  const auto read = [&](const std::string& what, const PiTranscriptPaging& paging) {
    return compare.both(what, [&](SessionSource& source, SessionReadPath path) {
      return inspect_pi_transcript_source(source, PiTranscriptScope::complete, detail, paging,
                                          path);
    });
  };
  // How far one walk goes: to the first chapter that starts below its compaction.
  auto all = read(std::string("page of every chapter ") + detail_name,
                  {.paged = true, .before = pages.front().before, .chapters = pages.size() + 1});
  if (!all) return;
  const std::size_t walkable = (*all)["window"].value("chapterCount", std::size_t{0});
  // The first few, the middle, and the last ones (past the walk too): each skip walks as
  // far as the chapters it passes, so asking every one would cost the square of them.
  std::set<std::size_t> skips;
  for (const std::size_t skip : {std::size_t{1}, std::size_t{2}, std::size_t{3}, pages.size() / 2,
                                 walkable - 1, walkable, pages.size() - 1, pages.size()}) {
    if (skip >= 1 && skip <= pages.size()) skips.insert(skip);
  }
  for (const std::size_t skip : skips) {
    for (const std::size_t chapters : {std::size_t{1}, std::size_t{2}}) {
      const std::string asked = std::string(detail_name) + " skip " + std::to_string(skip) +
                                " chapters " + std::to_string(chapters);
      auto page =
          read("page " + asked,
               {.paged = true, .before = pages.front().before, .chapters = chapters, .skip = skip});
      if (!page) continue;
      const json& window = (*page)["window"];
      const std::size_t count = window.value("chapterCount", std::size_t{0});
      if (skip >= walkable) {
        if (count != 0 || !(*page)["entries"].empty() || cursor_of(*page) ||
            cursor_of(*page, "belowCursor")) {
          differences.push_back("page of " + asked + " answers chapters past the walk");
        }
        continue;
      }
      if (count < 1 || count > chapters || skip + count > pages.size()) {
        differences.push_back("page of " + asked + " holds " + std::to_string(count) +
                              " chapters of " + std::to_string(pages.size()));
        continue;
      }
      const std::vector<Page> answered(pages.begin() + static_cast<std::ptrdiff_t>(skip),
                                       pages.begin() + static_cast<std::ptrdiff_t>(skip + count));
      if ((*page)["entries"] != put_together(answered, count, json::array()) ||
          cursor_of(*page) != answered.back().earlier ||
          cursor_of(*page, "belowCursor") != pages[skip].before) {
        differences.push_back("page of " + asked + " is not the pages it skips to");
      }
    }
  }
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
          if (auto pages = compare_pages(compare, detail, *first)) {
            paged_together = put_together(*pages, pages->size(), (*first)["entries"]);
            compare_chapters(compare, detail, *first, *pages, differences);
            compare_skips(compare, detail, *pages, differences);
          }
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

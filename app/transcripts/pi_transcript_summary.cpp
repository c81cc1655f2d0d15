// The summary of a window and a page of earlier chapters, written as JSON text in their
// declared member order.
#include <string>
#include <utility>

#include "support/json_writer.h"
#include "transcripts/pi_segmenter.h"
#include "transcripts/pi_transcript_parts.h"

namespace tesselin::transcripts::transcript_parts {

// Turns the findings of either branch reader into JSON text, appending straight to one string
// instead of building a document tree. Compactions are first reduced to closures here, and the
// caller must pass one whose first kept entry id is set, since it is dereferenced unchecked. The
// summary and page writers then nest several Records over the same string, so an inner Record must
// be closed before its outer one writes again. Entries arrive as finished JSON and are pasted in
// verbatim.
Closure closure_of(const SessionLineFields& compaction) {
  Closure closure{std::string(*compaction.first_kept_entry_id), std::nullopt, std::nullopt};
  if (compaction.summary) closure.summary_head = pi_summary_head(*compaction.summary);
  // An empty timestamp counts as none, so closedAt is later written as null, not as "".
  if (compaction.timestamp && !compaction.timestamp->empty()) {
    closure.closed_at = std::string(*compaction.timestamp);
  }
  return closure;
}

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
  // The array is written by hand after its key. A Record places commas only between its own
  // members, so the loop adds those between closures: two give [{...},{...}], none gives [].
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
  // Other details omit the turns member altogether. The turns are moved out here, so s.turns must
  // not be read afterwards.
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
    // The current cursor and its entry count appear together or not at all, whereas a missing
    // earlierCursor is written as null.
    if (s.current_cursor) {
      window.text("currentCursor", *s.current_cursor).count("currentEntryCount", s.current_entries);
    }
  }
  window.close();
  summary.close();
  return text;
}

std::string page_text(std::string entries, std::optional<std::string> from_id,
                      std::optional<std::string> earlier_cursor, std::size_t chapters,
                      const PiTranscriptPaging& paging, std::optional<std::string> below_cursor) {
  std::string text;
  text.reserve(entries.size() + 256);
  Record page(text);
  page.text("schemaVersion", "0.1.0").raw("entries", entries).key("window");
  Record window(text);
  window.text("scope", "chapter")
      .text("fromEntryId", view_of(from_id))
      .text("earlierCursor", view_of(earlier_cursor))
      .count("chapterCount", chapters);
  // With skip 0 the member is absent; with a skip but no cursor it is present as null, so a reader
  // can tell the two apart.
  if (paging.skip > 0) window.text("belowCursor", view_of(below_cursor));
  window.close();
  page.close();
  return text;
}

}  // namespace tesselin::transcripts::transcript_parts

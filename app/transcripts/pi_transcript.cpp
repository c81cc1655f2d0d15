/*
 * Answers a Pi transcript as JSON text, choosing how the session is read. A request with a cursor
 * goes to the page reader; any other is tried from the file's end when the fastest path is asked
 * for, and otherwise read forward. The variants that return a JSON value produce the same text
 * first and parse it back, so both forms come from one route.
 */
#include "transcripts/pi_transcript.h"

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "support/json_reader.h"
#include "transcripts/page_cursor.h"
#include "transcripts/pi_transcript_parts.h"
#include "transcripts/session_migration.h"

namespace tesselin::transcripts {

using nlohmann::json;
using transcript_parts::inspect_forward;
using transcript_parts::inspect_from_end;
using transcript_parts::inspect_page;
using transcript_parts::refuse;

// A missing scope means the complete transcript; an unknown word is refused and not replaced by
// that default.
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
    // The bound on older sessions keeps its own message, while other failures to open the session
    // become the general one.
    if (readable.error() == kOlderSessionBound) return std::unexpected(std::move(readable).error());
    return refuse(kTranscriptUnavailable);
  }
  SessionSource& source = (*readable)->source();
  PiTranscriptPaging paging = asked;
  // Zero chapters would ask for nothing, so the count is raised to 1; larger counts stay as asked.
  paging.chapters = std::max<std::size_t>(paging.chapters, 1);
  // A cursor settles the kind of answer: `scope` is not passed on, and the page reader receives
  // `path` to choose its own way of reading. An unreadable cursor is refused before any page is
  // read.
  if (paging.before) {
    const auto cursor = parse_page_cursor(*paging.before);
    if (!cursor) return refuse(kTranscriptPageCursorInvalid);
    return inspect_page(source, *cursor, detail, paging, path);
  }
  if (path == SessionReadPath::fastest) {
    auto size = source.size();
    // A source that cannot tell its size is refused at once, without trying the forward reading.
    if (!size) return refuse(kTranscriptUnavailable);
    // No answer here is not yet a failure: the same source is then read forward, and that result
    // is final.
    if (auto answer = inspect_from_end(source, *size, scope, detail, paging)) {
      return *std::move(answer);
    }
    count_forward_reading();
  }
  return inspect_forward(source, scope, detail, paging);
}

// Parsing back costs a second pass over the answer, so callers that only forward JSON can take the
// text form. Text that does not parse is reported as an unavailable transcript.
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
  // The source is built on the caller's open file and lives only for this call, so the answer is
  // returned as a string of its own.
  FileSessionSource source(file);
  return inspect_pi_transcript_text(source, scope, detail, paging);
}

support::Result<json, std::string> inspect_dedicated_pi_transcript(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail, const PiTranscriptPaging& paging) {
  // The check of the path happens inside this call, so a link is refused here too.
  auto text = inspect_dedicated_pi_transcript_text(file, session_file, scope, detail, paging);
  if (!text) return std::unexpected(std::move(text).error());
  auto value = support::parse_json_strict(*text);
  if (!value) return refuse(kTranscriptUnavailable);
  return *std::move(value);
}

}  // namespace tesselin::transcripts

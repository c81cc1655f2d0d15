/*
 * Keeps the outbox's side logs as JSON Lines files of bounded length and builds the failure and
 * conflict records that go into them. Adding a record reads the log, drops the oldest records
 * beyond the limit and replaces the whole file by a staged write. Since this is a read followed by
 * a rewrite, two writers of one log must not overlap, or one loses its records. Logging is best
 * effort: a log that cannot be read or written does not fail the caller.
 */
#include "append_outbox/outbox_logs.h"

#include <algorithm>
#include <set>

#include "append_outbox/outbox_json.h"
#include "platform/files.h"
#include "platform/read_only_file.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text_lines.h"
#include "support/unicode.h"

namespace tesselin::append_outbox {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole log, or its last kLogReadMaxBytes when it is larger (the first, cut line is
// then dropped). Nothing when there is no log or it cannot be read.
std::optional<std::string> read_log_text(const fs::path& path, bool& exists) {
  // Both a missing and an unreadable log return nothing, so this flag is what lets the append
  // start a new log in one case and leave the file alone in the other.
  exists = false;
  const platform::EntryKind kind = platform::inspect_entry(path);
  if (kind == platform::EntryKind::missing) return std::nullopt;
  exists = true;
  if (kind != platform::EntryKind::regular_file) return std::nullopt;
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return std::nullopt;
  auto identity = file->identity();
  if (!identity) return std::nullopt;
  const bool cut = identity->size > kLogReadMaxBytes;
  if (cut && !file->seek_to(identity->size - kLogReadMaxBytes)) return std::nullopt;
  std::string text;
  std::vector<char> buffer(1 << 16);
  // Bounded as well as ended by end of file, because the log may grow after its size was taken.
  while (text.size() < kLogReadMaxBytes) {
    auto got = file->read(buffer.data(), buffer.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    text.append(buffer.data(), std::min<std::size_t>(*got, kLogReadMaxBytes - text.size()));
  }
  // The start of the window may fall inside a line, so everything up to the first line feed goes.
  // Without a line feed in the window, nothing is left.
  if (cut) {
    const std::size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  return text;
}

std::vector<json> parse_records(std::string_view text) {
  // The lines are views into this string, so it must outlive the loop.
  const std::string valid = support::to_valid_utf8_lossy(text);
  std::vector<json> records;
  for (const std::string_view line : support::split_lines(valid)) {
    if (support::trim_white_space(line).empty()) continue;
    auto value = support::parse_json_strict(line);
    // A line that does not parse is skipped, and the next append then rewrites the log without it.
    if (value) records.push_back(std::move(*value));
  }
  return records;
}

std::string now_text(const support::Clock& clock) {
  return support::format_rfc3339_millis(clock.now());
}

void add_differences(const json& a, const json& b, std::string_view prefix, bool skip_messages,
                     std::vector<std::string>& out) {
  // The set merges the keys of both sides and sorts them, so a key is reported once and in a
  // stable order. A side that is not an object contributes no keys.
  std::set<std::string> keys;
  for (const json* side : {&a, &b}) {
    if (!side->is_object()) continue;
    for (auto it = side->begin(); it != side->end(); ++it) {
      if (skip_messages && it.key() == "messages") continue;
      keys.insert(it.key());
    }
  }
  for (const std::string& key : keys) {
    const json* left = member(a, key);
    const json* right = member(b, key);
    // A key on one side only is a difference even when its value is null.
    if (left == nullptr || right == nullptr || !json_equal(*left, *right)) {
      out.push_back(std::string(prefix) + key);
    }
  }
}

}  // namespace

std::vector<json> read_jsonl_records(const fs::path& log_path) {
  bool exists = false;
  auto text = read_log_text(log_path, exists);
  if (!text) return {};
  return parse_records(*text);
}

void append_bounded_jsonl_record(const fs::path& log_path, const std::vector<json>& records,
                                 std::size_t keep) {
  bool exists = false;
  auto text = read_log_text(log_path, exists);
  // A log that is there but cannot be read keeps what it holds; the new records are lost.
  if (exists && !text) return;
  std::vector<json> kept = text ? parse_records(*text) : std::vector<json>();
  kept.insert(kept.end(), records.begin(), records.end());
  // The comparison guards the unsigned subtraction: with keep at 100, 101 records drop 1, while 3
  // records drop 0 instead of wrapping to a huge number.
  const std::size_t drop = kept.size() > keep ? kept.size() - keep : 0;
  std::string content;
  for (std::size_t i = drop; i < kept.size(); ++i) {
    content += support::write_json_compact(kept[i]);
    content += '\n';
  }
  // The result of the staged write is discarded, so a failed write loses the new records without a
  // report.
  platform::StagedWriteOptions options;
  options.temporary_name = log_path.filename().string() + ".tmp";
  (void)platform::write_file_staged(log_path, content, options);
}

// Hands the code back, so a caller can record a failure and return it in one expression.
std::string record_append_failure(const fs::path& outbox_path, const json& item,
                                  std::chrono::nanoseconds elapsed, std::string_view code,
                                  std::string_view diagnostic, const support::Clock& clock) {
  // Keeps the end of the diagnostic. The cut counts bytes and may split a character, which is why
  // the tail is made valid UTF-8 further down.
  const std::string_view tail = diagnostic.size() > kStderrTailBytes
                                    ? diagnostic.substr(diagnostic.size() - kStderrTailBytes)
                                    : diagnostic;
  // Fractions are cut off, so 1.9 ms is recorded as 1, and a negative duration becomes 0 before
  // the unsigned cast.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  json record = {
      {"schemaVersion", "1.0.0"},
      {"recordedAt", now_text(clock)},
      {"reason", std::string(code)},
      {"timedOut", code == "ostrel_append_timed_out"},
      {"exitCode", nullptr},
      {"elapsedMs", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)},
      {"stderrTail", support::to_valid_utf8_lossy(tail)},
      {"item",
       {{"itemId", member_or_null(item, "itemId")},
        {"runId", member_or_null(item, "runId")},
        {"journeyId", member_or_null(item, "journeyId")},
        {"conversationId", member_or_null(item, "conversationId")},
        {"generation", member_or_null(item, "generation")}}},
  };
  append_bounded_jsonl_record(outbox_path.parent_path() / kFailuresLogName, {std::move(record)},
                              kFailuresKept);
  return std::string(code);
}

std::vector<std::string> differing_item_keys(const json& existing, const json& candidate) {
  std::vector<std::string> out;
  // Messages are left out here, since they would show up as one differing key; the loop below
  // names the message and member instead.
  add_differences(existing, candidate, "", true, out);
  const json empty = json::array();
  const json* left = member(existing, "messages");
  const json* right = member(candidate, "messages");
  // A missing or mistyped messages member is treated as an empty list.
  const json& a = left != nullptr && left->is_array() ? *left : empty;
  const json& b = right != nullptr && right->is_array() ? *right : empty;
  // Messages are paired by index up to the longer list. If the second message has another text and
  // the candidate has a third, the result is "messages[1].content" and "messages[2]".
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string prefix = "messages[" + std::to_string(i) + "]";
    if (i < a.size() && i < b.size()) {
      add_differences(a[i], b[i], prefix + ".", false, out);
    } else {
      out.push_back(prefix);
    }
  }
  return out;
}

void record_append_conflict(const fs::path& outbox_path, std::string_view site,
                            const json& existing, const json& candidate,
                            const support::Clock& clock) {
  // The ids at the top come from the candidate, and filter_records_by_journey selects by this
  // journeyId. Both items are stored whole beside the list of keys.
  json record = {
      {"schemaVersion", "1.0.0"},
      {"recordedAt", now_text(clock)},
      {"site", std::string(site)},
      {"itemId", member_or_null(candidate, "itemId")},
      {"journeyId", member_or_null(candidate, "journeyId")},
      {"differingKeys", differing_item_keys(existing, candidate)},
      {"existing", existing},
      {"candidate", candidate},
  };
  append_bounded_jsonl_record(outbox_path.parent_path() / kConflictsLogName, {std::move(record)},
                              kLogRecordsKept);
}

std::vector<json> filter_records_by_journey(const std::vector<json>& records,
                                            std::string_view journey_id) {
  std::vector<json> kept;
  for (const json& record : records) {
    // Matching records are copied in log order; one without a text journeyId matches no Journey.
    if (string_is(record, "journeyId", journey_id)) kept.push_back(record);
  }
  return kept;
}

}  // namespace tesselin::append_outbox

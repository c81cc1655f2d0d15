/*
 * Picks one turn's commit and context records out of a Pi session file and returns them as compact
 * JSON texts. read_ostrel_commit_evidence opens the file, takes the lines after the baseline that
 * contain the companion prefix, and passes each to read_ostrel_context_entries. That function
 * checks the entry and the turn's ids before it chooses a builder by custom type. The builders
 * copy named fields only, so unknown data does not reach the output. A line that fails a check is
 * skipped, while a file that exists but cannot be read fails the whole call.
 */
#include "pi_runtime/commit_evidence.h"

#include <cstdint>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"
#include "transcripts/session_source.h"
#include "transcripts/session_tail.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCommitSchemaVersion = "0.1.0";
// Limits count bytes, not characters. An optional field over this one is left out rather than cut
// short, whereas a persona over its own limit rejects the whole record.
constexpr std::size_t kMaxFieldBytes = 4096;
constexpr std::size_t kMaxPersonaBytes = 128;
// What the custom type of both record kinds begins with.
constexpr std::string_view kCompanionRecordPrefix = "tesselin_ostrel_";

// Null stands for a missing key as well as for a value that is not an object, so the checks below
// can take the result without testing it first. The pointer refers into `object` and must not
// outlive it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A null from member() compares unequal, so a missing field is refused just like one of another
// type or value.
bool is_string_equal(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_bounded_string(const json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxFieldBytes;
}

// Accepts 1 to 128 bytes of a-z, 0-9 and hyphen: "navigator-2" passes, "Navigator" and "a_b" do
// not.
bool is_lowercase_slug(const json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxPersonaBytes) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// For optional fields: one that is missing, empty, too long or not a string is omitted without
// rejecting the record.
void copy_bounded_strings(const json& from, json& to, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const json* value = member(from, key); is_bounded_string(value)) to[key] = *value;
  }
}

void copy_count(const json& from, json& to, const char* key) {
  // A parsed 3 is an unsigned number and is kept; -1, 2.5 and "3" are not and are omitted.
  if (const json* value = member(from, key); value != nullptr && value->is_number_unsigned()) {
    to[key] = *value;
  }
}

std::optional<json> commit_record(const json& data) {
  if (!is_string_equal(member(data, "type"), "ostrel_commit")) return std::nullopt;
  const json* phase = member(data, "phase");
  if (!is_string_equal(phase, "user") && !is_string_equal(phase, "assistant")) return std::nullopt;
  const json* status = member(data, "status");
  if (!is_string_equal(status, "committed") && !is_string_equal(status, "failed")) {
    return std::nullopt;
  }
  json out = json::object();
  // These keys are known to be present: the caller has matched schemaVersion, turnId and runId,
  // and the checks above cover the rest. operator[] on a const json requires that, so a key added
  // here needs a check of its own first.
  for (const char* key : {"type", "schemaVersion", "turnId", "runId", "phase", "status"}) {
    out[key] = data[key];
  }
  copy_bounded_strings(data, out,
                       {"ostrelConversationId", "ostrelMessageId", "reasonCode", "piUserEntryId"});
  copy_count(data, out, "ostrelMessageCount");
  // The nested object is filtered by the same rules and may end up empty: {"other":"x"} gives
  // "piEvidence":{}.
  if (const json* evidence = member(data, "piEvidence"); evidence && evidence->is_object()) {
    json kept = json::object();
    copy_bounded_strings(*evidence, kept,
                         {"userEntryId", "assistantEntryId", "leafEntryId", "sessionFile"});
    copy_count(*evidence, kept, "entryCount");
    out["piEvidence"] = std::move(kept);
  }
  return out;
}

std::optional<json> context_record(const json& data, const CommitEvidenceTurn& turn) {
  if (!is_string_equal(member(data, "type"), "ostrel_context")) return std::nullopt;
  const json* persona = member(data, "persona");
  if (!is_lowercase_slug(persona)) return std::nullopt;
  if (!is_string_equal(member(data, "journeyId"), turn.journey_id)) return std::nullopt;
  if (!is_string_equal(member(data, "mode"), "ostrel")) return std::nullopt;
  // Only the persona is taken from the data, after its slug check; the other values are constants
  // or the turn's own ids.
  return json{
      {"type", "ostrel_context"}, {"schemaVersion", kCommitSchemaVersion}, {"turnId", turn.turn_id},
      {"runId", turn.run_id},     {"journeyId", turn.journey_id},          {"mode", "ostrel"},
      {"persona", *persona},
  };
}

}  // namespace

std::optional<std::string> read_ostrel_context_entries(const CommitEvidenceTurn& turn,
                                                       std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  support::JsonReadOptions options;
  // An unpaired surrogate escape somewhere in the line is replaced, so it does not cost the whole
  // record.
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto parsed = support::parse_json_strict(line, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& entry = *parsed;
  if (!is_string_equal(member(entry, "type"), "custom")) return std::nullopt;
  const json* custom_type = member(entry, "customType");
  if (custom_type == nullptr || !custom_type->is_string()) return std::nullopt;
  const json* data = member(entry, "data");
  if (data == nullptr || !is_string_equal(member(*data, "schemaVersion"), kCommitSchemaVersion)) {
    return std::nullopt;
  }
  // Both ids have to match, so a record of the same turn from another run does not count.
  if (!is_string_equal(member(*data, "turnId"), turn.turn_id) ||
      !is_string_equal(member(*data, "runId"), turn.run_id)) {
    return std::nullopt;
  }
  // Stays empty for a custom type that is neither of the two, even one that begins with the
  // companion prefix.
  std::optional<json> record;
  if (*custom_type == "tesselin_ostrel_commit") {
    record = commit_record(*data);
  } else if (*custom_type == "tesselin_ostrel_context") {
    record = context_record(*data, turn);
  }
  if (!record) return std::nullopt;
  // The default json type keeps its keys sorted, so the text does not depend on the field order in
  // the line.
  return support::write_json_compact(*record);
}

support::Result<std::vector<std::string>, std::string> read_ostrel_commit_evidence(
    const turn_journal::RunAuthority& authority, std::optional<std::string_view> baseline) {
  auto file = platform::ReadOnlyFile::open_no_follow(fs::path(authority.pi_session_file));
  if (!file) {
    // A session file that is not there (yet) holds no record.
    if (file.error().code == "file_missing") return std::vector<std::string>{};
    return std::unexpected("Could not read the mapped Pi session: " + file.error().code);
  }
  const CommitEvidenceTurn turn{authority.journey_id, authority.correlation.turn_id,
                                authority.correlation.run_id};
  // Only what the turn wrote after the entry it began at, read from the end.
  transcripts::FileSessionSource source(*file);
  // The filter is a plain text search and also lets through a line that merely quotes the prefix;
  // the full check in the loop below decides what counts.
  auto lines = transcripts::session_lines_after(source, baseline, [](std::string_view line) {
    // Nearly every line is Pi's own: only the companion's records are worth parsing.
    return line.contains(kCompanionRecordPrefix);
  });
  if (!lines) return std::unexpected("Could not read the mapped Pi session: " + lines.error());
  std::vector<std::string> texts;
  for (const std::string& line : *lines) {
    if (auto found = read_ostrel_context_entries(turn, line)) texts.push_back(std::move(*found));
  }
  return texts;
}

}  // namespace tesselin::pi_runtime

/*
 * Adds one record to a Journey's timing file by reading the old list, trimming it and replacing
 * the whole document. The Journey id is validated before it becomes part of a path, and the
 * Journey's stripe stays locked from the read to the end of the write, so that two appends cannot
 * both start from the same old list. Trimming goes first by number of records, then by compact
 * size. Every refusal comes before the file is touched, or from the write itself.
 */
#include "pi_runtime/settlement_timings.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kUnavailable = "settlement_timing_unavailable";
constexpr std::string_view kInvalid = "settlement_timing_record_invalid";
constexpr std::string_view kMismatch = "settlement_timing_record_journey_mismatch";
constexpr std::string_view kOversized = "settlement_timing_record_oversized";
// A document the bounds allow is at most 2 MiB compact; pretty printing and "savedAt" add
// indentation, which this leaves room for many times over.
constexpr std::uint64_t kMaxReadBytes = 32 * 1024 * 1024;

std::unexpected<std::string> failed(std::string_view code) {
  return std::unexpected(std::string(code));
}

// The order of the checks decides which code a record with several faults gets. A missing or
// non-string journeyId counts as a mismatch, not as an invalid record. The size is that of the
// compact form, and exactly 32 KiB still passes.
support::Result<void, std::string> check_record(const json& record, std::string_view journey_id) {
  if (!record.is_object()) return failed(kInvalid);
  const auto journey = record.find("journeyId");
  // The type test has to come first, because get_ref throws when the value is not a string.
  if (journey == record.end() || !journey->is_string() ||
      journey->get_ref<const std::string&>() != journey_id) {
    return failed(kMismatch);
  }
  const auto run = record.find("runId");
  if (run == record.end() || !run->is_string() || run->get_ref<const std::string&>().empty()) {
    return failed(kInvalid);
  }
  const auto phases = record.find("phases");
  if (phases == record.end() || !phases->is_array()) return failed(kInvalid);
  if (support::write_json_compact(record).size() > kSettlementTimingMaxRecordBytes) {
    return failed(kOversized);
  }
  return {};
}

// The records of the document already there; none when it is missing or is not a JSON
// document with a "records" array.
support::Result<json, std::string> previous_records(const fs::path& path) {
  if (platform::inspect_entry(path) == platform::EntryKind::missing) return json::array();
  auto bytes = platform::read_file_bounded(path, kMaxReadBytes);
  if (!bytes) {
    // The file can vanish between the inspection and the read; that counts as missing too.
    if (bytes.error().code == "file_missing") return json::array();
    // Going on with an empty list here would let the later write replace a file whose records
    // could not be read.
    return failed(kUnavailable);
  }
  auto document = support::parse_json_strict(*bytes);
  if (!document || !document->is_object()) return json::array();
  auto records = document->find("records");
  if (records == document->end() || !records->is_array()) return json::array();
  return std::move(*records);
}

}  // namespace

support::Result<void, std::string> append_settlement_timing_record(
    const turn_journal::TurnJournalAccess& access, std::string_view journey_id,
    const json& record) {
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto data_dir = ostrel_home::resolve_home_data_dir(access.app_data_root);
  if (!data_dir) return failed(kUnavailable);
  const fs::path folder = *data_dir / "settlement-timings";
  const fs::path path = folder / (*id + ".json");

  auto stripe = access.stripes.stripe_for(*id).lock();
  if (!stripe) return failed(kUnavailable);

  auto records = previous_records(path);
  if (!records) return std::unexpected(std::move(records).error());
  if (auto checked = check_record(record, *id); !checked) return checked;

  // New records go to the end, so the front is the oldest and trimming erases there.
  records->push_back(record);
  while (records->size() > kSettlementTimingMaxRecords) records->erase(records->begin());
  json document = {
      {"schemaVersion", kSettlementTimingSchemaVersion},
      {"journeyId", *id},
      {"records", json::array()},
  };
  // The compact document is its frame, the records and a comma between two of them; the
  // oldest go while it is too large and more than one is left.
  std::size_t bytes = support::write_json_compact(document).size();
  std::vector<std::size_t> sizes;
  sizes.reserve(records->size());
  for (const json& kept : *records) {
    sizes.push_back(support::write_json_compact(kept).size());
    bytes += sizes.back() + (sizes.size() > 1 ? 1 : 0);
  }
  std::size_t dropped = 0;
  while (records->size() - dropped > 1 && bytes > kSettlementTimingMaxDocumentBytes) {
    // A dropped record takes one comma with it, as another always follows. With a frame of 60
    // bytes and records of 100 and 200, the total is 361; dropping the first leaves 260, which is
    // the frame plus 200.
    bytes -= sizes[dropped] + 1;
    ++dropped;
  }
  records->erase(records->begin(), records->begin() + static_cast<std::ptrdiff_t>(dropped));
  document["records"] = std::move(*records);
  document["savedAt"] = support::format_rfc3339_millis(access.clock.now());
  const std::string text = support::write_json_pretty(document);

  if (!platform::ensure_folder_tree(folder)) return failed(kUnavailable);
  platform::StagedWriteOptions options;
  // The temporary name is the same for every append to a Journey, for example "travel.json.tmp";
  // the stripe keeps two writers in turn.
  options.temporary_name = path.filename().string() + ".tmp";
  if (!platform::write_file_staged(path, text, options)) return failed(kUnavailable);
  return {};
}

}  // namespace tesselin::pi_runtime

/*
 * Runs a prepared listing command under time and byte limits, turns the table it prints into rows,
 * and joins two such tables into one. Control goes from read_pi_model_catalog to
 * read_pi_model_table, which checks the header and passes cells on to parse_catalog_count and
 * capability. The first malformed row ends the read with an error, while a well-formed row with an
 * unusable name is only skipped. No state is kept between calls, so the merge and the JSON form
 * depend on nothing but the rows they are given.
 */
#include "toolchain/pi_model_catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/text_lines.h"
#include "support/unicode.h"
#include "toolchain/agent_settings.h"

namespace tesselin::toolchain {
namespace {

constexpr std::string_view kCountInvalid = "Pi model catalog count is invalid.";
constexpr std::string_view kRowInvalid = "Pi model catalog row is invalid.";
constexpr std::string_view kInspectionFailed = "Pi local model catalog inspection failed.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A carriage return counts as a blank, so one left at the end of a line cannot stick to the last
// cell.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// digits [. digits] | . digits, then an optional exponent.
bool is_plain_decimal(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // A lone "." or an empty text, which is what "K" leaves once its suffix is off, stops here.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent mark needs a digit after it: "2e3" passes, "2e" and "2e+" do not.
    if (i == start) return false;
  }
  // Anything left over, such as the "x10" of "0x10", refuses the whole text.
  return i == text.size();
}

// The fields are views into the line and live only as long as its text. A run of blanks is one
// separator, so padded columns give no empty fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Blanks at the end of a line leave an empty span, which is not a field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

support::Result<bool, std::string> capability(std::string_view cell) {
  if (cell == "yes") return true;
  if (cell == "no") return false;
  return std::unexpected(std::string("Pi model catalog capability is invalid."));
}

}  // namespace

support::Result<std::uint64_t, std::string> parse_catalog_count(std::string_view cell) {
  const auto invalid = [] { return std::unexpected(std::string(kCountInvalid)); };
  double multiplier = 1;
  // One suffix letter at most is taken off: "1KK" leaves "1K", which the decimal check then
  // refuses.
  if (cell.ends_with('M')) {
    multiplier = 1'000'000;
    cell.remove_suffix(1);
  } else if (cell.ends_with('K')) {
    multiplier = 1'000;
    cell.remove_suffix(1);
  }
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts no leading "+".
  if (cell.starts_with('+') || cell.starts_with('-')) {
    negative = cell.front() == '-';
    cell.remove_prefix(1);
  }
  // std::from_chars would also read "nan" and "inf", so the shape is checked before the
  // conversion.
  if (!is_plain_decimal(cell)) return invalid();
  double value = 0;
  const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  // A well-shaped number can still be out of range for a double, as "1e400" is.
  if (error != std::errc() || end != cell.data() + cell.size() || !std::isfinite(value)) {
    return invalid();
  }
  // "-0" passes and counts as 0; "-1" is refused.
  if (negative && value != 0) return invalid();
  const double count = std::trunc(value * multiplier);
  // The bound is 2^64. Casting a double that large to a 64-bit integer is undefined, so the clamp
  // comes before the cast: "1e30M" is 1e36 and becomes UINT64_MAX.
  if (count >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(count);
}

support::Result<std::vector<PiModelRow>, std::string> read_pi_model_table(std::string_view text) {
  if (!support::is_valid_utf8(text)) {
    return std::unexpected(std::string("Pi local model catalog returned invalid text."));
  }
  // This notice is a success without rows. It is looked for before the header check, which it
  // would fail.
  if (support::trim_white_space_start(text).starts_with("No models available.")) return {};
  if (text.empty()) return std::unexpected(std::string("Pi model catalog is empty."));

  // Not empty, so there is a first line.
  const std::vector<std::string_view> lines = support::split_lines(text);
  // The header must be the very first line. Its words are looked for anywhere in it, but the
  // columns below are read by fixed position.
  const std::string_view header = lines.front();
  if (header.find("provider") == std::string_view::npos ||
      header.find("model") == std::string_view::npos ||
      header.find("thinking") == std::string_view::npos) {
    return std::unexpected(std::string("Pi model catalog header is invalid."));
  }

  std::vector<PiModelRow> rows;
  std::size_t read = 0;
  for (const std::string_view line : std::span(lines).subspan(1)) {
    if (support::trim_white_space(line).empty()) continue;
    // Rows dropped for their names count towards the limit too, since read goes up before the
    // names are looked at.
    if (read == kPiModelCatalogMaxRows) {
      return std::unexpected(std::string("Pi model catalog exceeds the row limit."));
    }
    ++read;
    const auto fields = split_fields(line);
    if (fields.size() != 6) return std::unexpected(std::string(kRowInvalid));
    auto context = parse_catalog_count(fields[2]);
    if (!context) return std::unexpected(std::move(context).error());
    auto output = parse_catalog_count(fields[3]);
    if (!output) return std::unexpected(std::move(output).error());
    auto thinking = capability(fields[4]);
    if (!thinking) return std::unexpected(std::move(thinking).error());
    auto images = capability(fields[5]);
    if (!images) return std::unexpected(std::move(images).error());
    // The names are judged last, so a row that will be skipped must still have valid counts and
    // capabilities.
    const bool named = is_model_identifier(fields[0]) &&
                       fields[0].find('/') == std::string_view::npos &&
                       is_model_identifier(fields[1]);
    if (!named) continue;
    rows.push_back(PiModelRow{std::string(fields[0]), std::string(fields[1]), *context, *output,
                              *thinking, *images, true});
  }
  return rows;
}

support::Result<std::vector<PiModelRow>, std::string> read_pi_model_catalog(
    platform::ChildSpec spec, const PiModelCatalogLimits& limits) {
  // The caller's stream modes are overwritten: the listing gets no input, and both outputs are
  // captured.
  spec.stdin_mode = platform::StreamMode::null;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::pipe;
  platform::CaptureLimits capture;
  capture.stdout_max = limits.output_bytes;
  capture.stderr_max = 64 << 10;
  capture.deadline = limits.deadline;
  auto run = platform::run_and_capture(spec, capture);
  if (!run) {
    return std::unexpected("Could not inspect the local Pi model catalog: " +
                           (run.error().context.empty() ? run.error().code : run.error().context));
  }
  // Output of a run that timed out or failed is not parsed, even if it holds a complete table.
  if (run->timed_out || !run->exit.success())
    return std::unexpected(std::string(kInspectionFailed));
  return read_pi_model_table(run->stdout_text);
}

std::vector<PiModelRow> merge_pi_model_catalogs(const std::vector<PiModelRow>& first,
                                                const std::vector<PiModelRow>& second) {
  using Key = std::pair<std::string_view, std::string_view>;
  // The keys are views of strings in the two input tables, which outlive both sets. Views of the
  // local copies would dangle once those are moved.
  std::set<Key> reachable;
  for (const auto& row : second) reachable.emplace(row.provider, row.model);
  std::vector<PiModelRow> merged;
  std::set<Key> listed;
  for (const auto& row : first) {
    PiModelRow copy = row;
    copy.available = reachable.contains({row.provider, row.model});
    listed.emplace(row.provider, row.model);
    merged.push_back(std::move(copy));
  }
  for (const auto& row : second) {
    // The insertion fails for a pair already listed, whether by the first table or by an earlier
    // row of the second.
    if (!listed.emplace(row.provider, row.model).second) continue;
    PiModelRow copy = row;
    copy.available = true;
    merged.push_back(std::move(copy));
  }
  return merged;
}

nlohmann::ordered_json pi_model_rows_to_json(const std::vector<PiModelRow>& rows) {
  // Starting from an array makes an empty catalog "[]" rather than null; ordered_json writes the
  // members in the order they are set below.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["provider"] = row.provider;
    item["model"] = row.model;
    item["contextWindow"] = row.context_window;
    item["maxOutput"] = row.max_output;
    item["thinking"] = row.thinking;
    item["images"] = row.images;
    item["available"] = row.available;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tesselin::toolchain

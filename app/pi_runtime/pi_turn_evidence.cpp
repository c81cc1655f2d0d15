/*
 * Reads a Pi session file and reports the id of its last entry, the mark that separates older
 * entries from those a turn adds.
 */
#include "pi_runtime/pi_turn_evidence.h"

#include <algorithm>
#include <vector>

#include "platform/read_only_file.h"
#include "support/unicode.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::pi_runtime {
namespace {

// A file that cannot be opened and one that does not parse look the same to the caller.
std::optional<std::vector<transcripts::PiSessionEntry>> read_entries(
    const std::filesystem::path& session_file) {
  auto file = platform::ReadOnlyFile::open(session_file);
  if (!file) return std::nullopt;
  auto entries =
      transcripts::read_dedicated_pi_session(*file, transcripts::PiSessionEntryForm::light);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

}  // namespace

std::optional<std::string> read_pi_session_baseline(const std::filesystem::path& session_file) {
  auto entries = read_entries(session_file);
  if (!entries || entries->empty()) return std::nullopt;
  return entries->back().id;
}

}  // namespace tesselin::pi_runtime

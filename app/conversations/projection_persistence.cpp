/*
 * Writes a projection's JSON to disk through a temporary file and hands out the lock for a
 * journey's projection stripe. The two functions do not call each other, so publishing takes no
 * stripe by itself.
 */
#include "conversations/projection_persistence.h"

#include <utility>

#include "platform/files.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;

support::Result<void, std::string> durably_publish_json(const fs::path& target,
                                                        std::string_view bytes,
                                                        std::uint64_t sequence) {
  const auto unavailable = [] {
    return std::unexpected(std::string(kDedicatedProjectionUnavailable));
  };
  const fs::path folder = target.parent_path();
  const fs::path name = target.filename();
  // A bare "a.json" has no folder and "dir/" has no name; both are refused before anything is
  // created.
  if (folder.empty() || name.empty() || name == "." || name == "..") return unavailable();
  if (!platform::ensure_folder_tree(folder)) return unavailable();
  platform::StagedWriteOptions options;
  // "a.json" with sequence 7 is staged as "a.json.7.tmp", so writers with different sequences do
  // not share a temporary file.
  options.temporary_name = name.string() + "." + std::to_string(sequence) + ".tmp";
  if (!platform::write_file_staged(target, bytes, options)) return unavailable();
  return {};
}

support::Result<platform::PoisonableMutex<>::Guard> lock_journey_projection_stripe(
    turn_journal::JourneyProjectionPersistenceState& state, std::string_view journey_id,
    std::uint64_t value) {
  auto guard = state.stripes[turn_journal::projection_stripe_index(journey_id, value)].lock();
  if (!guard) return support::fail("stripe_poisoned", std::string(journey_id));
  // The stripe stays locked for as long as the caller keeps the returned guard.
  return std::move(*guard);
}

}  // namespace tesselin::conversations

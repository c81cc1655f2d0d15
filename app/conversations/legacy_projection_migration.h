// The move of a Journey's conversation file from before generations (the legacy projection
// <homeData>/dedicated-journey-conversations/<journeyId>.json) into the root projection of
// the generation being loaded, proved byte for byte and recorded in a receipt beside it.
// The legacy file is never changed or removed here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::conversations {

inline constexpr std::string_view kMigrationVerificationFailed =
    "dedicated_projection_migration_verification_failed";
inline constexpr std::uint64_t kMigrationReceiptMaxBytes = 65'536;

struct ProjectionMigration {
  std::filesystem::path target;  // generation-<n>.json
  std::filesystem::path source;  // the legacy <journeyId>.json
  std::string_view journey_id;
  std::string_view thread_id;
  std::uint64_t generation = 0;
  // The current time in nanoseconds: the publish sequence of the copy (and, plus one, of
  // the receipt written with it).
  std::uint64_t stamp = 0;
};

// The generation file's text once it is proved to hold the legacy document (copying it and
// writing the receipt when this load is the first to find it), nothing when neither file
// exists, or a dedicated_projection_ code. A root projection saved since a proved copy (its
// receipt vouches for the legacy text) is answered as it is now.
support::Result<std::optional<std::string>, std::string> migrate_dedicated_conversation_projection(
    const ProjectionMigration& migration);

// The Journey thread's load without a thread id: the Journey thread record names the thread,
// then the legacy file migrates into generation <n> of that thread.
support::Result<std::optional<std::string>, std::string> load_journey_thread_conversation(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::uint64_t generation);

}  // namespace tesselin::conversations

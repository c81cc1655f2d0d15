// Pi works in the folder its session header names ("cwd"), not in its process's folder:
// before a turn or a compaction the header is made to name the Journey's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/result.h"

namespace tesselin::journeys {

// The whole session is read to rewrite its header; a session beyond this is refused.
inline constexpr std::uint64_t kPiSessionMaxBytes = 268'435'456;
inline constexpr std::uint64_t kPiSessionHeaderMaxBytes = 1'048'576;

// True when the header was rewritten to name `journey_folder` (every byte after the header
// line kept), false when it named it already or there is no session file yet. The file is
// replaced in one rename, and not at all when it changed after it was read (Pi appending).
// `before_rename_for_testing` runs once the staged copy is written, just before the check
// that the session is still as it was read.
support::Result<bool, std::string> anchor_pi_session_to_journey_folder(
    const std::filesystem::path& session_file, const std::filesystem::path& journey_folder,
    const std::function<void()>& before_rename_for_testing = {});

}  // namespace tesselin::journeys

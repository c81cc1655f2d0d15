// Pi works in the folder its session header names ("cwd"), not in its process's folder:
// before a turn or a compaction the header is made to name the Journey's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/pi_session_bounds.h"
#include "support/result.h"

namespace tesselin::journeys {

// The session's bounds are every reader's (shell/pi_session_bounds.h): only the header line
// is read to decide, and the rest is streamed through when the header must be rewritten.
inline constexpr std::uint64_t kPiSessionMaxBytes = shell::kPiSessionMaxBytes;
inline constexpr std::uint64_t kPiSessionHeaderMaxBytes = shell::kPiSessionHeaderMaxBytes;

// True when the header was rewritten to name `journey_folder` (every byte after the header
// line kept), false when it named it already or there is no session file yet. The file is
// replaced in one rename, and not at all when it changed after it was read (Pi appending).
// `before_rename_for_testing` runs once the staged copy is written, just before the check
// that the session is still as it was read.
support::Result<bool, std::string> anchor_pi_session_to_journey_folder(
    const std::filesystem::path& session_file, const std::filesystem::path& journey_folder,
    const std::function<void()>& before_rename_for_testing = {});

}  // namespace tesselin::journeys

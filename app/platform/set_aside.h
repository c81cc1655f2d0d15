// Setting aside a file whose content a store cannot use: it is moved beside itself, under a
// name no store reads, so that nothing is ever written over bytes a person may still want.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace tesselin::platform {

// What stands between the file's own name and the stamp.
inline constexpr std::string_view kSetAsideMarker = ".unreadable-";

// "<path>.unreadable-<stamp>".
std::filesystem::path set_aside_path(const std::filesystem::path& path, std::uint64_t stamp);

// Moves what is at `path` to its set-aside name, stamped with the time in nanoseconds since
// the Unix epoch, never over anything; the errors are rename_no_replace's.
support::Status set_aside(const std::filesystem::path& path);

}  // namespace tesselin::platform

// The Journey's canvas: the Markdown drawing "canvas.md" its agent keeps at the root of the
// registered workspace, and whether the agent's standing note beside it is there. Both are
// only ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tesselin::journeys {

inline constexpr std::string_view kCanvasFileName = "canvas.md";
inline constexpr std::string_view kCanvasInstructionsFileName = "canvas-instructions.md";
// The largest canvas rendered; a file of exactly this size is still read.
inline constexpr std::uint64_t kCanvasMaxBytes = 1'048'576;

// The canvas of the workspace whose canonical root is `root`, as {status, relativePath,
// instructionsRelativePath, instructionsPresent, reason?, content?, sizeBytes?,
// modifiedAt?}: "drawn" with the text, "undrawn" when there is none, "unavailable" with a
// reason ("symlink", "unsupported_type", "unreadable", "oversized", "invalid_utf8").
// Anything but a regular file (a link, a folder, a FIFO, a device) is never opened for
// reading, so nothing here can wait on a writer; the file is read through one handle and
// never past the limit plus one byte, however it grows meanwhile.
nlohmann::ordered_json read_journey_canvas(const std::filesystem::path& root);

}  // namespace tesselin::journeys

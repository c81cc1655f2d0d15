// The preview of one document of a Journey's registered workspace: the text of a Markdown
// or plain-text file, or a picture as a data URL, read within fixed bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::uint64_t kTextPreviewMaxBytes = 1'048'576;
inline constexpr std::uint64_t kImagePreviewMaxBytes = 20'971'520;
// How much of a file of no known kind is looked at for a zero byte.
inline constexpr std::size_t kTextSniffBytes = 8'192;

// {status "ready", relativePath (as sent), previewKind, content, sizeBytes, modifiedAt} or
// {status "unavailable", relativePath, previewKind "unavailable", sizeBytes (a regular file
// only), modifiedAt, reason: "folder", "oversized", "invalid_utf8" or "unsupported_type"}.
// Nothing outside the canonical workspace root is read, the document itself is never a
// link, and only a regular file is read: it is opened without following a link and without
// waiting (a FIFO or device is "unsupported_type" and never blocks), its size is the opened
// file's, and at most its bound and one byte more are read, so a file that grows meanwhile
// is "oversized", never read unbounded.
support::Result<nlohmann::ordered_json, std::string> read_journey_document(
    const std::filesystem::path& workspace, std::string_view relative_path);

}  // namespace tesselin::journeys

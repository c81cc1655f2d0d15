// JSONL logs: files of one compact JSON record per line that keep only the newest records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "support/result.h"

namespace tesselin::platform {

// Appends one record, already serialized as compact JSON, and rewrites the whole log
// through the staged writer so a crash leaves the old log or the new one. The log keeps
// its newest keep_newest records (at least one) and stays within max_file_bytes: older
// records are dropped to make room. A missing log starts empty; a link or folder in its
// place, or a log already over max_file_bytes, is refused with the reader's code.
// A record holding a line feed is refused ("record_has_line_feed"), so is an empty one
// ("record_empty") and one that alone exceeds max_file_bytes ("record_too_large").
support::Status append_jsonl_record(const std::filesystem::path& path, std::string_view record_line,
                                    std::size_t keep_newest, std::uint64_t max_file_bytes,
                                    const StagedWriteOptions& write_options = {});

// The log's records in file order. A missing log has none; empty lines are skipped and a
// last line without its line feed (torn by a crash) is dropped.
support::Result<std::vector<std::string>> read_jsonl_lines(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);

}  // namespace tesselin::platform

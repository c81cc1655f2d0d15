// Test helper: tar archives written entry by entry with libarchive, so a test can make
// names and kinds that no packer would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tesselin::platform::for_testing {

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hard_link, char_device, fifo };
  std::string name{};
  Kind kind = Kind::file;
  std::string content{};
  unsigned perm = 0644;
  std::string link{};  // a link's target, or a hard link's other name
};

// Writes the entries in order, zstd-compressed unless `plain`; throws on failure.
void write_test_archive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
                        bool plain = false);

// Every regular file under `folder` as an entry named by its path inside it (folders
// first), executable files keeping their run bit.
std::vector<ArchiveEntry> entries_of_folder(const std::filesystem::path& folder);

}  // namespace tesselin::platform::for_testing

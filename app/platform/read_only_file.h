// A regular file opened once for reading, with the identity of what was opened, so that a
// caller can check that the handle is the file a path check approved and then read only
// through it (no second open that a swapped link could redirect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace tesselin::platform {

// Which file an open handle or a path names, and its size and change time then.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;  // last data change, nanoseconds since the Unix epoch
  std::uint64_t changed_ns = 0;   // last change of the data or the entry (never set back)

  // The same file (device and inode), whatever its size or time.
  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// What a path names now, links followed. Errors as files.h: "file_missing" for nothing
// there (a dangling link included), "file_io" otherwise.
support::Result<FileIdentity> identity_of(const std::filesystem::path& path);

// The same for a regular file, not following a link at the path: "file_is_link",
// "file_is_folder" and "file_not_regular" for anything else there.
support::Result<FileIdentity> identity_of_plain_file(const std::filesystem::path& path);

class ReadOnlyFile {
 public:
  // Opens `path` for reading, following links, and refuses what is not a regular file
  // without reading from it ("file_is_folder", "file_not_regular"); a FIFO cannot block
  // the open. "file_missing" when nothing is there; "file_io" otherwise.
  static support::Result<ReadOnlyFile> open(const std::filesystem::path& path);
  // The same, but a link at the path itself is refused unfollowed ("file_is_link").
  static support::Result<ReadOnlyFile> open_no_follow(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The opened file's identity, asked of the handle now (the size grows while a writer
  // appends).
  support::Result<FileIdentity> identity() const;

  // Reads up to `capacity` bytes at the current position; 0 at the end of the file.
  // Interrupted reads are retried. "file_io" with the system's text on failure.
  support::Result<std::size_t> read(char* buffer, std::size_t capacity);

  // Moves the read position to `offset` bytes from the start.
  support::Status seek_to(std::uint64_t offset);

  // Reads up to `capacity` bytes at `offset` without moving the read position; fewer only
  // at the end of the file. Interrupted reads are retried.
  support::Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t capacity);

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  static support::Result<ReadOnlyFile> open_flags(const std::filesystem::path& path,
                                                  int extra_flags);
  int fd_ = -1;
};

// The file's first line from its start, without its LF (a CR before the LF is kept), read
// in pieces and never past max_bytes + 1 bytes: the whole file when it has no LF and is no
// longer than max_bytes. "file_too_large" when no LF comes within max_bytes. Leaves the
// position just after the LF, or at the end of a file without one.
support::Result<std::string> read_first_line(ReadOnlyFile& file, std::size_t max_bytes);

}  // namespace tesselin::platform

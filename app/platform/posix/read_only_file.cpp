/*
 * Opens regular files for reading and describes files by an identity taken from their stat data.
 * Both ways to open end in open_flags, which checks the opened descriptor and not the path, so the
 * file that was checked is the file that is read. A ReadOnlyFile owns its descriptor, and -1 marks
 * one that was moved from. read and seek_to share the descriptor's position, while read_at leaves
 * it alone; read_first_line builds on the first two.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tesselin::platform {
namespace {

std::string describe(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::generic_category().message(error);
}

// Times become one nanosecond count: 2 s and 5 ns give 2000000005. Negative sizes and seconds
// before 1970 are clamped to 0, so the casts cannot wrap to huge values.
FileIdentity identity_from(const struct stat& st) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const auto seconds = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  identity.modified_ns =
      seconds * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  const auto changed = st.st_ctim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_sec) : 0;
  identity.changed_ns = changed * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  return identity;
}

}  // namespace

// Follows links and accepts a file of whatever type, unlike identity_of_plain_file.
support::Result<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return support::fail("file_missing", path.string());
    return support::fail("file_io", describe(path, error));
  }
  return identity_from(st);
}

// lstat judges the name itself, so a link is reported as a link even when its target is gone.
support::Result<FileIdentity> identity_of_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return support::fail("file_missing", path.string());
    return support::fail("file_io", describe(path, error));
  }
  if (S_ISLNK(st.st_mode)) return support::fail("file_is_link", path.string());
  if (S_ISDIR(st.st_mode)) return support::fail("file_is_folder", path.string());
  if (!S_ISREG(st.st_mode)) return support::fail("file_not_regular", path.string());
  return identity_from(st);
}

support::Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  return open_flags(path, 0);
}

support::Result<ReadOnlyFile> ReadOnlyFile::open_no_follow(const std::filesystem::path& path) {
  return open_flags(path, O_NOFOLLOW);
}

support::Result<ReadOnlyFile> ReadOnlyFile::open_flags(const std::filesystem::path& path,
                                                       int extra_flags) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  if (fd < 0) {
    const int error = errno;
    // Without O_NOFOLLOW, ELOOP means too many links on the way, which falls through to file_io.
    if (error == ELOOP && (extra_flags & O_NOFOLLOW) != 0) {
      return support::fail("file_is_link", path.string());
    }
    if (error == ENOENT || error == ENOTDIR) return support::fail("file_missing", path.string());
    if (error == EISDIR) return support::fail("file_is_folder", path.string());
    return support::fail("file_io", describe(path, error));
  }
  // The descriptor gets its owner before the checks, so each early return below closes it.
  ReadOnlyFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::fail("file_io", describe(path, errno));
  if (S_ISDIR(st.st_mode)) return support::fail("file_is_folder", path.string());
  if (!S_ISREG(st.st_mode)) return support::fail("file_not_regular", path.string());
  // O_NONBLOCK was needed only for the open; the other status flags are read back and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return support::fail("file_io", describe(path, errno));
  }
  return file;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<FileIdentity> ReadOnlyFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return support::fail("file_io", std::generic_category().message(errno));
  }
  return identity_from(st);
}

// May return fewer bytes than asked for; 0 for a non-zero capacity means the end of the file.
support::Result<std::size_t> ReadOnlyFile::read(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return support::fail("file_io", std::generic_category().message(errno));
  }
}

support::Status ReadOnlyFile::seek_to(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return support::fail("file_io", std::generic_category().message(errno));
  }
  return {};
}

// Repeats short reads, so fewer bytes than capacity means the end of the file or of the off_t
// range. With 30 bytes left and a capacity of 100, the first pread gives 30, the next 0, and the
// answer is 30.
support::Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, char* buffer,
                                                   std::size_t capacity) {
  std::size_t held = 0;
  while (held < capacity) {
    if (offset + held > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t got =
        ::pread(fd_, buffer + held, capacity - held, static_cast<off_t>(offset + held));
    if (got > 0) {
      held += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    return support::fail("file_io", std::generic_category().message(errno));
  }
  return held;
}

support::Result<std::string> read_first_line(ReadOnlyFile& file, std::size_t max_bytes) {
  if (auto start = file.seek_to(0); !start) return std::unexpected(std::move(start).error());
  std::string line;
  char buffer[16 * 1024];
  for (;;) {
    // One byte beyond max_bytes is allowed so that the newline after a line of exactly max_bytes
    // is still seen. With max_bytes 10 and 4 bytes held, room is at most 7. The size check at the
    // loop's end keeps room at 1 or more, so a read of 0 does mean the end of the file.
    const std::size_t room = std::min(sizeof buffer, max_bytes + 1 - line.size());
    auto got = file.read(buffer, room);
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) break;
    const std::string_view piece(buffer, *got);
    if (const std::size_t lf = piece.find('\n'); lf != std::string_view::npos) {
      // Must be computed before the append changes line.size(). With 4 bytes held and the newline
      // at index 2, the next line starts at offset 7; seeking there gives back what was read too
      // far.
      const std::uint64_t after = line.size() + lf + 1;
      line.append(piece.substr(0, lf));
      if (line.size() > max_bytes) return support::fail("file_too_large", "the first line");
      if (auto at = file.seek_to(after); !at) return std::unexpected(std::move(at).error());
      return line;
    }
    line.append(piece);
    if (line.size() > max_bytes) return support::fail("file_too_large", "the first line");
  }
  // A last line without a newline counts as a line, and an empty file gives an empty one.
  return line;
}

}  // namespace tesselin::platform

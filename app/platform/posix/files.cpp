#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix/fd_writes.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string describe(const fs::path& path, int error) {
  return path.string() + ": " + errno_text(error);
}

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the close's own failure, which for a written file may be the
  // first sign that the bytes did not reach the disk.
  // Hands the descriptor to the caller, who closes it.
  void release_for_caller() { fd_ = -1; }
  int close_checked() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

enum class StatOutcome { ok, missing, failed };

StatOutcome lstat_entry(const fs::path& path, struct stat& st, int& error) {
  if (::lstat(path.c_str(), &st) == 0) return StatOutcome::ok;
  error = errno;
  if (error == ENOENT || error == ENOTDIR) return StatOutcome::missing;
  return StatOutcome::failed;
}

// The refusal for an entry that is not a regular file, by what it is.
support::Status refuse_unless_regular(const fs::path& path, mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISLNK(mode)) return support::fail("file_is_link", path.string());
  if (S_ISDIR(mode)) return support::fail("file_is_folder", path.string());
  return support::fail("file_not_regular", path.string());
}

using posix::write_all;

bool fsync_retrying(int fd, int& error) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    return false;
  }
  return true;
}

// A plain file name: one level, nothing that walks elsewhere.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

int rename_refusing_existing(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#endif
}

// Gives a regular file a name where nothing is, never replacing what is there: a rename that
// refuses an existing target or, where the file system has none, a hard link and the removal
// of the old name, which refuse it the same way. Answers 0 or the error.
int publish_new_name(const fs::path& from, const fs::path& to) {
  if (rename_refusing_existing(from.c_str(), to.c_str()) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Opens a regular file for reading without following a link, and without blocking on a
// FIFO (which is then refused).
support::Result<int> open_regular_for_reading(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      return support::fail("file_missing", describe(path, error));
    if (error == ELOOP) return support::fail("file_is_link", describe(path, error));
    return support::fail("file_io", describe(path, error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::fail("file_io", describe(path, errno));
  if (S_ISDIR(st.st_mode)) return support::fail("file_is_folder", describe(path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return support::fail("file_not_regular", path.string() + ": not a regular file");
  // Reads of a regular file never block anyway; clear the flag so they never answer EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return support::fail("file_io", describe(path, errno));
  }
  const int opened = fd.get();
  fd.release_for_caller();
  return opened;
}

// Fills buffer from fd; answers the bytes read (0 at the end of the file) or -1 with error.
ssize_t read_some(int fd, std::vector<char>& buffer, int& error) {
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

std::atomic<std::uint64_t> temporary_counter{0};

// Removes the temporary file unless the rename has consumed it.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  void release() { path.clear(); }

  Descriptor fd;
  fs::path path;
};

// A unique temporary name is this stem, the writer's pid, ".", a number and ".tmp". A long
// target name is cut so the temporary name still fits the file system's limit.
std::string unique_temporary_stem(const std::string& target_name) {
  return "." + target_name.substr(0, 160) + ".";
}

// The pid in `name` when it has exactly the shape of a unique temporary name made from
// `stem`, else nothing.
std::optional<pid_t> pid_of_temporary(std::string_view name, std::string_view stem) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(stem) || !name.ends_with(kSuffix)) return std::nullopt;
  name = name.substr(stem.size(), name.size() - stem.size() - kSuffix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = name.substr(0, dot);
  const std::string_view number = name.substr(dot + 1);
  auto all_digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid_text) || !all_digits(number)) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : pid_text) {
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  }
  if (pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the unique temporary files of this target that a writer left when it was killed
// between creating and renaming one. Only regular files of exactly our shape are taken,
// never through a link; ours (this pid) may belong to a writer still at work on another
// thread, so they stay. Another pid's file goes once that process is gone, or once it is
// old enough that no write can still be filling it (the pid may have been given to an
// unrelated process since, after a restart for one). Failures are ignored: the sweep is
// housekeeping, and the write itself does not depend on it.
void sweep_stale_temporaries(const fs::path& folder, const std::string& target_name) {
  constexpr std::chrono::hours kStaleAfter{1};
  const std::string stem = unique_temporary_stem(target_name);
  const pid_t self = ::getpid();
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return;
    const fs::path& path = entries->path();
    const std::optional<pid_t> pid = pid_of_temporary(path.filename().string(), stem);
    if (!pid || *pid == self) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (process_is_gone(*pid) || now - modified > kStaleAfter) ::unlink(path.c_str());
  }
}

// Opens the temporary file with O_EXCL, so it is always a new file of ours; with
// O_NOFOLLOW and O_EXCL a link planted at the name is never written through.
support::Status create_temporary(const fs::path& folder, const std::string& target_name,
                                 const StagedWriteOptions& options, TemporaryFile& temporary) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const mode_t mode = static_cast<mode_t>(options.mode & 07777);

  if (options.temporary_name) {
    const std::string& name = *options.temporary_name;
    if (!is_plain_name(name) || name == target_name) {
      return support::fail("file_invalid_name", "temporary file name '" + name + "'");
    }
    fs::path path = folder / name;
    struct stat st {};
    int error = 0;
    switch (lstat_entry(path, st, error)) {
      case StatOutcome::ok:
        if (!S_ISREG(st.st_mode)) return refuse_unless_regular(path, st.st_mode);
        // Left behind by a run that stopped between creating and renaming it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return support::fail("file_io", describe(path, errno));
        }
        break;
      case StatOutcome::missing:
        break;
      case StatOutcome::failed:
        return support::fail("file_io", describe(path, error));
    }
    int fd = ::open(path.c_str(), kFlags, mode);
    if (fd < 0) {
      int open_error = errno;
      if (open_error == ENOENT) return support::fail("folder_missing", folder.string());
      if (open_error == EEXIST && lstat_entry(path, st, error) == StatOutcome::ok &&
          !S_ISREG(st.st_mode)) {
        return refuse_unless_regular(path, st.st_mode);
      }
      return support::fail("file_io", describe(path, open_error));
    }
    temporary.fd.reset(fd);
    temporary.path = std::move(path);
    return {};
  }

  const std::string prefix = unique_temporary_stem(target_name) + std::to_string(::getpid()) + ".";
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path path = folder / (prefix + std::to_string(temporary_counter.fetch_add(1)) + ".tmp");
    int fd = ::open(path.c_str(), kFlags, mode);
    if (fd >= 0) {
      temporary.fd.reset(fd);
      temporary.path = std::move(path);
      return {};
    }
    // A leftover of an earlier process that had our pid: take the next number.
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return support::fail("folder_missing", folder.string());
    return support::fail("file_io", describe(path, errno));
  }
  return support::fail("file_io", "no free temporary name beside " + folder.string());
}

// Syncs a folder's entries; a file system that cannot sync a folder is not an error.
support::Status sync_folder_entries(const fs::path& folder) {
  Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return support::fail("file_io", describe(folder, errno));
  int error = 0;
  if (!fsync_retrying(folder_fd.get(), error) && error != EINVAL && error != ENOTSUP) {
    return support::fail("file_io", describe(folder, error));
  }
  return {};
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

support::Status make_folder_level(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir leaves the umask's mark; a private folder is 0700 whatever the umask says.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fchmod(fd.get(), 0700) != 0) {
      return support::fail("file_io", describe(path, errno));
    }
    // The new folder exists for good only once its parent is synced: whatever is written
    // into it later, and synced there, would otherwise vanish with it in a power cut.
    return sync_folder_entries(folder_of(path));
  }
  int error = errno;
  if (error == ENOENT) return support::fail("folder_missing", path.parent_path().string());
  if (error != EEXIST) {
    if (error == ENOTDIR) return support::fail("not_a_folder", path.parent_path().string());
    return support::fail("file_io", describe(path, error));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return support::fail("file_io", describe(path, errno));
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return support::fail("file_is_link", path.string());
  return support::fail("not_a_folder", path.string());
}

}  // namespace

support::Result<std::string> read_file_bounded(const fs::path& path, std::uint64_t max_bytes) {
  // A look before opening keeps us from opening devices at all; the fstat after
  // opening is what holds if the entry is swapped in between.
  struct stat st {};
  int error = 0;
  switch (lstat_entry(path, st, error)) {
    case StatOutcome::ok:
      if (auto refused = refuse_unless_regular(path, st.st_mode); !refused) {
        return std::unexpected(refused.error());
      }
      break;
    case StatOutcome::missing:
      return support::fail("file_missing", path.string());
    case StatOutcome::failed:
      return support::fail("file_io", describe(path, error));
  }

  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    error = errno;
    if (error == ENOENT || error == ENOTDIR) return support::fail("file_missing", path.string());
    if (error == ELOOP) return support::fail("file_is_link", path.string());
    return support::fail("file_io", describe(path, error));
  }
  if (::fstat(fd.get(), &st) != 0) return support::fail("file_io", describe(path, errno));
  if (auto refused = refuse_unless_regular(path, st.st_mode); !refused) {
    return std::unexpected(refused.error());
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    return support::fail("file_too_large", path.string() + ": " + std::to_string(size) +
                                               " bytes, at most " + std::to_string(max_bytes));
  }

  // Read one byte past the bound, so a file that grew since the fstat is still caught.
  const std::uint64_t limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  std::string content;
  content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, limit)));
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) {
      if (content.size() >= limit) break;
      content.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(content.size() * 2, 4096), limit)));
    }
    ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return support::fail("file_io", describe(path, errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) {
    return support::fail("file_too_large",
                         path.string() + ": grew past " + std::to_string(max_bytes) + " bytes");
  }
  content.resize(filled);
  return content;
}

EntryKind inspect_entry(const fs::path& path) {
  struct stat st {};
  int error = 0;
  switch (lstat_entry(path, st, error)) {
    case StatOutcome::missing:
      return EntryKind::missing;
    case StatOutcome::failed:
      return EntryKind::error;
    case StatOutcome::ok:
      break;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::regular_file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_folder_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_plain_file(const fs::path& path) { return inspect_entry(path) == EntryKind::regular_file; }

support::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return support::fail("file_missing", path.string());
    }
    return support::fail("file_io", path.string() + ": " + ec.message());
  }
  return resolved;
}

support::Status ensure_private_folder(const fs::path& path) {
  if (path.empty()) return support::fail("file_invalid_name", "empty folder path");
  return make_folder_level(path);
}

support::Status create_folder(const fs::path& path) {
  if (path.empty()) return support::fail("file_invalid_name", "empty folder path");
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int error = errno;
    if (error == EEXIST) return support::fail("file_exists", errno_text(error));
    if (error == ENOENT) return support::fail("folder_missing", errno_text(error));
    return support::fail("file_io", errno_text(error));
  }
  return sync_folder_entries(folder_of(path));
}

support::Status ensure_folder_tree(const fs::path& path) {
  if (path.empty()) return support::fail("file_invalid_name", "empty folder path");
  fs::path normal = path.lexically_normal();
  // "a/b/" names the same folder as "a/b"; the trailing empty element is dropped.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  for (const auto& element : normal) {
    if (element == "..") return support::fail("file_invalid_name", path.string());
  }

  fs::path level;
  auto last = std::prev(normal.end());
  for (auto it = normal.begin(); it != normal.end(); ++it) {
    level /= *it;
    if (level == level.root_path() || *it == ".") continue;
    if (it == last) return make_folder_level(level);
    struct stat st {};
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return support::fail("not_a_folder", level.string());
      continue;
    }
    if (errno != ENOENT) return support::fail("file_io", describe(level, errno));
    if (auto made = make_folder_level(level); !made) return made;
  }
  return {};
}

support::Result<void, StagedWriteError> write_file_staged_by_step(
    const fs::path& target, std::string_view bytes, const StagedWriteOptions& options) {
  const auto failed = [](StagedWriteStep step, support::Status status) {
    return std::unexpected(StagedWriteError{step, std::move(status).error()});
  };
  const std::string target_name = target.filename().string();
  if (!is_plain_name(target_name)) {
    return failed(StagedWriteStep::target, support::fail("file_invalid_name", target.string()));
  }

  struct stat st {};
  int error = 0;
  std::optional<mode_t> kept_mode;
  switch (lstat_entry(target, st, error)) {
    case StatOutcome::ok:
      if (options.replace_link && S_ISLNK(st.st_mode)) break;
      if (auto refused = refuse_unless_regular(target, st.st_mode); !refused) {
        return failed(StagedWriteStep::target, std::move(refused));
      }
      if (options.keep_target_mode) kept_mode = st.st_mode & 07777;
      break;
    case StatOutcome::missing:
      break;
    case StatOutcome::failed:
      return failed(StagedWriteStep::target, support::fail("file_io", describe(target, error)));
  }

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A named temporary file is replaced below; unique ones would pile up without this.
  if (!options.temporary_name) sweep_stale_temporaries(folder, target_name);
  TemporaryFile temporary;
  if (auto created = create_temporary(folder, target_name, options, temporary); !created) {
    return failed(StagedWriteStep::stage, std::move(created));
  }
  // Set on the new file itself, so the umask that shaped its creation does not decide.
  if (kept_mode && ::fchmod(temporary.fd.get(), *kept_mode) != 0) {
    return failed(StagedWriteStep::stage,
                  support::fail("file_io", describe(temporary.path, errno)));
  }
  if (!write_all(temporary.fd.get(), bytes, error)) {
    return failed(StagedWriteStep::write,
                  support::fail("file_io", describe(temporary.path, error)));
  }
  if (options.write_more) {
    const int fd = temporary.fd.get();
    const fs::path& where = temporary.path;
    auto more = options.write_more([fd, &where](std::string_view piece) -> support::Status {
      int piece_error = 0;
      if (!write_all(fd, piece, piece_error)) {
        return support::fail("file_io", describe(where, piece_error));
      }
      return {};
    });
    if (!more) return failed(StagedWriteStep::write, std::move(more));
  }
  if (!fsync_retrying(temporary.fd.get(), error)) {
    return failed(StagedWriteStep::sync, support::fail("file_io", describe(temporary.path, error)));
  }
  if (int close_error = temporary.fd.close_checked(); close_error != 0) {
    return failed(StagedWriteStep::sync,
                  support::fail("file_io", describe(temporary.path, close_error)));
  }

  if (options.verify_before_rename) {
    if (auto verified = options.verify_before_rename(); !verified) {
      return failed(StagedWriteStep::publish, std::move(verified));
    }
  }
  if (options.before_rename_for_testing) options.before_rename_for_testing();

  // rename replaces a link at the target rather than following it, and fails on a
  // folder, so a target swapped since the check above is still never written through.
  if (::rename(temporary.path.c_str(), target.c_str()) != 0) {
    error = errno;
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
      return failed(StagedWriteStep::publish, support::fail("file_is_folder", target.string()));
    }
    return failed(StagedWriteStep::publish, support::fail("file_io", describe(target, error)));
  }
  temporary.release();

  // Without this the rename itself may not survive a power loss.
  if (auto synced = sync_folder_entries(folder); !synced) {
    return failed(StagedWriteStep::publish, std::move(synced));
  }
  return {};
}

support::Status write_file_staged(const fs::path& target, std::string_view bytes,
                                  const StagedWriteOptions& options) {
  auto written = write_file_staged_by_step(target, bytes, options);
  if (!written) return std::unexpected(std::move(written).error().error);
  return {};
}

support::Status append_to_file(const fs::path& path, std::string_view bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is refused
  // below, and has no effect on a regular file.
  Descriptor fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ELOOP) return support::fail("file_is_link", path.string());
    if (error == EISDIR) return support::fail("file_is_folder", path.string());
    if (error == ENOENT) return support::fail("folder_missing", path.parent_path().string());
    if (error == ENXIO) return support::fail("file_not_regular", path.string());
    return support::fail("file_io", describe(path, error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::fail("file_io", describe(path, errno));
  if (auto refused = refuse_unless_regular(path, st.st_mode); !refused) return refused;
  // With O_APPEND every write lands at the end as a whole; a regular file takes all of a
  // small write at once, so the loop only matters for a full disk or a huge append.
  int error = 0;
  if (!write_all(fd.get(), bytes, error)) return support::fail("file_io", describe(path, error));
  if (int close_error = fd.close_checked(); close_error != 0) {
    return support::fail("file_io", describe(path, close_error));
  }
  return {};
}

support::Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (rename_refusing_existing(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST || error == ENOTEMPTY)
      return support::fail("file_exists", describe(to, EEXIST));
    return support::fail("file_io", describe(to, error));
  }
  // The new name first: until both folders are synced a power cut may leave the item under
  // either name, and with the new one synced first, never under none.
  if (auto synced = sync_folder_entries(folder_of(to)); !synced) return synced;
  if (folder_of(to) != folder_of(from)) return sync_folder_entries(folder_of(from));
  return {};
}

support::Status read_file_chunked(const fs::path& path, std::size_t chunk_bytes,
                                  const std::function<void(std::string_view)>& on_chunk) {
  if (chunk_bytes == 0) return support::fail("file_io", path.string() + ": empty chunk size");
  auto opened = open_regular_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  Descriptor fd(*opened);
  std::vector<char> buffer(chunk_bytes);
  int error = 0;
  while (true) {
    const ssize_t got = read_some(fd.get(), buffer, error);
    if (got < 0) return support::fail("file_io", describe(path, error));
    if (got == 0) return {};
    if (on_chunk) on_chunk(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

namespace {

// A new file made whole before its name appears: the bytes go to a temporary file beside the
// target, synced, and only then is the target's name given to it (never over anything there)
// and the folder synced, so that no power cut leaves the name on a file with less in it.
class NewFileStaging {
 public:
  explicit NewFileStaging(const fs::path& target) : target_(target) {}

  // "file_exists" when something is at the target already; "folder_missing" without its
  // folder. The error is the system's errno, with the code.
  support::Status create() {
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0)
      return support::fail("file_exists", describe(target_, EEXIST));
    const std::string name = target_.filename().string();
    if (!is_plain_name(name)) return support::fail("file_invalid_name", target_.string());
    const fs::path folder = folder_of(target_);
    sweep_stale_temporaries(folder, name);
    StagedWriteOptions options;
    if (auto created = create_temporary(folder, name, options, temporary_); !created) {
      return created;
    }
    return {};
  }
  int fd() const { return temporary_.fd.get(); }

  // Syncs and closes the temporary file, names it and syncs the folder. Answers the step's
  // errno and whether the target's name was taken by then.
  support::Status publish(bool& named) {
    int error = 0;
    if (!fsync_retrying(temporary_.fd.get(), error))
      return support::fail("file_io", describe(target_, error));
    if (int closed = temporary_.fd.close_checked(); closed != 0) {
      return support::fail("file_io", describe(target_, closed));
    }
    if (int moved = publish_new_name(temporary_.path, target_); moved != 0) {
      if (moved == EEXIST) return support::fail("file_exists", describe(target_, EEXIST));
      if (moved == ENOENT) return support::fail("folder_missing", describe(target_, ENOENT));
      return support::fail("file_io", describe(target_, moved));
    }
    temporary_.release();
    named = true;
    return sync_folder_entries(folder_of(target_));
  }

 private:
  fs::path target_;
  TemporaryFile temporary_;
};

}  // namespace

support::Result<void, FileCopyError> copy_to_new_file(
    const fs::path& from, const fs::path& to, std::size_t chunk_bytes,
    const std::function<void(std::string_view)>& on_chunk) {
  auto source_failure = [](support::Error error) {
    return std::unexpected(FileCopyError{false, std::move(error)});
  };
  auto destination_failure = [](support::Error error) {
    return std::unexpected(FileCopyError{true, std::move(error)});
  };
  if (chunk_bytes == 0) return source_failure({"file_io", from.string() + ": empty chunk size"});

  auto opened = open_regular_for_reading(from);
  if (!opened) return source_failure(opened.error());
  Descriptor source(*opened);

  NewFileStaging destination(to);
  if (auto created = destination.create(); !created) return destination_failure(created.error());
  std::vector<char> buffer(chunk_bytes);
  int error = 0;
  while (true) {
    const ssize_t got = read_some(source.get(), buffer, error);
    if (got < 0) return source_failure({"file_io", describe(from, error)});
    if (got == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (on_chunk) on_chunk(piece);
    if (!write_all(destination.fd(), piece, error)) {
      return destination_failure({"file_io", describe(to, error)});
    }
  }
  bool named = false;
  if (auto published = destination.publish(named); !published) {
    if (named) ::unlink(to.c_str());
    return destination_failure(published.error());
  }
  return {};
}

support::Result<void, NewFileWriteError> write_new_file(const fs::path& path,
                                                        std::string_view bytes) {
  NewFileStaging file(path);
  if (auto created = file.create(); !created) {
    return std::unexpected(NewFileWriteError{false, created.error()});
  }
  int error = 0;
  if (!write_all(file.fd(), bytes, error)) {
    return std::unexpected(NewFileWriteError{true, {"file_io", describe(path, error)}});
  }
  bool named = false;
  if (auto published = file.publish(named); !published) {
    // Something else took the name meanwhile: the file was never this call's.
    if (named) ::unlink(path.c_str());
    return std::unexpected(
        NewFileWriteError{published.error().code != "file_exists", published.error()});
  }
  return {};
}

support::Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs info {};
  while (::statvfs(path.c_str(), &info) != 0) {
    if (errno != EINTR) return support::fail("file_io", describe(path, errno));
  }
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

support::Status sync_file(const fs::path& path) {
  auto opened = open_regular_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  Descriptor fd(*opened);
  int error = 0;
  // An fsync through any descriptor of the file flushes what every writer wrote to it.
  if (!fsync_retrying(fd.get(), error)) return support::fail("file_io", describe(path, error));
  return {};
}

support::Status remove_file(const fs::path& path) {
  struct stat st {};
  int error = 0;
  switch (lstat_entry(path, st, error)) {
    case StatOutcome::missing:
      return {};
    case StatOutcome::failed:
      return support::fail("file_io", describe(path, error));
    case StatOutcome::ok:
      break;
  }
  if (S_ISDIR(st.st_mode)) return support::fail("file_is_folder", path.string());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return support::fail("file_io", describe(path, errno));
  }
  return sync_folder_entries(folder_of(path));
}

support::Status sync_folder(const fs::path& folder) { return sync_folder_entries(folder); }

}  // namespace tesselin::platform

// libarchive reads the archive here and nowhere else; the files are made by us, relative to
// folders we made, so no name in an archive can reach outside the new folder.
#include "platform/release_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::generic_category().message(error); }

// A full disk, a used-up quota and a file size limit share one error code, so a caller can tell
// them from other I/O failures.
bool is_no_space(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

support::Error system_error(std::string_view what, int error) {
  return support::Error{is_no_space(error) ? "file_no_space" : "file_io",
                        std::string(what) + ": " + errno_text(error)};
}

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so two owners
// never close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and answers the close's own error (0 for none).
  int close_checked() {
    // The descriptor is given up before the close, so the destructor cannot close it again
    // whatever the outcome. EINTR counts as closed: on Linux the number is already released, and a
    // second close could hit a descriptor another thread has just opened.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot sync a folder is no failure of ours.
    if (errno == EINVAL || errno == EROFS) return 0;
    return errno;
  }
  return 0;
}

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

// An entry's name as a list of plain components, or nothing for a name we refuse. "./"
// prefixes and a folder's trailing "/" are the archivers' own and are dropped.
std::optional<std::vector<std::string>> components_of(std::string_view name) {
  // Absolute names are refused outright and not made relative.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const std::size_t end = name.find('/');
    const std::string_view part = name.substr(0, end);
    // Refused wherever it stands, so "a/../b" fails although it would stay inside the folder.
    if (part == "..") return std::nullopt;
    // "./a//b/" becomes {"a", "b"}, and "./" becomes an empty list, which make_entry takes for the
    // top folder.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing from the
    // last part.
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "the archive could not be read";
}

// A reader of the tar archives a release comes in: plain, gzip, xz or zstd.
support::Result<ArchiveReader> open_reader(const fs::path& archive_path) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return support::fail("file_io", "no archive reader");
  // Only the filters and the format enabled here are recognised; a plain tar needs no filter.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return support::fail("archive_invalid", archive_text(reader.get()));
  }
  return reader;
}

// Unpacks one archive into a folder it creates itself. The byte and entry counts, the file names
// and the folder list build up over the run, so an object serves for a single run. Entries are
// created relative to open folder descriptors starting at root_, not through full paths.
class Unpacker {
 public:
  Unpacker(const fs::path& folder, const UnpackLimits& limits) : folder_(folder), limits_(limits) {}

  support::Status run(const fs::path& archive_path) {
    // mkdir fails on an existing name, so a run never mixes its files with older ones.
    // unpack_release_archive relies on the file_exists code from here to know that the folder is
    // not its own to delete.
    if (::mkdir(folder_.c_str(), 0755) != 0) {
      const int error = errno;
      if (error == EEXIST) return support::fail("file_exists", folder_.string());
      return std::unexpected(system_error(folder_.string(), error));
    }
    root_ = Fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_.valid()) return std::unexpected(system_error(folder_.string(), errno));
    made_folders_.push_back(folder_);

    auto reader = open_reader(archive_path);
    if (!reader) return std::unexpected(std::move(reader).error());
    for (;;) {
      archive_entry* entry = nullptr;
      const int read = archive_read_next_header(reader->get(), &entry);
      if (read == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still delivers a usable entry, so only worse results stop the run.
      if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
        return support::fail("archive_invalid", archive_text(reader->get()));
      }
      // Each header counts, also the archive's own "./". With a limit of 3 the fourth header
      // fails, before anything is made for it.
      if (++entries_ > limits_.max_entries) {
        return support::fail("archive_too_large",
                             "more than " + std::to_string(limits_.max_entries) + " entries");
      }
      // The entry must be written out in this step, since reading the next header skips whatever
      // data is left.
      if (auto made = make_entry(reader->get(), entry); !made) return made;
    }
    // The last file was synced when it was closed; the folders' entries now.
    for (const fs::path& made : made_folders_) {
      // Syncing a file does not make its name durable; that needs a sync of the folder holding it.
      // Doing this once per folder at the end covers all the names created in it.
      Fd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return std::unexpected(system_error(made.string(), errno));
      if (const int error = sync_fd(fd.get()); error != 0) {
        return std::unexpected(system_error(made.string(), error));
      }
    }
    return {};
  }

 private:
  // The name, type and duplicate checks come before anything is created for the entry. Folders are
  // then made as needed, and the declared size is checked before the file itself is created.
  support::Status make_entry(archive* reader, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    // A missing name becomes an empty one, which components_of refuses.
    const std::string name = raw != nullptr ? raw : "";
    const auto parts = components_of(name);
    if (!parts) return support::fail("archive_refused", name + ": not a name inside the folder");
    const mode_t type = archive_entry_filetype(entry);
    // A hard link is tested for separately because its entry can carry the type of a plain file.
    // Symbolic links, devices and FIFOs fail the type test.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFDIR && type != AE_IFREG)) {
      return support::fail("archive_refused", name + ": neither a folder nor a plain file");
    }
    if (parts->empty()) {
      // The archive's own top folder ("./"): it is `folder` itself.
      if (type == AE_IFDIR) return {};
      return support::fail("archive_refused", name + ": a file without a name");
    }
    std::string key;
    for (const auto& part : *parts) key += "/" + part;
    // The key is built from the cleaned parts, so "a/b" and "./a//b" are both "/a/b" and collide.
    // Folders are not recorded, as archives may name one several times.
    if (type == AE_IFREG && !files_.insert(key).second) {
      return support::fail("archive_refused", name + ": named twice");
    }

    // The folders above the entry, each opened without following a link.
    Fd parent;
    int at = root_.get();
    fs::path path = folder_;
    // For a file the last part is its own name: "a/b/c" walks two folders as a file and three as a
    // folder.
    const std::size_t folders = type == AE_IFDIR ? parts->size() : parts->size() - 1;
    std::string prefix;
    for (std::size_t i = 0; i < folders; ++i) {
      const std::string& part = (*parts)[i];
      prefix += "/" + part;
      path /= part;
      // Catches an archive that holds file "a" and later "a/b", and reports it as a refused
      // archive and not as an I/O error from the openat below.
      if (files_.count(prefix) != 0) {
        return support::fail("archive_refused", name + ": a file stands where a folder goes");
      }
      // An existing name is fine, since an earlier entry may have made the folder. Only a folder
      // made just now is recorded, which keeps each one in the list once.
      if (::mkdirat(at, part.c_str(), 0755) == 0) {
        made_folders_.push_back(path);
      } else if (errno != EEXIST) {
        return std::unexpected(system_error(path.string(), errno));
      }
      // mkdirat also reports EEXIST for a link or a file; O_DIRECTORY and O_NOFOLLOW make the open
      // fail on those.
      Fd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return std::unexpected(system_error(path.string(), errno));
      // The move closes the previous parent, so it must come after the openat that used it through
      // `at`. For an entry directly in the top folder, `at` stays root_.
      parent = std::move(next);
      at = parent.get();
    }
    if (type == AE_IFDIR) return {};

    const std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Compared by subtraction because a sum could overflow. total_bytes_ stays within the limit
    // between entries, so the difference cannot wrap. With a limit of 100 and 70 bytes written, a
    // declared size of 31 is refused.
    if (declared < 0 ||
        static_cast<std::uint64_t>(declared) > limits_.max_total_bytes - total_bytes_) {
      return support::fail("archive_too_large",
                           "more than " + std::to_string(limits_.max_total_bytes) + " bytes");
    }
    // Of the archive's mode only the question "executable or not" survives: 0700 becomes 0755 and
    // 0640 becomes 0644, and set-user-ID bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    path /= parts->back();
    Fd file(::openat(at, parts->back().c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) {
      const int error = errno;
      // Reached for clashes the set of names does not hold, such as a folder already made under
      // this name, or two names that a case-insensitive file system treats as one.
      if (error == EEXIST) return support::fail("archive_refused", name + ": named twice");
      return std::unexpected(system_error(path.string(), error));
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) return support::fail("archive_invalid", name + ": " + archive_text(reader));
      // The bytes really delivered are counted, not the declared size, which was taken as 0 if the
      // entry had none.
      total_bytes_ += static_cast<std::uint64_t>(got);
      if (total_bytes_ > limits_.max_total_bytes) {
        return support::fail("archive_too_large",
                             "more than " + std::to_string(limits_.max_total_bytes) + " bytes");
      }
      std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      while (!piece.empty()) {
        // write may accept only part of the piece; the loop goes on with the rest.
        const ssize_t written = ::write(file.get(), piece.data(), piece.size());
        if (written < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(system_error(path.string(), errno));
        }
        piece.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    // The mode asked for at creation is cut by the umask; a program must stay runnable.
    if (::fchmod(file.get(), mode) != 0) return std::unexpected(system_error(path.string(), errno));
    if (const int error = sync_fd(file.get()); error != 0) {
      return std::unexpected(system_error(path.string(), error));
    }
    // Some file systems report a failed write only at close, so this result counts as well.
    if (const int error = file.close_checked(); error != 0) {
      return std::unexpected(system_error(path.string(), error));
    }
    return {};
  }

  fs::path folder_;
  UnpackLimits limits_;
  Fd root_;
  // Begins with folder_ itself and holds only folders this run created; run syncs them at the end.
  std::vector<fs::path> made_folders_;
  // The files made so far, as "/a/b", so no later entry reuses a name.
  std::set<std::string> files_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace

// Adds up the declared sizes from the headers and writes nothing. An entry without a size counts
// as 0 bytes, and names and types are not checked here, so an archive that passes can still be
// refused by unpack_release_archive.
support::Result<ArchiveMeasure> measure_release_archive(const fs::path& archive_path,
                                                        const UnpackLimits& limits) {
  auto reader = open_reader(archive_path);
  if (!reader) return std::unexpected(std::move(reader).error());
  ArchiveMeasure measure;
  for (;;) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader->get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
      return support::fail("archive_invalid", archive_text(reader->get()));
    }
    if (++measure.entries > limits.max_entries) {
      return support::fail("archive_too_large",
                           "more than " + std::to_string(limits.max_entries) + " entries");
    }
    const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 ||
        static_cast<std::uint64_t>(size) > limits.max_total_bytes - measure.total_bytes) {
      return support::fail("archive_too_large",
                           "more than " + std::to_string(limits.max_total_bytes) + " bytes");
    }
    measure.total_bytes += static_cast<std::uint64_t>(size);
  }
  return measure;
}

support::Status unpack_release_archive(const fs::path& archive, const fs::path& folder,
                                       const UnpackLimits& limits) {
  Unpacker unpacker(folder, limits);
  auto unpacked = unpacker.run(archive);
  // After any other error the partly filled folder is removed. The caller gets the unpacking
  // error, even if the removal fails too.
  if (!unpacked && unpacked.error().code != "file_exists") {
    (void)remove_folder_tree(folder);
  }
  return unpacked;
}

// Returns the target as stored in the link: a relative target is not resolved, and it need not
// exist.
support::Result<fs::path> read_link(const fs::path& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return support::fail("file_missing", link.string());
    return std::unexpected(system_error(link.string(), error));
  }
  if (!S_ISLNK(st.st_mode)) return support::fail("file_not_regular", link.string());
  // readlink cuts a long target without an error, so only a result shorter than the buffer proves
  // it complete. A size of 10 gives 11 bytes of room, and 10 is less than 11. Some file systems
  // report size 0 for links; those start with 257 bytes.
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(system_error(link.string(), errno));
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return fs::path(target);
    }
    // Grew since the lstat.
    target.resize(target.size() * 2);
  }
}

// Builds the new link under a temporary name and renames it over the old one. rename replaces the
// name in one step, so a reader sees the old target or the new one, never a missing link. A link
// that does not exist yet is created.
support::Status switch_link(const fs::path& link, const fs::path& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return support::fail("file_is_folder", link.string());
    // rename would silently replace a plain file, so only a link or a free name is accepted.
    if (!S_ISLNK(st.st_mode)) return support::fail("file_not_regular", link.string());
  } else if (errno != ENOENT) {
    return std::unexpected(system_error(link.string(), errno));
  }
  const auto random = random_bytes(8);
  if (!random) return support::fail("file_io", "no random bytes for a link name");
  std::string suffix;
  for (const char byte : *random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xA7 becomes "a7".
    suffix += kDigits[(static_cast<unsigned char>(byte) >> 4) & 0xf];
    suffix += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  // The temporary link sits beside the real one because rename works only within one file system.
  // A bare name such as "current" has an empty parent path, hence ".".
  const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
  const fs::path next = folder / ("." + link.filename().string() + ".next-" + suffix);
  if (::symlink(target.c_str(), next.c_str()) != 0) {
    return std::unexpected(system_error(next.string(), errno));
  }
  if (::rename(next.c_str(), link.c_str()) != 0) {
    // Kept before the unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(next.c_str());
    return std::unexpected(system_error(link.string(), error));
  }
  // Makes the rename last through a crash. An error from here on comes after the switch, so the
  // link already points to the new target.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(system_error(folder.string(), errno));
  if (const int error = sync_fd(dir.get()); error != 0) {
    return std::unexpected(system_error(folder.string(), error));
  }
  return {};
}

// A folder that does not exist counts as removed. Links inside the tree are deleted themselves,
// and their targets are left alone.
support::Status remove_folder_tree(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return support::fail("file_io", folder.string() + ": " + error.message());
  return {};
}

}  // namespace tesselin::platform

#include "ostrel_home/wsl_home_copy.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/files.h"
#include "support/digest.h"
#include "support/unicode.h"

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;

// One buffer of this size per file being copied: memory does not grow with the home.
constexpr std::size_t kCopyChunkBytes = 1'048'576;

// What a home keeps for itself alone: its marker and its own backups.
constexpr std::array<std::string_view, 2> kNotCopiedAtTop = {"backups", ".ostrel-desktop"};
// The database files the companion may still be writing; hashed again once all is copied.
constexpr std::array<std::string_view, 2> kRecheckedAtTop = {"memory.db", "memory.db-wal"};

using Failure = std::unexpected<std::string>;

// Paths in sentences are shown as the page will show them, whatever bytes they hold.
std::string shown(const fs::path& path) { return support::to_valid_utf8_lossy(path.string()); }

// The system's own words from a platform error, without the path it puts in front of them.
std::string system_text(const support::Error& error, const fs::path& path) {
  const std::string prefix = path.string() + ": ";
  if (error.context.starts_with(prefix)) return error.context.substr(prefix.size());
  return error.context.empty() ? error.code : error.context;
}

Failure could_not_read(const fs::path& path, std::string_view detail) {
  return Failure("Could not read " + shown(path) + ": " + std::string(detail));
}

Failure could_not_write(const fs::path& path, std::string_view detail) {
  return Failure("Could not write " + shown(path) + ": " + std::string(detail));
}

bool is_one_of(std::string_view name, const std::array<std::string_view, 2>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_normal_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

// A path's last component, as "a/home/" and "a/home" both end in "home".
fs::path last_component(const fs::path& path) {
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path().filename();
  return path.filename();
}

std::optional<std::string> copy_name(const fs::path& path) {
  std::string name = last_component(path).string();
  if (!is_normal_name(name) || !support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Creates one folder that must be new: an existing one is someone else's.
std::optional<std::string> create_new_folder(const fs::path& path) {
  auto created = platform::create_folder(path);
  if (created) return std::nullopt;
  return created.error().context;
}

support::Result<support::Sha256Digest> sha256_file(const fs::path& path) {
  support::Sha256 hasher;
  auto read = platform::read_file_chunked(path, kCopyChunkBytes,
                                          [&](std::string_view piece) { hasher.update(piece); });
  if (!read) return std::unexpected(read.error());
  return hasher.finish();
}

// Answers the digest of the bytes read from src, which the copy has been read back against.
support::Result<support::Sha256Digest, std::string> copy_checked_file(const fs::path& src,
                                                                      const fs::path& dst) {
  support::Sha256 source_hasher;
  auto copied = platform::copy_to_new_file(
      src, dst, kCopyChunkBytes, [&](std::string_view piece) { source_hasher.update(piece); });
  if (!copied) {
    const platform::FileCopyError& failure = copied.error();
    if (failure.at_destination) return could_not_write(dst, system_text(failure.error, dst));
    return could_not_read(src, system_text(failure.error, src));
  }
  const support::Sha256Digest source_digest = source_hasher.finish();
  auto copy_digest = sha256_file(dst);
  if (!copy_digest) return could_not_read(dst, system_text(copy_digest.error(), dst));
  if (*copy_digest != source_digest) {
    return Failure("The copy of " + shown(src) + " does not match it, so the copy was dropped.");
  }
  return source_digest;
}

// Copies the folder's entries in byte order of their names, one level at a time; only
// real files and folders, never through a link. Answers the digests of the database files
// at the top level, in the order they were copied.
support::Result<std::vector<WslCopyDigest>, std::string> copy_home_tree(const fs::path& source,
                                                                        const fs::path& destination,
                                                                        bool top_level) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return could_not_read(source, error.message());
  std::sort(names.begin(), names.end());

  std::vector<WslCopyDigest> records;
  for (const std::string& name : names) {
    if (top_level && is_one_of(name, kNotCopiedAtTop)) continue;
    const fs::path src = source / name;
    const fs::path dst = destination / name;

    const fs::file_status status = fs::symlink_status(src, error);
    if (error || status.type() == fs::file_type::not_found) {
      if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
      return could_not_read(src, error.message());
    }
    if (fs::is_symlink(status)) {
      return Failure(shown(src) +
                     " is a link. Tesselin copies only real files and folders; copy this home by "
                     "hand.");
    }
    if (fs::is_directory(status)) {
      if (auto failed = create_new_folder(dst)) return could_not_write(dst, *failed);
      auto below = copy_home_tree(src, dst, false);
      if (!below) return Failure(std::move(below.error()));
      continue;
    }

    auto digest = copy_checked_file(src, dst);
    if (!digest) return Failure(std::move(digest.error()));
    if (top_level && is_one_of(name, kRecheckedAtTop))
      records.push_back(WslCopyDigest{src, *digest});
  }
  return records;
}

support::Result<void, std::string> verify_wsl_source_unchanged(
    const std::vector<WslCopyDigest>& records) {
  for (const WslCopyDigest& record : records) {
    auto digest = sha256_file(record.source);
    if (!digest) return could_not_read(record.source, system_text(digest.error(), record.source));
    if (*digest != record.sha256) return Failure(std::string(kWslHomeChangedSentence));
  }
  return {};
}

support::Result<void, std::string> publish_wsl_copy(const fs::path& staging,
                                                    const fs::path& destination) {
  if (auto moved = platform::rename_no_replace(staging, destination); !moved) {
    return Failure("Could not put the copy at " + shown(destination) + ": " +
                   system_text(moved.error(), destination));
  }
  return {};
}

std::string staging_name(std::string_view destination_name) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return "." + std::string(destination_name) + ".copying-" +
         std::to_string(platform::current_process_id()) + "-" +
         std::to_string(since_epoch < 0 ? 0 : since_epoch);
}

// Removes the staging folder, with all it holds, unless the copy was moved into place;
// also when a failure unwinds as an exception.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void published() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::string copies_already_taken_text(const fs::path& copies_folder) {
  return shown(copies_folder) + " already holds copies of this home. Remove one, then try again.";
}

std::optional<WslHomePath> parse_wsl_home_path(std::string_view text) {
  if (text.size() < 2 || (text[0] != '\\' && text[0] != '/') || text[1] != text[0]) {
    return std::nullopt;
  }
  constexpr std::string_view kSeparators = "\\/";
  std::string_view rest = text.substr(2);
  const std::size_t host_end = rest.find_first_of(kSeparators);
  const std::string host = support::to_ascii_lower(rest.substr(0, host_end));
  if ((host != "wsl$" && host != "wsl.localhost") || host_end == std::string_view::npos) {
    return std::nullopt;
  }
  rest = rest.substr(host_end + 1);

  WslHomePath path;
  const std::size_t distribution_end = rest.find_first_of(kSeparators);
  path.distribution = std::string(rest.substr(0, distribution_end));
  if (!is_normal_name(path.distribution)) return std::nullopt;
  if (distribution_end == std::string_view::npos) return path;
  rest = rest.substr(distribution_end + 1);

  // Empty components ("a\\b", a trailing separator) name nothing and are dropped; a walk
  // upwards would lead out of the distribution, and on the share root out of the share.
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(kSeparators);
    const std::string_view component = rest.substr(0, end);
    if (!component.empty()) {
      if (!is_normal_name(component)) return std::nullopt;
      path.components.emplace_back(component);
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return path;
}

fs::path wsl_share_path(const fs::path& share_root, const WslHomePath& path) {
  fs::path result = share_root / path.distribution;
  for (const std::string& component : path.components) result /= component;
  return result;
}

std::optional<fs::path> pick_wsl_copy_destination(const fs::path& copies_folder,
                                                  const fs::path& home_path) {
  const std::optional<std::string> name = copy_name(home_path);
  if (!name) return std::nullopt;
  for (int candidate = 0; candidate < 10; ++candidate) {
    std::string folder_name = *name;
    if (candidate == 1) folder_name += "-wsl";
    if (candidate >= 2) folder_name += "-wsl-" + std::to_string(candidate);
    fs::path destination = copies_folder / folder_name;
    // A path that cannot even be inspected is not taken; the copy will say what is wrong.
    const platform::EntryKind kind = platform::inspect_entry(destination);
    if (kind == platform::EntryKind::missing || kind == platform::EntryKind::error) {
      return destination;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> pick_wsl_copy_destination(const fs::path& copies_folder,
                                                  const WslHomePath& home_path) {
  if (home_path.components.empty()) return std::nullopt;
  return pick_wsl_copy_destination(copies_folder, fs::path(home_path.components.back()));
}

support::Result<void, std::string> copy_wsl_home(const fs::path& source,
                                                 const fs::path& destination,
                                                 const WslCopyHooks& hooks) {
  using platform::EntryKind;
  switch (platform::inspect_entry(source)) {
    case EntryKind::missing:
    case EntryKind::error:
      return Failure("There is no folder at " + shown(source) + ".");
    case EntryKind::folder:
      break;
    default:
      return Failure(shown(source) + " is not a folder.");
  }
  switch (platform::inspect_entry(source / "memory.db")) {
    case EntryKind::missing:
    case EntryKind::error:
    case EntryKind::folder:
    case EntryKind::link:
      return Failure(shown(source) + " holds no Ostrel database (memory.db).");
    default:
      break;
  }
  const EntryKind existing = platform::inspect_entry(destination);
  if (existing != EntryKind::missing && existing != EntryKind::error) {
    return Failure(shown(destination) + " already exists, so nothing was copied.");
  }

  const fs::path named = !destination.has_filename() && destination.has_relative_path()
                             ? destination.parent_path()
                             : destination;
  if (named.empty() || named == named.root_path()) {
    return Failure(shown(destination) + " has no parent folder.");
  }
  const std::optional<std::string> name = copy_name(named);
  if (!name) return Failure(shown(destination) + " has no name.");
  const fs::path parent = named.parent_path();

  StagingFolder staging(parent / staging_name(*name));
  if (auto failed = create_new_folder(staging.path())) {
    staging.published();  // Not ours to remove.
    return Failure("Could not start the copy in " + shown(parent) + ": " + *failed);
  }
  // Whatever the umask allows, the copy is the user's alone while it is made and after.
  std::error_code error;
  fs::permissions(staging.path(), fs::perms::owner_all, fs::perm_options::replace, error);
  if (error)
    return Failure("Could not start the copy in " + shown(parent) + ": " + error.message());

  auto records = copy_home_tree(source, staging.path(), true);
  if (!records) return Failure(std::move(records.error()));
  if (hooks.after_tree_copied_for_testing) hooks.after_tree_copied_for_testing();
  if (auto unchanged = verify_wsl_source_unchanged(*records); !unchanged) return unchanged;
  if (hooks.before_publish_for_testing) hooks.before_publish_for_testing();
  if (auto put = publish_wsl_copy(staging.path(), destination); !put) return put;
  staging.published();
  return {};
}

}  // namespace tesselin::ostrel_home

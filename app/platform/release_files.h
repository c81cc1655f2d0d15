// The files of an installed release: unpacking a release archive into a new folder, and
// the link that names the version in use, switched in one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace tesselin::platform {

struct UnpackLimits {
  // The sum of the files' sizes as the archive declares them.
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_entries = 0;
};

// Unpacks a tar archive (plain, gzip, xz or zstd) into `folder`, which must not exist: it
// is created (mode 0755) with everything in it. Only folders and regular files are made;
// a file keeps only whether it may be run (0755, else 0644). Every file and folder is
// synced to the disk before this answers. On any failure the folder is removed again.
// Errors (context: the entry's name, the system's text):
//   archive_invalid   not an archive, damaged, or cut short
//   archive_refused   an entry that is not a plain folder or file (a link, a device), or
//                     whose name is absolute, climbs with "..", or repeats another's
//   archive_too_large over the limits
//   file_no_space     the disk (or the user's quota) is full
//   file_exists       something is already at `folder`
//   file_io           any other failure of the system
support::Status unpack_release_archive(const std::filesystem::path& archive,
                                       const std::filesystem::path& folder,
                                       const UnpackLimits& limits);

// What an archive unpacks to, from its headers alone: the sum of its files' declared sizes
// and its number of entries. Nothing is written. Errors: archive_invalid, archive_too_large
// (over the limits), file_io.
struct ArchiveMeasure {
  std::uint64_t total_bytes = 0;
  std::uint64_t entries = 0;
};
support::Result<ArchiveMeasure> measure_release_archive(const std::filesystem::path& archive,
                                                        const UnpackLimits& limits);

// What a link points at, as written. "file_is_link" is never answered; "file_missing" when
// nothing is there, "file_not_regular" when something other than a link is.
support::Result<std::filesystem::path> read_link(const std::filesystem::path& link);

// Points `link` at `target` (a path relative to the link's folder, as written) in one
// rename of a new link over it, so the link always names either the old target or the
// new one; then syncs the folder. Nothing at `link` gets a new link; a folder there is
// refused ("file_is_folder"), as is a file that is not a link ("file_not_regular").
support::Status switch_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Removes a folder and everything in it without following a link anywhere (a link inside
// is removed, never what it names). Nothing there is not an error.
support::Status remove_folder_tree(const std::filesystem::path& folder);

}  // namespace tesselin::platform

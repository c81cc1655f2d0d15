// Files: the one bounded reader, the one staged writer and the folder helpers every store uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::platform {

// Error codes these functions answer (the context names the path concerned and, for
// "file_io", the system's text); callers turn them into their own sentences:
//   file_missing       nothing at the path (or a parent is missing)
//   file_is_link       a symbolic link at the path, never followed
//   file_is_folder     a folder at the path
//   file_not_regular   a FIFO, socket or device at the path
//   file_too_large     over the caller's bound
//   folder_missing     the folder that should hold the path does not exist
//   not_a_folder       something other than a folder where one should be
//   file_invalid_name  the path or a given file name cannot name a file
//   file_exists        something already at a path that must be new
//   file_io            any other failure of the system

// Reads a whole regular file of at most max_bytes. A link at the path is refused without
// being followed, anything but a regular file is refused without being read (a FIFO
// cannot block the caller), and a file over the bound is refused, also one that grows
// past it while being read.
support::Result<std::string> read_file_bounded(const std::filesystem::path& path,
                                               std::uint64_t max_bytes);

// What is at a path, without following a link there (links in parent folders are followed).
enum class EntryKind { missing, regular_file, folder, link, other, error };
EntryKind inspect_entry(const std::filesystem::path& path);

// True when something is at the path with links followed; any failure of that query
// counts as nothing there.
bool exists_following_links(const std::filesystem::path& path);

// True when a folder is at the path with links followed; any failure of that query answers
// false. Where a link must not count as a folder, inspect_entry is the check.
bool is_folder_following_links(const std::filesystem::path& path);

// True only for a regular file that is not itself a link; any failure answers false.
bool is_plain_file(const std::filesystem::path& path);

// std::filesystem::canonical with an error code: "file_missing" or "file_io".
support::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Creates one folder level with mode 0700 when it is missing, and syncs it into its parent
// before answering, so nothing written into it later is lost with it in a power cut. An
// existing folder is accepted as it is; a link ("file_is_link") or anything else
// ("not_a_folder") in its place is refused, and a missing parent is "folder_missing".
support::Status ensure_private_folder(const std::filesystem::path& path);

// Creates one folder that must be new, with the permissions the user's umask gives (a folder
// in the user's own places, such as a Journey's working folder), and syncs it into its parent
// before answering. Something already there is "file_exists" (a link is never followed), a
// missing parent "folder_missing", anything else "file_io"; the context is the system's text
// ("<parent>: <the system's text>" when only the sync failed).
support::Status create_folder(const std::filesystem::path& path);

// Creates every missing level of path with mode 0700, each synced into its parent as it is
// made. Existing ancestors must be folders;
// a link to a folder is accepted there (a user's own layout, such as a linked ~/.local),
// but the last level itself is held to ensure_private_folder's rule and never a link.
support::Status ensure_folder_tree(const std::filesystem::path& path);

struct StagedWriteOptions {
  // Permission bits of the new file (the process umask still applies).
  std::uint32_t mode = 0600;
  // An exact file name, beside the target, for the temporary file. Without one a unique
  // name is made (".<target>.<pid>.<number>.tmp"), and the unique temporary files of the
  // same target that a killed writer left are removed first: those of a process that is
  // gone, or older than an hour, never this process's own and never a link. With one, a
  // regular file already of that name is taken as left by a crashed run and removed; a
  // link or folder there is refused.
  std::optional<std::string> temporary_name;
  // Writes more after `bytes`, piece by piece through the function it is given (each piece
  // written whole before the next is asked for), before the temporary file is synced: a
  // content too large to hold in memory is streamed. A failure it answers is the write's.
  std::function<support::Status(const std::function<support::Status(std::string_view)>& write)>
      write_more;
  // Runs after the temporary file is written and synced, just before the rename: a
  // failure it answers is the write's, and the target is left as it was. For a writer that
  // must not replace a file someone else changed since it read it.
  std::function<support::Status()> verify_before_rename;
  // Runs after the temporary file is written and synced, just before the rename.
  std::function<void()> before_rename_for_testing;
  // A link at the target is replaced by the new file instead of refused; either way it is
  // never written through.
  bool replace_link = false;
  // The new file takes the permission bits of the regular file it replaces, exactly (the
  // umask aside): a file of the user's that the program writes back keeps its mode. Without
  // one there, `mode` is used.
  bool keep_target_mode = false;
};

// Replaces the target's content as a whole: writes a temporary file beside it, syncs it,
// renames it over the target and syncs the folder. On any failure the temporary file is
// removed and the target is left exactly as it was. A link or folder at the target is
// refused, never written through.
support::Status write_file_staged(const std::filesystem::path& target, std::string_view bytes,
                                  const StagedWriteOptions& options = {});

// The same write, answering which of its steps failed, for callers whose sentences name it:
// the check of the target, creating the temporary file, writing it, syncing and closing
// it, and the rename with the folder's sync (verify_before_rename counts as the rename's).
enum class StagedWriteStep { target, stage, write, sync, publish };
struct StagedWriteError {
  StagedWriteStep step = StagedWriteStep::target;
  support::Error error;
};
support::Result<void, StagedWriteError> write_file_staged_by_step(
    const std::filesystem::path& target, std::string_view bytes,
    const StagedWriteOptions& options = {});

// Appends bytes to the end of a regular file, creating it (mode 0600) when it is absent,
// with one write where the system allows: appends of several threads or processes to the
// same file never interleave within one call. A link at the path is refused without being
// followed ("file_is_link"), as is a folder or anything that is not a regular file; the
// folder must exist ("folder_missing"). The file is never truncated. Nothing is synced: it
// is for logs and traces, which a power cut may cut short at no cost.
support::Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Moves a file or folder to a path where nothing is. Unlike rename(), an existing target is
// never replaced, not even an empty folder: that is "file_exists". A file system that
// cannot promise this refuses the move ("file_io") rather than risk a replacement. Both
// folders are synced before this answers (the target's first); a failure to sync them is
// "file_io" although the move has been made. The context names the target and gives the
// system's text.
support::Status rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Streams a regular file's bytes to on_chunk, at most chunk_bytes at a time through one
// buffer, so memory does not grow with the file. A link at the path is refused without
// being followed, anything but a regular file without being read. The context of a
// failure is "<path>: <the system's text>".
support::Status read_file_chunked(const std::filesystem::path& path, std::size_t chunk_bytes,
                                  const std::function<void(std::string_view)>& on_chunk);

// Which side of a copy failed, and how.
struct FileCopyError {
  bool at_destination = false;
  support::Error error;
};

// Copies a regular file into a new file: `to` is made (mode 0600, never through a link,
// never over anything already there: "file_exists"), written chunk by chunk through one
// buffer of chunk_bytes into a temporary file beside it, synced, given its name and its
// folder synced before this answers, so a power cut never leaves `to` with less than the
// whole copy. on_chunk sees every piece read from `from` before it is written. On any
// failure nothing of this call is left. The source is held to read_file_chunked's rules; the
// context of a failure is "<path>: <the system's text>" for the side that failed.
support::Result<void, FileCopyError> copy_to_new_file(
    const std::filesystem::path& from, const std::filesystem::path& to, std::size_t chunk_bytes,
    const std::function<void(std::string_view)>& on_chunk = {});

// How a create-new write failed, and whether the file had been made by then (it is
// removed again before the failure is answered).
struct NewFileWriteError {
  bool created = false;
  support::Error error;
};

// Writes bytes into a file that must be new: `path` is made (mode 0600, never through a
// link, never over anything already there: "file_exists"; a missing folder is
// "folder_missing") whole before it has its name: the bytes go to a temporary file beside
// it, synced, which then takes the name, and the folder is synced before this answers. A
// power cut leaves the whole file or none. When a step fails nothing of this call is left;
// `created` says whether the writing had begun. The context of a failure is "<path>: <the
// system's text>".
support::Result<void, NewFileWriteError> write_new_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

// The bytes the user may still write on the file system that holds `path` (which must
// exist), as the system reports them. The context of a failure is "<path>: <the system's
// text>".
support::Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Syncs a folder's own entries (names made, renamed or removed in it) to the disk, so a
// rename that publishes a file survives a power loss. A file system that cannot sync a
// folder is not an error. The context is "<path>: <the system's text>".
support::Status sync_folder(const std::filesystem::path& folder);

// Syncs what has been written to a regular file, by whichever process wrote it (a child that
// never syncs its own files), through a descriptor opened for reading. A link at the path is
// refused without being followed, anything but a regular file without being opened.
support::Status sync_file(const std::filesystem::path& path);

// Removes a file or link (never a folder: "file_is_folder") and syncs its folder, so the
// removal lasts through a power cut; nothing at the path counts as removed.
support::Status remove_file(const std::filesystem::path& path);

}  // namespace tesselin::platform

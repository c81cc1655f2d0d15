/*
 * Writes tar archives from a list of entries and builds such a list from a real folder.
 * write_test_archive passes names and link targets to libarchive as given, in list order, and
 * entries_of_folder returns a sorted list that can be handed straight to it.
 */
#include "platform/testing/test_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <stdexcept>

#include "platform/testing/temp_folder.h"

namespace tesselin::platform::for_testing {
namespace {

namespace fs = std::filesystem;

unsigned type_of(ArchiveEntry::Kind kind) {
  switch (kind) {
    case ArchiveEntry::Kind::folder:
      return AE_IFDIR;
    case ArchiveEntry::Kind::symlink:
      return AE_IFLNK;
    case ArchiveEntry::Kind::char_device:
      return AE_IFCHR;
    case ArchiveEntry::Kind::fifo:
      return AE_IFIFO;
    case ArchiveEntry::Kind::file:
    // A hard link carries the regular file type; the target set in write_test_archive is what
    // makes it a link.
    case ArchiveEntry::Kind::hard_link:
      break;
  }
  return AE_IFREG;
}

}  // namespace

void write_test_archive(const fs::path& path, const std::vector<ArchiveEntry>& entries,
                        bool plain) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (!plain) archive_write_add_filter_zstd(writer);
  // The writer is a plain C handle, so each path that throws has to free it first.
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(writer);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, type_of(e.kind));
    archive_entry_set_perm(entry, e.perm);
    if (e.kind == ArchiveEntry::Kind::hard_link) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.kind == ArchiveEntry::Kind::symlink) archive_entry_set_symlink(entry, e.link.c_str());
    // Tar stores the size in the header, ahead of the data, so it must be set before
    // archive_write_header.
    if (e.kind == ArchiveEntry::Kind::file) archive_entry_set_size(entry, e.content.size());
    const int header = archive_write_header(writer, entry);
    if (header == ARCHIVE_OK && !e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    // Freed before the header result is checked, so the throw below doesn't leak the entry.
    archive_entry_free(entry);
    // Anything but ARCHIVE_OK stops the writing, even a mere warning from libarchive.
    if (header != ARCHIVE_OK) {
      archive_write_free(writer);
      throw std::runtime_error("cannot write the entry " + e.name);
    }
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

std::vector<ArchiveEntry> entries_of_folder(const fs::path& folder) {
  std::vector<ArchiveEntry> entries;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    // For the folder /t, the file /t/a/b.txt gets the name "a/b.txt".
    const std::string name = fs::relative(item.path(), folder).string();
    if (item.is_directory()) {
      // The slash keeps a folder next to its contents when sorted: "a.txt", "a/", "a/b". With a
      // bare "a", "a.txt" would come between the folder and "a/b".
      entries.push_back({.name = name + "/", .kind = ArchiveEntry::Kind::folder, .perm = 0755});
    } else if (item.is_regular_file()) {
      const auto perms = fs::status(item.path()).permissions();
      // The owner's run bit alone decides the mode: 0700 becomes 0755, and 0600 becomes 0644.
      const bool runs = (perms & fs::perms::owner_exec) != fs::perms::none;
      entries.push_back(
          {.name = name, .content = read_text(item.path()), .perm = runs ? 0755u : 0644u});
    }
  }
  // A folder's own entry before what it holds.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tesselin::platform::for_testing

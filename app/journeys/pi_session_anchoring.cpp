/*
 * Makes the header of a Pi session name the Journey's folder, rewriting the file only when it
 * names another. The header line is read and compared first; if it must change, a staged copy gets
 * the new header and then the remaining bytes, and replaces the session by a rename. One open file
 * serves both steps, so its read position carries over from the header to the rest. The identity
 * taken before the first read is compared again just before the rename, which ties the copy to the
 * session it was made from.
 */
#include "journeys/pi_session_anchoring.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journeys/journey_store_files.h"
#include "platform/files.h"
#include "platform/read_only_file.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReadFailure = "Could not read this Conversation's Pi session: ";
constexpr std::string_view kNoHeader =
    "This Conversation's Pi session does not start with a header.";
constexpr std::string_view kMoveFailure =
    "Could not move this Conversation's Pi session to the Journey's folder: ";

}  // namespace

support::Result<bool, std::string> anchor_pi_session_to_journey_folder(
    const fs::path& session_file, const fs::path& journey_folder,
    const std::function<void()>& before_rename_for_testing) {
  const auto read_failure = [](const support::Error& error) {
    return std::unexpected(std::string(kReadFailure) + file_error_text(error));
  };
  // The entry is inspected before it is opened, so a link is refused and not followed. A missing
  // session is no failure, as there is nothing to anchor yet.
  switch (platform::inspect_entry(session_file)) {
    case platform::EntryKind::missing:
      return false;
    case platform::EntryKind::regular_file:
      break;
    case platform::EntryKind::link:
      return read_failure({"file_is_link", session_file.string()});
    case platform::EntryKind::folder:
      return read_failure({"file_is_folder", session_file.string()});
    case platform::EntryKind::other:
      return read_failure({"file_not_regular", session_file.string()});
    case platform::EntryKind::error:
      return read_failure({"file_io", session_file.string() + ": it could not be looked at"});
  }
  auto file = platform::ReadOnlyFile::open(session_file);
  if (!file) {
    // The file can vanish between the inspection and the opening; that gets the same answer as one
    // that was missing all along.
    if (file.error().code == "file_missing") return false;
    return read_failure(file.error());
  }
  // Taken before any byte is read, so that a later write shows as a difference in the check before
  // the rename.
  auto read_identity = file->identity();
  if (!read_identity) return read_failure(read_identity.error());
  if (read_identity->size > kPiSessionMaxBytes) {
    return read_failure({"file_too_large", session_file.string()});
  }
  // Only the header decides; the rest of the file is not read unless it must be copied.
  auto header_line = platform::read_first_line(*file, kPiSessionHeaderMaxBytes);
  if (!header_line) {
    // A first line over the limit says something about the content, not about reading it, so it
    // gets the same text as a line that is no header.
    if (header_line.error().code == "file_too_large")
      return std::unexpected(std::string(kNoHeader));
    return read_failure(header_line.error());
  }
  // Pi escapes a lone surrogate rather than failing on it; such a header is still one.
  auto header = support::parse_json_strict(
      *header_line, support::JsonReadOptions{.lone_surrogates = support::LoneSurrogates::replace});
  if (!header || !header->is_object()) return std::unexpected(std::string(kNoHeader));
  const auto type = header->find("type");
  if (type == header->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "session") {
    return std::unexpected(std::string(kNoHeader));
  }

  // JSON text must be valid UTF-8, so bad bytes in a folder name are replaced. The comparison
  // below uses the replaced form too; otherwise such a folder would be rewritten on every call.
  const std::string folder_text = support::to_valid_utf8_lossy(journey_folder.string());
  // The texts are compared exactly, without resolving paths. A "cwd" that is missing or not a
  // string, such as 7, counts as different and is set.
  const auto cwd = header->find("cwd");
  if (cwd != header->end() && cwd->is_string() &&
      cwd->get_ref<const std::string&>() == folder_text) {
    return false;
  }
  (*header)["cwd"] = folder_text;
  const std::string rewritten = support::write_json_compact(*header);
  // The line feed after the header belongs to the rest, which follows byte for byte.
  const bool has_rest = header_line->size() < read_identity->size;

  // 2026_abc.jsonl is staged as 2026_abc.jsonl.anchoring in the same folder.
  fs::path staged_name = session_file.filename();
  staged_name.replace_extension(".jsonl.anchoring");
  std::error_code error;
  // The rename puts a new file in place of the old, so the old permission bits have to be carried
  // over by hand.
  const fs::file_status status = fs::status(session_file, error);
  if (error) return std::unexpected(error.message());

  platform::StagedWriteOptions options;
  options.mode = static_cast<std::uint32_t>(status.permissions() & fs::perms::mask);
  options.temporary_name = staged_name.string();
  options.write_more =
      [&](const std::function<support::Status(std::string_view)>& write) -> support::Status {
    // A file that is only the 18 bytes {"type":"session"} has no rest, and gets no line feed it
    // did not have before.
    if (!has_rest) return {};
    if (auto feed = write("\n"); !feed) return feed;
    // Copying in pieces of 1,048,576 bytes keeps memory use the same however long the session is.
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto got = file->read(buffer.data(), buffer.size());
      if (!got) return std::unexpected(std::move(got).error());
      if (*got == 0) return {};
      if (auto written = write(std::string_view(buffer.data(), *got)); !written) return written;
    }
  };
  const platform::FileIdentity expected = *read_identity;
  options.verify_before_rename = [&session_file, expected,
                                  &before_rename_for_testing]() -> support::Status {
    // Runs before the identity is taken again, so a write made by the hook is seen by the check.
    if (before_rename_for_testing) before_rename_for_testing();
    // The session as it was read: the same file, neither grown nor written to since.
    auto now = platform::identity_of(session_file);
    // same_file catches another file put under the same name; size and time catch writes to this
    // one. Failing here stops the rename, so the session keeps what Pi wrote.
    if (!now || !now->same_file(expected) || now->size != expected.size ||
        now->modified_ns != expected.modified_ns) {
      return support::fail("file_io", "Pi wrote to the session after it was read");
    }
    return {};
  };
  if (auto written = platform::write_file_staged(session_file, rewritten, options); !written) {
    return std::unexpected(std::string(kMoveFailure) + file_error_text(written.error()));
  }
  return true;
}

}  // namespace tesselin::journeys

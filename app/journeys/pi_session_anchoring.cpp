#include "journeys/pi_session_anchoring.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_store_files.h"
#include "platform/files.h"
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

struct FileIdentity {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const FileIdentity&) const = default;
};

support::Result<FileIdentity, std::string> identity_of(const fs::path& path) {
  std::error_code error;
  FileIdentity identity;
  identity.size = fs::file_size(path, error);
  if (!error) identity.modified = fs::last_write_time(path, error);
  if (error) return std::unexpected(error.message());
  return identity;
}

}  // namespace

support::Result<bool, std::string> anchor_pi_session_to_journey_folder(
    const fs::path& session_file, const fs::path& journey_folder,
    const std::function<void()>& before_rename_for_testing) {
  auto bytes = platform::read_file_bounded(session_file, kPiSessionMaxBytes);
  if (!bytes) {
    if (bytes.error().code == "file_missing") return false;
    return std::unexpected(std::string(kReadFailure) + file_error_text(bytes.error()));
  }
  // Taken after the read: a file that grew meanwhile no longer matches what was read.
  auto read_identity = identity_of(session_file);
  if (!read_identity) return std::unexpected(std::string(kReadFailure) + read_identity.error());
  if (read_identity->size != bytes->size()) {
    return std::unexpected(std::string(kReadFailure) + "Pi wrote to it while it was read.");
  }

  const std::string& content = *bytes;
  const std::size_t line_end = content.find('\n');
  const std::string_view header_line = std::string_view(content).substr(
      0, line_end == std::string::npos ? content.size() : line_end);
  if (header_line.size() > kPiSessionHeaderMaxBytes) return std::unexpected(std::string(kNoHeader));
  // Pi escapes a lone surrogate rather than failing on it; such a header is still one.
  auto header = support::parse_json_strict(
      header_line, support::JsonReadOptions{.lone_surrogates = support::LoneSurrogates::replace});
  if (!header || !header->is_object()) return std::unexpected(std::string(kNoHeader));
  const auto type = header->find("type");
  if (type == header->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "session") {
    return std::unexpected(std::string(kNoHeader));
  }

  const std::string folder_text = support::to_valid_utf8_lossy(journey_folder.string());
  const auto cwd = header->find("cwd");
  if (cwd != header->end() && cwd->is_string() &&
      cwd->get_ref<const std::string&>() == folder_text) {
    return false;
  }
  (*header)["cwd"] = folder_text;
  std::string rewritten = support::write_json_compact(*header);
  if (line_end != std::string::npos) rewritten.append(content, line_end, std::string::npos);

  fs::path staged_name = session_file.filename();
  staged_name.replace_extension(".jsonl.anchoring");
  std::error_code error;
  const fs::file_status status = fs::status(session_file, error);
  if (error) return std::unexpected(error.message());

  platform::StagedWriteOptions options;
  options.mode = static_cast<std::uint32_t>(status.permissions() & fs::perms::mask);
  options.temporary_name = staged_name.string();
  const FileIdentity expected = *read_identity;
  options.verify_before_rename = [&session_file, expected,
                                  &before_rename_for_testing]() -> support::Status {
    if (before_rename_for_testing) before_rename_for_testing();
    auto now = identity_of(session_file);
    if (!now || !(*now == expected)) {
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

/*
 * Clears the old namespace of conversation files that a dedicated thread has replaced, leaving a
 * JSON receipt for each file it classifies. The whole tree is listed first; then each file's name
 * gives a Journey id, its content is compared with that id, and the file is either retained in
 * place or moved to the kept folder. A file to be moved gets its receipt before the move and again
 * after it. Emptied folders go last, and an error before that ends the run at once.
 */
#include "conversations/legacy_parity_retirement.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kReceiptSchemaVersion = "1.0.0";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kJsonInfix = ".json.";
constexpr std::string_view kReceiptSuffix = ".receipt.json";
// Legacy projections were conversations; nothing larger is read to classify one.
constexpr std::uint64_t kLegacyRecordMaxBytes = 134'217'728;

constexpr std::string_view kProjection = "journey_conversation_projection";
constexpr std::string_view kBackup = "journey_conversation_backup";
constexpr std::string_view kUnsafeFileType = "unsafe_file_type";
constexpr std::string_view kInvalidRecord = "invalid_record";
constexpr std::string_view kJourneyAuthorityMismatch = "journey_authority_mismatch";
constexpr std::string_view kSuperseded = "superseded_by_dedicated_thread";

std::string error_text(const std::error_code& error) { return error.message(); }

// The text after the last ": " is taken as the system's message, so "a/b.json: Permission denied"
// gives "Permission denied". Without that separator the whole context is used, and the code only
// when the context is empty.
std::string platform_text(const support::Error& error) {
  const auto separator = error.context.rfind(": ");
  if (separator != std::string::npos) return error.context.substr(separator + 2);
  return error.context.empty() ? error.code : error.context;
}

// The Journey id a legacy file name carries, or nothing for a name that is not a legacy
// record at all.
std::optional<std::string> journey_id_of(std::string_view name) {
  // The ending is tested first: "a.json" gives "a", while "a.json.bak" falls through to the infix
  // and also gives "a". A file named just ".json" gives an empty id, which the caller still has to
  // validate.
  if (name.ends_with(kJsonSuffix))
    return std::string(name.substr(0, name.size() - kJsonSuffix.size()));
  const auto infix = name.find(kJsonInfix);
  if (infix != std::string_view::npos) return std::string(name.substr(0, infix));
  return std::nullopt;
}

// Answers with a reason code and not an error, so one unreadable record does not stop the run.
// Text that cannot be read, decoded or parsed is an invalid record; valid JSON that does not name
// this Journey under conversation.journeyId is an authority mismatch.
std::string_view classify_content(const fs::path& path, std::string_view journey_id) {
  auto text = platform::read_file_bounded(path, kLegacyRecordMaxBytes);
  if (!text || !support::is_valid_utf8(*text)) return kInvalidRecord;
  auto document = support::parse_json_strict(*text);
  if (!document) return kInvalidRecord;
  if (!document->is_object()) return kJourneyAuthorityMismatch;
  const auto conversation = document->find("conversation");
  if (conversation == document->end() || !conversation->is_object()) {
    return kJourneyAuthorityMismatch;
  }
  const auto id = conversation->find("journeyId");
  if (id == conversation->end() || !id->is_string() ||
      id->get_ref<const std::string&>() != journey_id) {
    return kJourneyAuthorityMismatch;
  }
  return kSuperseded;
}

support::Result<void, std::string> write_receipt(const fs::path& path, const json& receipt) {
  if (!path.has_parent_path()) {
    return std::unexpected(std::string("Legacy retirement receipt path has no parent."));
  }
  if (auto made = platform::ensure_folder_tree(path.parent_path()); !made) {
    return std::unexpected("Could not create retirement receipt directory: " +
                           platform_text(made.error()));
  }
  platform::StagedWriteOptions options;
  options.temporary_name = path.filename().string() + ".tmp";
  if (auto written =
          platform::write_file_staged(path, support::write_json_pretty(receipt), options);
      !written) {
    // A context that opens with the final path and a colon belongs to the publish step. The
    // temporary name has ".tmp" where the colon would be, so a context naming it does not match.
    const bool renaming = written.error().context.starts_with(path.string() + ":");
    return std::unexpected(std::string(renaming ? "Could not publish retirement receipt: "
                                                : "Could not stage retirement receipt: ") +
                           platform_text(written.error()));
  }
  return {};
}

// Moves a superseded file out of the namespace into the kept folder, under its relative
// path (with a stamp added when that name is taken). Deleting it outright would lose a
// conversation whose dedicated thread was never written in this home.
support::Result<void, std::string> move_to_kept(const fs::path& file, const fs::path& kept_root,
                                                const fs::path& relative, std::uint64_t stamp) {
  const auto failed = [](const std::string& text) {
    return std::unexpected("Could not retire legacy parity projection: " + text);
  };
  fs::path target = kept_root / relative;
  if (auto made = platform::ensure_folder_tree(target.parent_path()); !made) {
    return failed(platform_text(made.error()));
  }
  // The rename does not replace, so an earlier kept file of the same name survives. The second
  // attempt, with the stamp added, is the last; if it fails too, the source stays where it is.
  auto moved = platform::rename_no_replace(file, target);
  if (!moved && moved.error().code == "file_exists") {
    target += "." + std::to_string(stamp);
    moved = platform::rename_no_replace(file, target);
  }
  if (!moved) return failed(platform_text(moved.error()));
  return {};
}

}  // namespace

std::string receipt_slug(std::string_view text) {
  std::string slug;
  slug.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    const auto byte = static_cast<unsigned char>(text[index]);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-';
    slug.push_back(kept ? static_cast<char>(byte) : '_');
    // A character outside ASCII is one "_", whatever its length in UTF-8.
    std::size_t length = 1;
    // The lead byte gives the length, so "é.json" becomes "__json", the second underscore standing
    // for the dot. A stray continuation byte counts as one character, and std::min keeps a
    // character cut off at the end from pushing the index past the text.
    if (byte >= 0xC0 && byte < 0xE0)
      length = 2;
    else if (byte >= 0xE0 && byte < 0xF0)
      length = 3;
    else if (byte >= 0xF0 && byte < 0xF8)
      length = 4;
    index += std::min(length, text.size() - index);
  }
  return slug;
}

support::Result<LegacyParityRetirementSummary, std::string> retire_legacy_parity_namespace(
    const fs::path& app_data_root, const support::Clock& clock) {
  const fs::path space = app_data_root / kLegacyParityNamespace;
  const fs::path state = app_data_root / kRetiredParityStateFolder;
  const fs::path receipts = state / kRetiredParityReceiptsFolder;
  const fs::path kept = state / kRetiredParityFilesFolder;
  LegacyParityRetirementSummary summary;

  std::error_code error;
  // This query follows links and reports a missing path as an error, so an absent namespace ends
  // here. The second one looks at the entry itself, so a link to a folder fails the directory test
  // below and is not walked.
  static_cast<void>(fs::status(space, error));
  if (error) return summary;
  const fs::file_status own = fs::symlink_status(space, error);
  if (error) return std::unexpected(error_text(error));
  if (!fs::is_directory(own)) {
    return std::unexpected(std::string("Legacy parity namespace is not a safe directory."));
  }

  // Everything is listed before anything is moved, so renames do not disturb a directory still
  // being iterated. The namespace folder itself is not put in folders and stays even when it ends
  // up empty.
  std::vector<fs::path> folders;
  std::vector<fs::path> files;
  std::vector<fs::path> stack{space};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, error);
    if (error) return std::unexpected(error_text(error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return std::unexpected(error_text(error));
      const fs::file_status status = it->symlink_status(error);
      if (error) return std::unexpected(error_text(error));
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        stack.push_back(it->path());
      } else {
        files.push_back(it->path());
      }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so its
    // error is picked up here; otherwise a half-read folder would pass for a complete one.
    if (error) return std::unexpected(error_text(error));
  }

  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    auto journey_id = journey_id_of(name);
    // Names without the legacy pattern get neither a receipt nor a count. One with the pattern but
    // no valid id counts as retained, also without a receipt.
    if (!journey_id) continue;
    if (!support::is_valid_utf8(name) || !shell::validate_journey_id(*journey_id)) {
      ++summary.retained;
      continue;
    }
    const fs::path relative = file.lexically_relative(space);
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected(std::string("Legacy parity path escaped its namespace."));
    }
    const fs::path receipt_path =
        receipts / (receipt_slug(relative.string()) + std::string(kReceiptSuffix));

    const fs::file_status status = fs::symlink_status(file, error);
    if (error) return std::unexpected(error_text(error));
    // "a.json" directly in the namespace is a projection; "a.json.bak" and "old/a.json" are
    // backups.
    const std::string_view path_class =
        std::distance(relative.begin(), relative.end()) == 1 && name.ends_with(kJsonSuffix)
            ? kProjection
            : kBackup;
    const std::string_view reason =
        fs::is_regular_file(status) ? classify_content(file, *journey_id) : kUnsafeFileType;
    const auto now = clock.now();
    json receipt{{"journeyId", *journey_id},
                 {"pathClass", path_class},
                 {"reasonCode", reason},
                 {"retiredAt", support::format_rfc3339_millis(now)},
                 {"schemaVersion", kReceiptSchemaVersion}};

    if (reason != kSuperseded) {
      receipt["status"] = "retained";
      if (auto written = write_receipt(receipt_path, receipt); !written)
        return std::unexpected(written.error());
      ++summary.retained;
      continue;
    }
    // This receipt is written before the file is touched, so no move happens without a record. If
    // the move fails, the receipt still says approved, and the next run classifies the file
    // afresh.
    receipt["status"] = "approved_for_retirement";
    if (auto written = write_receipt(receipt_path, receipt); !written)
      return std::unexpected(written.error());
    const auto stamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    if (auto moved = move_to_kept(file, kept, relative, stamp); !moved)
      return std::unexpected(moved.error());
    receipt["status"] = "retired";
    if (auto written = write_receipt(receipt_path, receipt); !written)
      return std::unexpected(written.error());
    ++summary.retired;
  }

  // Deepest first, so a folder emptied by removing its emptied children goes too.
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : folders) {
    std::error_code ignored;
    // Only an empty folder can be removed this way; one that still holds retained files fails and
    // is left, which is why the error is ignored.
    fs::remove(folder, ignored);
  }
  return summary;
}

}  // namespace tesselin::conversations

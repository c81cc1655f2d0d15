#include "shell/whats_new_state.h"

#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/digest.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/semver.h"
#include "support/unicode.h"
#include "support/url.h"

namespace tesselin::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchemaVersion = "1.0.0";
constexpr std::string_view kProduct = "Ostrel Desktop";

struct Entry {
  std::string schema_version;
  std::string product;
  std::string version;
  std::string title;
  std::string digest;
  std::string body;
  std::string body_sha256;
  std::string release_notes_url;
  std::vector<std::string> highlights;
};

// Lengths count characters (Unicode scalar values), as the page counts them too: a reading
// the page accepts is never one this store refuses for its length.
bool is_text_of_at_most(std::string_view text, std::size_t max_characters) {
  return support::count_scalars(text) <= max_characters && !support::trim_white_space(text).empty();
}

bool release_notes_url_names(std::string_view text, std::string_view version) {
  if (!is_text_of_at_most(text, 2048)) return false;
  auto url = support::parse_url(text);
  if (!url || url->scheme != "https") return false;
  return url->path.ends_with("/releases/v" + std::string(version) + ".md");
}

// In the order the format lists the rules; the first one broken ends the check.
bool is_valid_entry(const nlohmann::json& value) {
  Entry entry;
  if (!support::read_record(
          value, support::UnknownKeys::ignore,
          support::required("schemaVersion", entry.schema_version),
          support::required("product", entry.product), support::required("version", entry.version),
          support::required("title", entry.title), support::required("digest", entry.digest),
          support::required("body", entry.body), support::required("bodySha256", entry.body_sha256),
          support::required("releaseNotesUrl", entry.release_notes_url),
          support::required("highlights", entry.highlights))) {
    return false;
  }
  if (entry.schema_version != kSchemaVersion || entry.product != kProduct) return false;
  // Parsed as written: surrounding spaces make it fail.
  if (!is_text_of_at_most(entry.version, 100) || !support::parse_semver(entry.version)) {
    return false;
  }
  if (!is_text_of_at_most(entry.title, 160) || !is_text_of_at_most(entry.digest, 1000) ||
      !is_text_of_at_most(entry.body, 50'000)) {
    return false;
  }
  // Compared as text, so an upper-case digest fails.
  if (entry.body_sha256 != support::sha256_hex(entry.body)) return false;
  if (!release_notes_url_names(entry.release_notes_url, entry.version)) return false;
  if (entry.highlights.empty() || entry.highlights.size() > 8) return false;
  for (const auto& highlight : entry.highlights) {
    if (!is_text_of_at_most(highlight, 400)) return false;
  }
  return true;
}

bool is_valid_document(std::string_view bytes) {
  if (bytes.size() > kWhatsNewStateMaxBytes) return false;
  auto document = support::parse_page_json(bytes);
  if (!document) return false;
  std::string schema_version;
  if (!support::read_record(*document, support::UnknownKeys::ignore,
                            support::required("schemaVersion", schema_version)) ||
      schema_version != kSchemaVersion) {
    return false;
  }
  // Both entries are optional, but present means an entry: null is not one.
  for (const char* key : {"pending", "installed"}) {
    if (document->contains(key) && !is_valid_entry(document->at(key))) return false;
  }
  if (document->contains("acknowledgedVersion")) {
    // Any text of 1 to 100 characters, white space alone included.
    std::string acknowledged;
    if (!support::read_record(*document, support::UnknownKeys::ignore,
                              support::required("acknowledgedVersion", acknowledged)) ||
        acknowledged.empty() || support::count_scalars(acknowledged) > 100) {
      return false;
    }
  }
  return true;
}

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kWhatsNewStateInvalid));
}
std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(kWhatsNewStateUnavailable));
}

// Whether the path's metadata can be read following links: false for nothing there, a
// link that leads nowhere, or a parent we may not search.
bool resolves(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

}  // namespace

support::Result<void, std::string> check_whats_new_state(std::string_view bytes) {
  if (is_valid_document(bytes)) return {};
  return std::unexpected(std::string(kWhatsNewStateInvalid));
}

support::Result<std::optional<std::string>, std::string> load_whats_new_state(
    const fs::path& app_data_folder) {
  const fs::path file = app_data_folder / kWhatsNewFileName;
  if (!resolves(file)) return std::optional<std::string>();
  const platform::EntryKind kind = platform::inspect_entry(file);
  if (kind == platform::EntryKind::link || kind == platform::EntryKind::error) {
    return unavailable();
  }
  // A longer file is invalid whatever it holds, so it is never read whole.
  auto text = platform::read_file_bounded(file, kWhatsNewStateMaxBytes);
  if (!text) {
    if (text.error().code == "file_too_large") return invalid();
    return unavailable();
  }
  if (!support::is_valid_utf8(*text)) return unavailable();
  if (auto checked = check_whats_new_state(*text); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return std::optional<std::string>(std::move(*text));
}

support::Result<void, std::string> save_whats_new_state(const fs::path& app_data_folder,
                                                        std::string_view payload) {
  if (auto checked = check_whats_new_state(payload); !checked) return checked;
  if (!platform::ensure_folder_tree(app_data_folder)) return unavailable();
  if (platform::inspect_entry(app_data_folder) != platform::EntryKind::folder) {
    return unavailable();
  }
  const fs::path target = app_data_folder / kWhatsNewFileName;
  if (resolves(target)) {
    const platform::EntryKind kind = platform::inspect_entry(target);
    if (kind == platform::EntryKind::link || kind == platform::EntryKind::error) {
      return unavailable();
    }
  }
  // The staged writer refuses a link at the temporary name, syncs the file before the
  // rename and removes it on failure, so a failed save leaves the stored document alone.
  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kWhatsNewFileName) + ".tmp";
  if (!platform::write_file_staged(target, payload, options)) {
    return unavailable();
  }
  return {};
}

}  // namespace tesselin::shell

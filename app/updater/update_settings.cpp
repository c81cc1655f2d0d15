/*
 * Puts the settings of a test build together: the built-in ones, overlaid with what the settings
 * file names. The file is bounded, parsed strictly and read with unknown keys refused, so a
 * misspelt setting is an error and not silently ignored. Changes go into a copy that is returned
 * only when the whole file holds, so a broken file never gives a mix of old and new values. The
 * last two functions serve builds that ignore the file.
 */
#include "updater/update_settings.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/url.h"

namespace tesselin::updater {
namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kUpdateSettingsInvalid));
}

// "https://host" or "https://host:port", written as the URL Standard writes it: anything
// that parsing would change (a space, a path, a user) is no server address.
bool is_server_origin(const std::string& text) {
  // The comparison with the serialized address does most of the work. A host with port 4000
  // serializes to the same text plus "/", and passes. Port 443 is the default for https and is
  // dropped in serializing, so writing it out is refused, as are capitals in the host and a slash
  // at the end.
  auto url = support::parse_url(text);
  return url && url->scheme == "https" && url->username.empty() && url->password.empty() &&
         url->path == "/" && !url->query && !url->fragment && url->href == text + "/";
}

// The test's own pace for downloads: each number a whole one from 1 up.
bool read_policy(const nlohmann::json& document, platform::DownloadPolicy& policy) {
  // The numbers are read into optionals and checked first, so the policy is untouched when this
  // returns false, and a number left out keeps the value it had.
  std::optional<std::uint64_t> floor_rate, floor_window, grace, deadline_rate;
  if (!support::read_record(document, support::UnknownKeys::refuse,
                            support::optional("floorBytesPerSecond", floor_rate),
                            support::optional("floorWindowSeconds", floor_window),
                            support::optional("deadlineGraceSeconds", grace),
                            support::optional("deadlineBytesPerSecond", deadline_rate))) {
    return false;
  }
  for (const auto& value : {floor_rate, floor_window, grace, deadline_rate}) {
    if (value && *value == 0) return false;
  }
  if (floor_rate) policy.floor_bytes_per_second = *floor_rate;
  if (floor_window) policy.floor_window = std::chrono::seconds(*floor_window);
  if (grace) policy.deadline_grace = std::chrono::seconds(*grace);
  if (deadline_rate) policy.deadline_bytes_per_second = *deadline_rate;
  return true;
}

}  // namespace

std::string UpdateSettings::release_manifest_endpoint() const {
  // Plain joining works because the server has no slash at its end and the path begins with one.
  return server + std::string(kReleaseManifestPath);
}

support::Result<UpdateSettings, std::string> read_update_settings_for_testing(
    const std::filesystem::path& app_data_folder, const UpdateSettings& built_in) {
  auto text =
      platform::read_file_bounded(app_data_folder / kUpdateSettingsFileName, kMaxSettingsBytes);
  if (!text) {
    // Only a missing file means the built-in settings. One that is there but cannot be read, or is
    // too long, is an error, so a test does not quietly run against the built-in server.
    if (text.error().code == "file_missing") return built_in;
    return invalid();
  }
  auto document = support::parse_json_strict(*text);
  if (!document) return invalid();
  std::string schema_version;
  std::optional<std::string> server;
  std::optional<std::string> public_key;
  std::optional<std::string> ca_file;
  // Kept as JSON here, so that read_policy can apply its own list of keys to it.
  std::optional<nlohmann::json> policy;
  if (!support::read_record(
          *document, support::UnknownKeys::refuse,
          support::required("schemaVersion", schema_version), support::optional("server", server),
          support::optional("publicKey", public_key), support::optional("caFile", ca_file),
          support::optional("downloadPolicy", policy)) ||
      schema_version != "1.0.0") {
    return invalid();
  }
  UpdateSettings settings = built_in;
  if (server) {
    if (!is_server_origin(*server)) return invalid();
    settings.server = *server;
  }
  if (public_key) settings.public_key = *public_key;
  if (ca_file) {
    const std::filesystem::path path(*ca_file);
    if (!path.is_absolute()) return invalid();
    // Replaces the authorities as a whole: the built-in PEM text is emptied, not kept beside the
    // file.
    settings.authorities = platform::TrustedAuthorities{.pem = {}, .file = path};
  }
  if (policy && !read_policy(*policy, settings.download_policy)) {
    return invalid();
  }
  return settings;
}

// Looks only at whether an entry exists and does not read it, so a broken settings file counts as
// present too.
bool update_settings_file_present(const std::filesystem::path& app_data_folder) {
  return platform::inspect_entry(app_data_folder / kUpdateSettingsFileName) !=
         platform::EntryKind::missing;
}

std::string ignored_update_settings_text(const std::filesystem::path& app_data_folder) {
  return "tesselin: " + (app_data_folder / kUpdateSettingsFileName).string() +
         " is ignored: this build takes its update server, key and authorities only from how "
         "it was built";
}

}  // namespace tesselin::updater

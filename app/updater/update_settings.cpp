#include "updater/update_settings.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/json_fields.h"
#include "support/json_reader.h"

namespace tesselin::updater {
namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kUpdateSettingsInvalid));
}

}  // namespace

support::Result<UpdateSettings, std::string> read_update_settings(
    const std::filesystem::path& app_data_folder, const UpdateSettings& built_in) {
  auto text =
      platform::read_file_bounded(app_data_folder / kUpdateSettingsFileName, kMaxSettingsBytes);
  if (!text) {
    if (text.error().code == "file_missing") return built_in;
    return invalid();
  }
  auto document = support::parse_json_strict(*text);
  if (!document) return invalid();
  std::string schema_version;
  std::optional<std::string> endpoint;
  std::optional<std::string> public_key;
  std::optional<std::string> ca_file;
  if (!support::read_record(*document, support::UnknownKeys::refuse,
                            support::required("schemaVersion", schema_version),
                            support::optional("endpoint", endpoint),
                            support::optional("publicKey", public_key),
                            support::optional("caFile", ca_file)) ||
      schema_version != "1.0.0") {
    return invalid();
  }
  UpdateSettings settings = built_in;
  if (endpoint) settings.endpoint = *endpoint;
  if (public_key) settings.public_key = *public_key;
  if (ca_file) {
    const std::filesystem::path path(*ca_file);
    if (!path.is_absolute()) return invalid();
    settings.ca_file = path;
  }
  return settings;
}

}  // namespace tesselin::updater

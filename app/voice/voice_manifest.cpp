/*
 * Downloads a signed JSON manifest, checks its signature and picks one executable and one model
 * from it. fetch_voice_manifest hands out text only once the signature holds; parse_voice_manifest
 * cannot tell whether that happened, so callers must fetch first and parse what they got.
 * Executable and model entries pass through the same validate_voice_artifact, each kind with its
 * own size cap. Failures travel as codes: download_error_code turns transport codes into voice
 * codes, and voice_error_text later flattens a code and its figures into one string.
 */
#include "voice/voice_manifest.h"

#include <nlohmann/json.hpp>

#include "platform/https_download.h"
#include "support/json_reader.h"
#include "support/minisign.h"
#include "support/unicode.h"
#include "voice/voice_component.h"

namespace tesselin::voice {
namespace {

auto invalid() { return support::fail("voice_manifest_invalid"); }

// The pointer leads into the object and copies nothing, so it is good only while the parsed
// document lives unchanged. A missing key and a value of another type both give nullptr.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Capitals fail too: 64 times 'A' is refused although it is valid hexadecimal.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json catalog_to_json(const VoiceCatalog& catalog) {
  // Starting from an array makes an empty catalog come out as [] and not as null. The ordered type
  // writes keys in the order they are assigned.
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const VoiceCatalogModel& model : catalog.models) {
    nlohmann::ordered_json entry;
    entry["id"] = model.id;
    entry["sizeBytes"] = model.size_bytes;
    models.push_back(std::move(entry));
  }
  nlohmann::ordered_json value;
  value["componentVersion"] = catalog.component_version;
  value["defaultModel"] = catalog.default_model;
  value["models"] = std::move(models);
  return value;
}

// The cap is inclusive and the smallest size is 1. The result holds copies of the strings, so it
// outlives the JSON it was read from.
support::Result<VoiceArtifact> validate_voice_artifact(const nlohmann::json& entry,
                                                       std::uint64_t cap) {
  if (!entry.is_object()) return invalid();
  const std::string* file_name = string_member(entry, "fileName");
  const std::string* url = string_member(entry, "url");
  const std::string* sha256 = string_member(entry, "sha256");
  const auto size = entry.find("sizeBytes");
  // Only a plain unsigned integer: 1.0, 1e3, -1 and "5" all fail.
  if (!file_name || !url || !sha256 || size == entry.end() || !size->is_number_unsigned()) {
    return invalid();
  }
  const auto size_bytes = size->get<std::uint64_t>();
  if (!url->starts_with("https://") || !is_valid_voice_file_name(*file_name) ||
      !is_lower_hex_digest(*sha256) || size_bytes < 1 || size_bytes > cap) {
    return invalid();
  }
  return VoiceArtifact{*file_name, *url, *sha256, size_bytes};
}

// Checks run in a fixed order, and the first failure decides the code: the fixed header fields,
// then this computer's executable, then the models. Without a model_id the manifest's default
// model is chosen.
support::Result<VoiceManifest> parse_voice_manifest(std::string_view text,
                                                    std::string_view platform,
                                                    std::string_view architecture,
                                                    const std::optional<std::string>& model_id) {
  // Counts the bytes of the text as given, which after decoding with replacement can exceed the
  // bytes downloaded. Exactly 65,536 still passes.
  if (text.size() > kManifestMaxBytes) return invalid();
  auto parsed = support::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return invalid();
  // Every string pointer and entry reference below leads into this document, so parsed must stay
  // untouched until the return.
  const nlohmann::json& manifest = *parsed;

  const auto equals = [&](std::string_view key, std::string_view expected) {
    const std::string* value = string_member(manifest, key);
    return value && *value == expected;
  };
  if (!equals("schemaVersion", "1.0.0") || !equals("product", "Ostrel Desktop") ||
      !equals("component", "whisper.cpp")) {
    return invalid();
  }
  const std::string* component_version = string_member(manifest, "componentVersion");
  // The limit is in bytes, not characters: 22 euro signs of 3 bytes each make 66 and fail.
  // Trimming serves only the test for blank text; the version is stored with its spaces.
  if (!component_version || component_version->size() > 64 ||
      support::trim_white_space(*component_version).empty()) {
    return invalid();
  }
  const auto executables = manifest.find("executables");
  if (executables == manifest.end() || !executables->is_array()) return invalid();

  // Only the first entry for this computer counts: a broken one is not replaced by a
  // later one.
  const nlohmann::json* chosen = nullptr;
  for (const nlohmann::json& entry : *executables) {
    if (!entry.is_object()) continue;
    const std::string* entry_platform = string_member(entry, "platform");
    const std::string* entry_architecture = string_member(entry, "architecture");
    if (entry_platform && entry_architecture && *entry_platform == platform &&
        *entry_architecture == architecture) {
      chosen = &entry;
      break;
    }
  }
  // Decided before the models are looked at, so a computer without an executable gets this code
  // even when the models are broken.
  if (!chosen) return support::fail("voice_platform_unsupported");
  auto executable = validate_voice_artifact(*chosen, kExecutableMaxBytes);
  if (!executable) return std::unexpected(std::move(executable).error());

  const std::string* default_model = string_member(manifest, "defaultModel");
  const auto models = manifest.find("models");
  if (!default_model || models == manifest.end() || !models->is_array()) return invalid();

  VoiceCatalog catalog;
  catalog.component_version = *component_version;
  catalog.default_model = *default_model;
  // Every model is checked, not just the wanted one, so a single broken entry refuses the whole
  // manifest.
  for (const nlohmann::json& entry : *models) {
    if (!entry.is_object()) return invalid();
    const std::string* id = string_member(entry, "id");
    if (!id) return invalid();
    auto artifact = validate_voice_artifact(entry, kModelMaxBytes);
    // An id must meet the same rule as a file name. The comparison keeps the executable and the
    // chosen model from sharing a name; two models may share one.
    if (!artifact || !is_valid_voice_file_name(*id) ||
        artifact->file_name == executable->file_name) {
      return invalid();
    }
    catalog.models.push_back({*id, artifact->size_bytes});
  }
  // The default must be listed even when the caller asks for another model. An empty list leaves
  // the flag false and fails here.
  bool default_listed = false;
  for (const VoiceCatalogModel& model : catalog.models)
    default_listed |= model.id == *default_model;
  if (!default_listed) return invalid();

  const std::string& wanted = model_id ? *model_id : *default_model;
  for (const nlohmann::json& entry : *models) {
    // The dereference relies on the loop above, which has already refused any entry without a
    // string id. With duplicate ids the first one wins.
    if (*string_member(entry, "id") != wanted) continue;
    auto model = validate_voice_artifact(entry, kModelMaxBytes);
    if (!model) return std::unexpected(std::move(model).error());
    return VoiceManifest{*component_version, std::move(*executable), wanted, std::move(*model),
                         std::move(catalog)};
  }
  // Reached only for an id the caller named, since the default is known to be listed.
  return support::fail("voice_model_unknown");
}

support::Error download_error_code(const support::Error& download) {
  const std::string& code = download.code;
  const std::string detail = code + ": " + download.context;
  if (code == "https_too_slow") return {"voice_download_too_slow", detail};
  // The deadline keeps its bare context because voice_error_text appends it to the code: "600"
  // becomes "voice_download_deadline:600".
  if (code == "https_deadline") return {"voice_download_deadline", download.context};
  if (code == "https_cancelled") return {"voice_download_cancelled", detail};
  if (code == "https_file") {
    if (download.context.starts_with("no_space: ")) return {"voice_no_space", ""};
    return {"voice_component_unavailable", detail};
  }
  return {"voice_download_failed", detail};
}

std::string voice_error_text(const support::Error& error, const VoiceServerSettings& settings) {
  if (error.code == "voice_download_too_slow") {
    // These figures come from the settings, not from the error: a floor of 1000 over a window of
    // 30 gives "voice_download_too_slow:1000:30".
    return error.code + ":" + std::to_string(settings.policy.floor_bytes_per_second) + ":" +
           std::to_string(settings.policy.floor_window.count());
  }
  if ((error.code == "voice_download_deadline" || error.code == "voice_no_space") &&
      !error.context.empty()) {
    return error.code + ":" + error.context;
  }
  return error.code;
}

support::Result<std::string> fetch_voice_manifest(const VoiceServerSettings& settings) {
  if (settings.manifest_url.empty() || settings.public_key.empty()) {
    return support::fail("voice_no_update_server");
  }
  if (!settings.manifest_url.starts_with("https://")) return invalid();
  // Parsed before the first request, so an unusable key costs no traffic.
  auto key = support::parse_minisign_public_key(settings.public_key);
  if (!key) return support::fail("voice_manifest_signature_invalid", "the build's key is no key");

  platform::HttpsDownloadRequest request;
  request.url = settings.manifest_url;
  request.max_bytes = kManifestMaxBytes;
  request.policy = settings.policy;
  request.authorities = settings.authorities;
  auto body = platform::https_download_to_memory(request);
  if (!body) return std::unexpected(download_error_code(body.error()));

  // The signature comes from the same server; only the key decides whether it holds.
  request.url = settings.manifest_url + std::string(kManifestSignatureSuffix);
  request.max_bytes = kManifestSignatureMaxBytes;
  auto signature_file = platform::https_download_to_memory(request);
  if (!signature_file) {
    // Only a 404 means unsigned; other statuses are reported as failed downloads.
    if (signature_file.error().code == "https_status" &&
        signature_file.error().context == "HTTP 404") {
      return support::fail("voice_manifest_unsigned");
    }
    if (signature_file.error().code == "https_too_large") {
      return support::fail("voice_manifest_signature_invalid", "the signature is too large");
    }
    return std::unexpected(download_error_code(signature_file.error()));
  }
  auto signature = support::parse_minisign_signature(signature_file->bytes);
  if (!signature) {
    return support::fail("voice_manifest_signature_invalid", signature.error().context);
  }
  support::MinisignVerifier verifier(*key, *signature);
  // Fed the raw bytes, because decoding could change them and break a good signature.
  verifier.update(body->bytes);
  if (auto checked = verifier.finish(); !checked) {
    return support::fail("voice_manifest_signature_invalid", checked.error().code);
  }
  return support::to_valid_utf8_lossy(body->bytes);
}

}  // namespace tesselin::voice

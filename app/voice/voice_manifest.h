// The voice component's manifest: where it comes from, how it is fetched, every rule it must
// meet, and the choice of this computer's executable and of the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/https_download.h"
#include "support/result.h"

namespace tesselin::voice {

inline constexpr std::uint64_t kManifestMaxBytes = 65'536;
inline constexpr std::uint64_t kExecutableMaxBytes = 100'663'296;  // 96 MiB
inline constexpr std::uint64_t kModelMaxBytes = 805'306'368;       // 768 MiB
inline constexpr std::string_view kManifestPath = "/ostrel-desktop/voice/manifest.json";

// Where the manifest is fetched from, which authority vouches for its server and whose key
// signs it: the maker's update server and key as the program has them.
struct VoiceServerSettings {
  // Empty for a build made without an update server: nothing is fetched.
  std::string manifest_url;
  // The maker's key: minisign's key line or its key file in Base64.
  std::string public_key;
  platform::TrustedAuthorities authorities;
  // The limits of every request: the manifest, its signature and each of the two files.
  platform::DownloadPolicy policy;
};

struct VoiceArtifact {
  std::string file_name;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct VoiceCatalogModel {
  std::string id;
  std::uint64_t size_bytes = 0;
};

struct VoiceCatalog {
  std::string component_version;
  std::string default_model;
  std::vector<VoiceCatalogModel> models;
};
nlohmann::ordered_json catalog_to_json(const VoiceCatalog& catalog);

struct VoiceManifest {
  std::string component_version;
  VoiceArtifact executable;
  std::string model_id;
  VoiceArtifact model;
  VoiceCatalog catalog;
};

// Errors: "voice_manifest_invalid", "voice_platform_unsupported", "voice_model_unknown".
support::Result<VoiceManifest> parse_voice_manifest(std::string_view text,
                                                    std::string_view platform,
                                                    std::string_view architecture,
                                                    const std::optional<std::string>& model_id);

// Errors: "voice_manifest_invalid", without saying which rule failed.
support::Result<VoiceArtifact> validate_voice_artifact(const nlohmann::json& entry,
                                                       std::uint64_t cap);

// The manifest's signature is the minisign signature file beside it: its address with
// ".minisig" after it, signed with the maker's key over the manifest's exact bytes.
inline constexpr std::string_view kManifestSignatureSuffix = ".minisig";
inline constexpr std::uint64_t kManifestSignatureMaxBytes = 4096;

// Fetches the manifest (at most 65,536 bytes) and its signature, checks the signature with
// the maker's key over the bytes as they came, and only then decodes them as UTF-8 with
// replacement. Errors: "voice_no_update_server" (the build has no server or no key),
// "voice_manifest_invalid" (not an https address), "voice_manifest_unsigned" (the server
// has no signature for it), "voice_manifest_signature_invalid" (not a signature, another
// key's, or not over these bytes), and the download errors of download_error_code.
support::Result<std::string> fetch_voice_manifest(const VoiceServerSettings& settings);

// A download failure as the voice commands report it: "voice_download_too_slow",
// "voice_download_deadline" (context: the seconds it was given), "voice_download_cancelled",
// "voice_no_space" (a full disk), "voice_component_unavailable" (any other failure of the
// file), or "voice_download_failed".
support::Error download_error_code(const support::Error& download);

// What crosses to the page for a failure: its code, and for the codes whose sentence gives
// figures, those figures after colons ("voice_download_too_slow:<bytes a second>:<seconds>",
// "voice_download_deadline:<seconds>", "voice_no_space:<bytes needed>:<bytes free>").
std::string voice_error_text(const support::Error& error, const VoiceServerSettings& settings);

}  // namespace tesselin::voice

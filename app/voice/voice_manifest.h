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

#include "support/result.h"

namespace tesselin::voice {

inline constexpr std::uint64_t kManifestMaxBytes = 65'536;
inline constexpr std::uint64_t kExecutableMaxBytes = 100'663'296;  // 96 MiB
inline constexpr std::uint64_t kModelMaxBytes = 805'306'368;       // 768 MiB
inline constexpr std::string_view kManifestPath = "/ostrel-desktop/voice/manifest.json";

// Where the manifest is fetched from and which authority vouches for its server: settings
// of the program (the maker's address and the system's authorities by default).
struct VoiceServerSettings {
  std::string manifest_url;
  std::optional<std::filesystem::path> ca_file;
  // The limits of every request: the manifest and each of the two files.
  std::chrono::milliseconds connect_timeout{30'000};
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{60};
  std::chrono::milliseconds total_time_limit{1'200'000};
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

// Fetches the manifest (at most 65,536 bytes) and decodes it as UTF-8 with replacement.
// Errors: "voice_manifest_invalid" (not an https address), "voice_download_failed".
support::Result<std::string> fetch_voice_manifest(const VoiceServerSettings& settings);

}  // namespace tesselin::voice

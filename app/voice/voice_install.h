// Installing the voice component: the manifest, the two downloads streamed into a staging
// folder while hashed, their check against the manifest, and the publication that writes
// the installed record last. Removal is here too, since the two never overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"
#include "support/time.h"
#include "voice/voice_manifest.h"

namespace tesselin::voice {

struct VoiceInstallProgress {
  std::string phase;  // "manifest", "executable", "model", "verifying", "ready"
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint64_t> total_bytes;
};
// The "voice-transcription-progress" payload: keys in order, none of them null.
nlohmann::ordered_json progress_to_json(const VoiceInstallProgress& progress);

using VoiceProgressSink = std::function<void(const VoiceInstallProgress&)>;

struct VoiceInstallHooks {
  // Takes the place of removing the old "current" folder, to make that step fail.
  std::function<support::Status(const std::filesystem::path&)> remove_current_for_testing;
};

// Fetches and checks the manifest, downloads the executable for this computer and the
// model (the manifest's default when none is asked for) into a new staging folder, checks
// both against the manifest's sizes and digests, and publishes them as "current" with the
// record written last. Progress goes to `progress` in the order manifest, executable,
// model, verifying, ready; a failure ends the sequence. A failure before publishing leaves
// the earlier installation as it was.
// Errors: "voice_component_busy" (another install or removal runs),
// "voice_component_unavailable", "voice_no_space" (context "<bytes needed>:<bytes free>"),
// the manifest's errors of fetch_voice_manifest and parse_voice_manifest, the download
// errors of download_error_code, "voice_artifact_checksum_mismatch".
support::Status install_voice_component(const std::filesystem::path& app_data,
                                        const VoiceServerSettings& settings,
                                        const std::optional<std::string>& model_id,
                                        const support::Clock& clock,
                                        const VoiceProgressSink& progress,
                                        const VoiceInstallHooks& hooks = {});

// Stops the install under way while it downloads a file: it fails with
// "voice_download_cancelled" and the earlier installation stays. Nothing happens when no
// install downloads.
void cancel_voice_install();

// Deletes the voice folder with everything in it, unless an install runs.
// Errors: "voice_component_busy", "voice_component_unavailable".
support::Status remove_voice_component(const std::filesystem::path& app_data);

}  // namespace tesselin::voice

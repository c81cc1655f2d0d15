// One recording turned into text: the WAV and language checks, the engine's run in a child
// process with its recording in a temporary file, and the cleaning of what it printed.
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
#include "voice/voice_component.h"

namespace tesselin::voice {

inline constexpr std::size_t kWavMinBytes = 44;
inline constexpr std::size_t kWavMaxBytes = 9'604'096;  // 300 s of 16 kHz 16-bit mono + 4 KiB
inline constexpr std::uint32_t kMaxAudioSeconds = 300;
inline constexpr std::chrono::seconds kTranscriptionTimeLimit{600};

// The clip's length in whole seconds, a started second counted whole.
// Errors: "voice_audio_invalid", "voice_audio_unsupported_format", "voice_audio_too_long".
support::Result<std::uint32_t> validate_voice_wav(std::string_view bytes);

// The engine's language argument: "auto" for none, an empty or "auto" hint; else a code of
// two lowercase letters that the engine knows. Error: "voice_language_invalid".
support::Result<std::string> normalize_voice_language(const std::optional<std::string>& hint);

// The engine's command line after the program, with paths relative to the voice folder.
std::vector<std::string> voice_engine_arguments(const std::string& model, const std::string& file,
                                                const std::string& language,
                                                std::uint32_t audio_seconds);

// The lines of the engine's output without time-stamped segment lines, each trimmed, joined
// by one space, at most 51,200 characters.
std::string parse_voice_transcript(std::string_view output);

struct VoiceRunOutput {
  std::string text;
  std::uint64_t duration_ms = 0;
};

// Writes the recording into the voice folder's "tmp" (never through a link, removed on
// every way out), runs the engine there with an empty environment and a bounded output,
// and reads the transcript. Recordings that an earlier program left behind are removed.
// Errors: "voice_component_unavailable", "voice_component_cannot_start",
// "voice_transcription_failed", "voice_transcription_timeout", "voice_language_invalid"
// and "voice_audio_invalid" (the engine itself refused the hint or the recording).
support::Result<VoiceRunOutput> run_voice_transcription(const std::filesystem::path& app_data,
                                                        const VoiceInstallation& installation,
                                                        std::string_view wav,
                                                        const std::string& language,
                                                        std::uint32_t audio_seconds,
                                                        std::chrono::milliseconds time_limit);

struct VoiceTranscriptionResult {
  std::string text;
  std::uint32_t audio_seconds = 0;
  std::uint64_t duration_ms = 0;
  std::string model_id;
  std::string component_version;
};
nlohmann::ordered_json result_to_json(const VoiceTranscriptionResult& result);

// The whole command: the checks, the installation (its digests checked again, so what
// runs is what was installed), the run.
// Errors: those above and "voice_component_not_installed", "voice_component_damaged".
support::Result<VoiceTranscriptionResult> transcribe_voice(
    const std::filesystem::path& app_data, std::string_view wav,
    const std::optional<std::string>& language,
    std::chrono::milliseconds time_limit = kTranscriptionTimeLimit);

}  // namespace tesselin::voice

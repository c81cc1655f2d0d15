// Test helpers: an installed voice component laid out as an install leaves it, and the
// programs the tests run as its engine.
#pragma once

#include <filesystem>
#include <string>

#include "voice/voice_component.h"

namespace tesselin::voice::for_testing {

// The stand-in engine (testing/fake_whisper_main.cpp) and the real one built from source.
std::filesystem::path fake_engine();
std::filesystem::path real_engine();

// Copies `engine` into "current" as "whisper-cli", writes `model` there as "model.bin" and
// the record the install would write; answers that record.
VoiceInstalledRecord lay_out_installation(const std::filesystem::path& app_data,
                                          const std::filesystem::path& engine,
                                          const std::string& model,
                                          const std::string& model_id = "base-en");

// A 16 kHz mono 16-bit WAV of `samples` samples of a quiet tone.
std::string wav_of_samples(std::size_t samples);

}  // namespace tesselin::voice::for_testing

// The check before a dictation that the installed engine and model are what was installed:
// reading and hashing both files (what every dictation cost before), against the check of
// what the files are like, which is all a dictation costs while they stay unchanged. The
// model is 142 MB, the size of whisper.cpp's base model. Goal: the noted check in under a
// millisecond, against a hash of about a third of a second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/testing/temp_folder.h"
#include "support/digest.h"
#include "voice/voice_component.h"

namespace {

namespace fs = std::filesystem;
using tesselin::platform::for_testing::TempFolder;
using tesselin::platform::for_testing::write_text;
using namespace tesselin::voice;

struct Installed {
  TempFolder app_data{"tesselin-voice-bench"};
  VoiceInstallation installation;
};

Installed& installed() {
  static Installed* made = [] {
    auto* one = new Installed();
    std::mt19937_64 random(20261228);
    std::string model(142'000'000, '\0');
    for (auto& byte : model) byte = static_cast<char>(random());
    const std::string engine(3'000'000, 'e');
    const fs::path current = voice_component_dir(one->app_data.path());
    fs::create_directories(current);
    write_text(current / "whisper-cli", engine);
    write_text(current / "ggml-base.en.bin", model);
    one->installation.executable_path = current / "whisper-cli";
    one->installation.model_path = current / "ggml-base.en.bin";
    one->installation.executable_sha256 = tesselin::support::sha256_hex(engine);
    one->installation.model_sha256 = tesselin::support::sha256_hex(model);
    return one;
  }();
  return *made;
}

void BM_CheckHashingBothFiles(benchmark::State& state) {
  Installed& one = installed();
  const fs::path notes = voice_folder(one.app_data.path()) / kVerifiedRecordName;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(notes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(verify_voice_digests(one.app_data.path(), one.installation));
  }
}
BENCHMARK(BM_CheckHashingBothFiles)->Unit(benchmark::kMillisecond);

void BM_CheckOfUnchangedFiles(benchmark::State& state) {
  Installed& one = installed();
  verify_voice_digests(one.app_data.path(), one.installation);
  const auto hashed = voice_files_hashed_for_testing();
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_voice_digests(one.app_data.path(), one.installation));
  }
  if (voice_files_hashed_for_testing() != hashed) state.SkipWithError("a file was hashed again");
}
BENCHMARK(BM_CheckOfUnchangedFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

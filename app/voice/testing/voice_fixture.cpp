/*
 * Builds what the voice tests need on disk and in memory: an installed component with a matching
 * record, and a recording. File helpers throw on failure, so a broken setup stops the test at its
 * cause.
 */
#include "voice/testing/voice_fixture.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/digest.h"

namespace tesselin::voice::for_testing {
namespace {

namespace fs = std::filesystem;

std::string read_binary(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_binary(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Shifts out the lowest byte first, the order WAV files use whatever the machine's own: 36 becomes
// 24 00 00 00 in hex.
void put_u32(std::string& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u16(std::string& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<char>(value & 0xFF));
  bytes.push_back(static_cast<char>(value >> 8));
}

}  // namespace

fs::path fake_engine() { return fs::path(TESSELIN_TEST_BIN_DIR) / "fake_whisper"; }
fs::path real_engine() { return TESSELIN_WHISPER_CLI; }

// The digests and sizes come from the same bytes that are written, so the record matches the files
// until a test changes one of them.
VoiceInstalledRecord lay_out_installation(const fs::path& app_data, const fs::path& engine,
                                          const std::string& model, const std::string& model_id) {
  const fs::path current = voice_component_dir(app_data);
  fs::create_directories(current);
  const std::string engine_bytes = read_binary(engine);
  write_binary(current / "whisper-cli", engine_bytes);
  // A newly written file has no execute permission, and without it the copied engine could not be
  // started.
  fs::permissions(current / "whisper-cli", fs::perms::owner_all);
  write_binary(current / "model.bin", model);
  VoiceInstalledRecord record;
  record.component_version = "1.9.1";
  record.executable = {"whisper-cli", support::sha256_hex(engine_bytes), engine_bytes.size()};
  record.model_id = model_id;
  record.model = {"model.bin", support::sha256_hex(model), model.size()};
  record.installed_at = "2026-12-01T10:00:00.000Z";
  write_binary(voice_installed_record_path(app_data), installed_record_text(record));
  return record;
}

std::string wav_of_samples(std::size_t samples) {
  std::string bytes = "RIFF";
  // Counts the bytes after this field: 36 of remaining header plus two for each sample. With 100
  // samples that is 236 here, 200 in the data size below, and 244 for the whole file.
  put_u32(bytes, static_cast<std::uint32_t>(36 + samples * 2));
  bytes += "WAVEfmt ";
  put_u32(bytes, 16);
  put_u16(bytes, 1);
  put_u16(bytes, 1);
  put_u32(bytes, 16000);
  // Bytes per second: 16,000 samples of two bytes each, on one channel.
  put_u32(bytes, 32000);
  put_u16(bytes, 2);
  put_u16(bytes, 16);
  bytes += "data";
  put_u32(bytes, static_cast<std::uint32_t>(samples * 2));
  for (std::size_t i = 0; i < samples; ++i) {
    // A 440 Hz tone with a peak of 2000, well inside the 16-bit range. The cast through the signed
    // type keeps the two's complement bits of negative samples.
    put_u16(bytes,
            static_cast<std::uint16_t>(static_cast<std::int16_t>(
                2000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 16000))));
  }
  return bytes;
}

}  // namespace tesselin::voice::for_testing

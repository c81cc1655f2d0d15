/*
 * Turns one WAV recording into text by running a speech engine as a child process.
 * transcribe_voice leads: it checks the bytes and the language hint, reads the installation and
 * verifies its digests, and only then lets run_voice_transcription write the recording to disk and
 * start the engine. The length found by the WAV check travels on, first to choose the engine's
 * arguments and then into the result. The first failure ends the command and comes back as a
 * string code, in some cases with a context for the log.
 */
#include "voice/voice_transcription.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/text_lines.h"
#include "support/unicode.h"

namespace tesselin::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The languages the engine knows by a two-letter code (its own table, in its order).
constexpr std::string_view kEngineLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",
    "sv", "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu",
    "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa",
    "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn",
    "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc",
    "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn",
    "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "ln", "ha", "ba", "jw", "su"};

// What the engine keeps of its output: a transcript is at most 51,200 characters, so a
// mebibyte holds it with the dropped lines around it; the rest is read and dropped.
constexpr std::size_t kStdoutKeepBytes = 1 << 20;
// The error stream is only searched for two refusal messages, so much less of it is kept.
constexpr std::size_t kStderrKeepBytes = 64 * 1024;
// Counted in Unicode scalars, not bytes: at four UTF-8 bytes each this is 204,800 bytes, well
// inside kStdoutKeepBytes.
constexpr std::size_t kTranscriptMaxScalars = 51'200;
// A recording left in "tmp" this long is not one a run of this process still reads.
constexpr auto kStaleRecordingAge = std::chrono::hours(1);

// Little-endian, as RIFF stores its numbers. Each byte passes through unsigned char because a
// plain char of 0x80 or more may be negative and would spread its sign over the higher bytes. The
// caller makes sure that at + 3 lies inside the view.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
// The same for two bytes: 0x80 0x3E reads as 0x3E80, which is 16000.
std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Recordings of runs that ended without their cleanup (the program was killed): a name
// of another process, or one older than any run lasts.
void sweep_stale_recordings(const fs::path& tmp) {
  const auto self = static_cast<std::uint64_t>(platform::current_process_id());
  const auto now = fs::file_time_type::clock::now();
  std::error_code error;
  // The sweep is best effort: a folder that cannot be opened or read further ends the loop without
  // failing the run.
  for (fs::directory_iterator it(tmp, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto owner = voice_temp_name_process(name);
    std::error_code time_error;
    const auto written = fs::last_write_time(it->path(), time_error);
    // A file whose time cannot be read counts as young.
    const bool old = !time_error && now - written > kStaleRecordingAge;
    // A name that does not carry this process's id goes whatever its age. One that does may belong
    // to a run still under way, so only its age condemns it.
    if (owner != self || old) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);  // a link is removed, never followed
    }
  }
}

// The recording on disk for one run: removed on every way out.
class VoiceTempWav {
 public:
  explicit VoiceTempWav(fs::path path) : path_(std::move(path)) {}
  // A copy would delete the file in its destructor while the original still needs it.
  VoiceTempWav(const VoiceTempWav&) = delete;
  VoiceTempWav& operator=(const VoiceTempWav&) = delete;
  ~VoiceTempWav() { remove(); }
  // May be called early and again by the destructor: removing a missing file is no error, and a
  // real error is dropped because a destructor must not throw.
  void remove() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
};

}  // namespace

// Walks the chunks from byte 12 and stops at the first "data" chunk, whatever follows it. The
// total in the RIFF header is not used: bounds are checked against the bytes really present.
support::Result<std::uint32_t> validate_voice_wav(std::string_view bytes) {
  const auto invalid = [] { return support::fail("voice_audio_invalid"); };
  // The size is tested first, so the substr calls after it cannot start past the end and throw.
  if (bytes.size() < kWavMinBytes || bytes.size() > kWavMaxBytes || bytes.substr(0, 4) != "RIFF" ||
      bytes.substr(8, 4) != "WAVE") {
    return invalid();
  }
  bool format_seen = false;
  // Positions are 64-bit, so adding a chunk size of up to 4 GiB cannot wrap round and slip past
  // the bounds checks below.
  std::uint64_t at = 12;
  const std::uint64_t length = bytes.size();
  while (true) {
    // A chunk header takes eight bytes, id and size. This is also how the walk ends when there is
    // no "data" chunk, as each step moves on by at least eight.
    if (at + 8 > length) return invalid();
    const std::string_view id = bytes.substr(at, 4);
    const std::uint64_t size = read_u32(bytes, at + 4);
    if (id == "fmt ") {
      if (at + 24 > length) return invalid();
      const std::size_t body = at + 8;
      // Only uncompressed PCM (format 1), one channel, 16,000 samples a second and 16 bits pass.
      // The length calculation below depends on exactly these values.
      if (read_u16(bytes, body) != 1 || read_u16(bytes, body + 2) != 1 ||
          read_u32(bytes, body + 4) != 16000 || read_u16(bytes, body + 14) != 16) {
        return support::fail("voice_audio_unsupported_format");
      }
      format_seen = true;
    } else if (id == "data") {
      if (!format_seen || size == 0 || at + 8 + size > length) return invalid();
      // A second is 32,000 bytes, and a started one is judged by whole samples: 32,002 bytes are
      // 16,001 samples and give 1 + 1 = 2, while a single byte is no sample and gives 0.
      const std::uint64_t seconds = size / 32000 + ((size / 2) % 16000 != 0 ? 1 : 0);
      if (seconds > kMaxAudioSeconds) return support::fail("voice_audio_too_long");
      return static_cast<std::uint32_t>(seconds);
    }
    // RIFF pads an odd chunk with a byte that its size leaves out: a size of 3 moves on by 8 + 3 +
    // 1 = 12. Without it the next id would be read one byte early.
    at += 8 + size + (size % 2);
  }
}

support::Result<std::string> normalize_voice_language(const std::optional<std::string>& hint) {
  if (!hint) return std::string("auto");
  const std::string_view trimmed = support::trim_white_space(*hint);
  if (trimmed.empty() || trimmed == "auto") return std::string("auto");
  const bool two_letters =
      trimmed.size() == 2 &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // The engine answers a code it does not know with nothing at all, as if the recording
  // were silent: such a hint is refused here instead.
  if (!two_letters || std::find(std::begin(kEngineLanguages), std::end(kEngineLanguages),
                                trimmed) == std::end(kEngineLanguages)) {
    return support::fail("voice_language_invalid");
  }
  // Copied, because the trimmed view points into the caller's string.
  return std::string(trimmed);
}

std::vector<std::string> voice_engine_arguments(const std::string& model, const std::string& file,
                                                const std::string& language,
                                                std::uint32_t audio_seconds) {
  std::vector<std::string> args = {"--model",    model,    "--file",          file,
                                   "--language", language, "--no-timestamps", "--no-prints"};
  // The context grows by 50 a second from a floor of 128, plus 64: 2 s give 128 + 64 = 192, 10 s
  // give 500 + 64 = 564, 27 s give 1414. For longer clips the option is left out.
  if (audio_seconds <= 27) {
    args.push_back("--audio-ctx");
    args.push_back(std::to_string(std::max<std::uint32_t>(50 * audio_seconds, 128) + 64));
  }
  return args;
}

std::string parse_voice_transcript(std::string_view output) {
  std::string joined;
  for (std::string_view line : support::split_lines(output)) {
    // Trimmed before the tests below, so an indented segment line is still recognised and a
    // trailing carriage return is dropped.
    line = support::trim_white_space(line);
    if (line.empty()) continue;
    // Both marks are needed: a spoken line such as "[music]" has no arrow and stays.
    if (line.front() == '[' && line.find("-->") != std::string_view::npos) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(line);
  }
  // Trimmed again because the cut can fall just after a joining space.
  return std::string(
      support::trim_white_space(support::cut_at_scalars(joined, kTranscriptMaxScalars)));
}

// Expects language and audio_seconds to have passed the checks above; it does not repeat them.
support::Result<VoiceRunOutput> run_voice_transcription(const fs::path& app_data,
                                                        const VoiceInstallation& installation,
                                                        std::string_view wav,
                                                        const std::string& language,
                                                        std::uint32_t audio_seconds,
                                                        std::chrono::milliseconds time_limit) {
  const auto unavailable = [](std::string context) {
    return support::fail("voice_component_unavailable", std::move(context));
  };
  const fs::path folder = voice_folder(app_data);
  const fs::path tmp = folder / kTmpFolderName;
  // The recording is never written through a link: the voice folder and "tmp" are plain.
  if (platform::inspect_entry(folder) != platform::EntryKind::folder) {
    return unavailable(folder.string() + ": not a plain folder");
  }
  if (auto made = platform::ensure_private_folder(tmp); !made) {
    return unavailable(made.error().code + ": " + made.error().context);
  }
  // Comes after "tmp" was accepted as a private folder, since sweeping through a link would delete
  // files elsewhere, and before this run's own recording exists.
  sweep_stale_recordings(tmp);
  const std::string name = voice_temp_name() + ".wav";
  if (auto written = platform::write_new_file(tmp / name, wav); !written) {
    return unavailable(written.error().error.context);
  }
  // Takes charge only once the write has succeeded; from here on each return removes the file.
  VoiceTempWav recording(tmp / name);
  // The measured time covers the engine's start, its run and the reading of its output, but not
  // the writing of the recording.
  const auto started = std::chrono::steady_clock::now();

  // Works on the text of the paths alone: the model becomes "current/model.bin", which the engine
  // resolves from its working folder. A path outside the folder is passed unshortened.
  const auto relative = [&](const fs::path& path) {
    const fs::path inside = path.lexically_relative(folder);
    const bool below = !inside.empty() && *inside.begin() != "..";
    return support::to_valid_utf8_lossy((below ? inside : path).string());
  };
  auto child = platform::spawn_child(platform::ChildSpec{
      .program = installation.executable_path,
      .args = voice_engine_arguments(relative(installation.model_path), relative(tmp / name),
                                     language, audio_seconds),
      // The engine is a downloaded program: it gets nothing of this program's environment.
      .environment = {},
      .working_folder = folder,
      .stdin_mode = platform::StreamMode::null,
      .stdout_mode = platform::StreamMode::pipe,
      .stderr_mode = platform::StreamMode::pipe,
  });
  if (!child) return support::fail("voice_component_cannot_start", child.error().context);
  const platform::Captured captured =
      platform::capture(*child, platform::CaptureLimits{.stdout_max = kStdoutKeepBytes,
                                                        .stderr_max = kStderrKeepBytes,
                                                        .deadline = time_limit,
                                                        .grace_after_exit = 500ms});
  // Removed now, so the recording is gone before the executable is probed or the transcript is
  // read.
  recording.remove();
  // Tested before the exit status, so a run stopped at the limit is not reported as a failing
  // engine.
  if (captured.timed_out) return support::fail("voice_transcription_timeout");
  if (!captured.exit.success()) {
    // Tells a failed run from a program that does not work at all: only if the probe succeeds is
    // the failure put down to this run.
    if (probe_voice_executable(installation.executable_path)) {
      return support::fail("voice_transcription_failed",
                           "exit " + std::to_string(captured.exit.code));
    }
    return support::fail("voice_component_cannot_start");
  }
  // The engine exits with 0 also when it refused its input: it says so on its error stream.
  if (captured.stderr_text.find("error: unknown language") != std::string::npos) {
    return support::fail("voice_language_invalid");
  }
  if (captured.stderr_text.find("error: failed to read audio") != std::string::npos) {
    return support::fail("voice_audio_invalid");
  }
  VoiceRunOutput output;
  // Made valid UTF-8 before the cut by characters; the JSON library also throws by default when it
  // writes out a string that is not.
  output.text = parse_voice_transcript(support::to_valid_utf8_lossy(captured.stdout_text));
  output.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  return output;
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the keys.
nlohmann::ordered_json result_to_json(const VoiceTranscriptionResult& result) {
  nlohmann::ordered_json value;
  value["text"] = result.text;
  value["audioSeconds"] = result.audio_seconds;
  value["durationMs"] = result.duration_ms;
  value["modelId"] = result.model_id;
  value["componentVersion"] = result.component_version;
  return value;
}

support::Result<VoiceTranscriptionResult> transcribe_voice(
    const fs::path& app_data, std::string_view wav, const std::optional<std::string>& language,
    std::chrono::milliseconds time_limit) {
  auto seconds = validate_voice_wav(wav);
  if (!seconds) return std::unexpected(std::move(seconds).error());
  auto normalized = normalize_voice_language(language);
  if (!normalized) return std::unexpected(std::move(normalized).error());
  auto read = read_voice_installation(app_data, kVoicePlatform, kVoiceArchitecture);
  if (std::holds_alternative<VoiceNotInstalled>(read)) {
    return support::fail("voice_component_not_installed");
  }
  if (std::holds_alternative<VoiceDamaged>(read)) return support::fail("voice_component_damaged");
  // Refers into read, which has to live until the result is built.
  const auto& installation = std::get<VoiceInstallation>(read);
  if (!verify_voice_digests(app_data, installation)) {
    return support::fail("voice_component_damaged", "a file's digest changed since the install");
  }
  auto run =
      run_voice_transcription(app_data, installation, wav, *normalized, *seconds, time_limit);
  if (!run) return std::unexpected(std::move(run).error());
  // Only the text is moved out of run, so its duration can still be read after it.
  return VoiceTranscriptionResult{std::move(run->text), *seconds, run->duration_ms,
                                  installation.model_id, installation.component_version};
}

}  // namespace tesselin::voice

/*
 * Tests the WAV, language, argument and transcript functions on values built in memory, and then
 * the whole command on components laid out in a temporary folder. The VoiceRunTest cases install a
 * fake engine whose model file is a small script: its first line says whether to print, exit, hang
 * or flood. That engine leaves its arguments, environment and received recording as files in the
 * voice folder, where a test reads them back. The last test runs the real engine.
 */
#include "voice/voice_transcription.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "voice/testing/voice_fixture.h"
#include "voice/testing/weightless_model.h"

namespace tesselin::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Writes the lowest byte first, the mirror of read_u32: 16000 becomes 80 3E 00 00.
void put_u32(std::string& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The size field holds the body's own length and the padding byte is not counted: "abc" gets size
// 3 but takes 12 bytes in all.
std::string chunk(const std::string& id, const std::string& body) {
  std::string bytes = id;
  put_u32(bytes, static_cast<std::uint32_t>(body.size()));
  bytes += body;
  if (body.size() % 2 == 1) bytes.push_back('\0');
  return bytes;
}

// Builds the 16 bytes of a format body. The 16-bit fields are written as one byte and a zero, so
// format, channels and bits have to stay below 256.
std::string fmt_body(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits) {
  std::string body;
  body.push_back(static_cast<char>(format));
  body.push_back(0);
  body.push_back(static_cast<char>(channels));
  body.push_back(0);
  put_u32(body, rate);
  // Bytes per second: 16000 * 1 * 16 / 8 = 32000 for the accepted format.
  put_u32(body, rate * channels * bits / 8);
  body.push_back(static_cast<char>(channels * bits / 8));
  body.push_back(0);
  body.push_back(static_cast<char>(bits));
  body.push_back(0);
  return body;
}

// The total counts "WAVE" and the chunks, not the eight bytes before them. Bytes that a case
// appends afterwards are not counted in it, which the check under test does not mind.
std::string riff(const std::string& chunks) {
  std::string bytes = "RIFF";
  put_u32(bytes, static_cast<std::uint32_t>(4 + chunks.size()));
  return bytes + "WAVE" + chunks;
}

// The accepted format, 24 bytes with its header. With the 12 bytes of riff and a data header of 8
// this makes 44, the smallest size allowed.
const std::string kMono16k = chunk("fmt ", fmt_body(1, 1, 16000, 16));

TEST(VoiceWavTest, TheChecksAndTheSecondsTheyCount) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;  // empty: accepted
    std::uint32_t seconds = 0;
  };
  // A file with this chunk is 12 + 24 + 8 + 9,600,000 = 9,600,044 bytes. Adding 4096 - 44 = 4052
  // gives exactly kWavMaxBytes, and one more byte is too many.
  const std::string data_300s = chunk("data", std::string(9'600'000, '\0'));
  // Apart from the two cases about file size, each refused file is within the size limits, so it
  // reaches the check that its name speaks of. "301 seconds" is one sample over 300 s and still
  // fits the largest file.
  const std::vector<Case> cases = {
      {"43 bytes", std::string(43, 'R'), "voice_audio_invalid"},
      {"one sample", riff(kMono16k + chunk("data", std::string(2, '\1'))), "", 1},
      {"one byte", riff(kMono16k + chunk("data", std::string(1, '\1'))), "", 0},
      {"16,001 samples", riff(kMono16k + chunk("data", std::string(32'002, '\1'))), "", 2},
      {"300 seconds in the largest file", riff(kMono16k + data_300s) + std::string(4096 - 44, '\0'),
       "", 300},
      {"a byte over the largest file", riff(kMono16k + data_300s) + std::string(4096 - 43, '\0'),
       "voice_audio_invalid"},
      {"301 seconds", riff(kMono16k + chunk("data", std::string(9'600'002, '\0'))),
       "voice_audio_too_long"},
      {"an odd chunk between", riff(kMono16k + chunk("LIST", "abc") + chunk("data", "\1\1\1\1")),
       "", 1},
      {"data before its format", riff(chunk("data", "\1\1\1\1") + kMono16k), "voice_audio_invalid"},
      {"stereo", riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + chunk("data", "\1\1\1\1")),
       "voice_audio_unsupported_format"},
      {"44.1 kHz", riff(chunk("fmt ", fmt_body(1, 1, 44100, 16)) + chunk("data", "\1\1\1\1")),
       "voice_audio_unsupported_format"},
      {"8 kHz", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("data", "\1\1\1\1")),
       "voice_audio_unsupported_format"},
      {"8-bit", riff(chunk("fmt ", fmt_body(1, 1, 16000, 8)) + chunk("data", "\1\1\1\1")),
       "voice_audio_unsupported_format"},
      {"floats", riff(chunk("fmt ", fmt_body(3, 1, 16000, 16)) + chunk("data", "\1\1\1\1")),
       "voice_audio_unsupported_format"},
      {"empty data", riff(kMono16k + chunk("data", "") + std::string(8, '\0')),
       "voice_audio_invalid"},
      {"data cut short", riff(kMono16k + chunk("data", std::string(100, '\1'))).substr(0, 90),
       "voice_audio_invalid"},
      {"no data", riff(kMono16k + chunk("LIST", std::string(40, 'x'))), "voice_audio_invalid"},
      {"not WAVE", "RIFX" + riff(kMono16k + chunk("data", "\1\1")).substr(4),
       "voice_audio_invalid"},
  };
  for (const Case& one : cases) {
    // Names the case in a failure, as the line number is the same for all of them.
    SCOPED_TRACE(one.name);
    auto got = validate_voice_wav(one.bytes);
    if (one.code.empty()) {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(*got, one.seconds);
    } else {
      // Ends the test here if the file was accepted, because there is then no error to read below.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, one.code);
    }
  }
}

TEST(VoiceLanguageTest, HintsTheEngineKnows) {
  EXPECT_EQ(normalize_voice_language(std::nullopt), "auto");
  for (const char* hint : {"", "  ", "auto", " auto "})
    EXPECT_EQ(normalize_voice_language(hint), "auto");
  EXPECT_EQ(normalize_voice_language(" pt "), "pt");
  // U+3000 is the ideographic space: trimming covers Unicode white space, not just ASCII.
  EXPECT_EQ(normalize_voice_language("\u3000ja\n"), "ja");
  // "xx" and "qq" have the right shape and fail only because the engine's table lacks them; the
  // others fail by length or letter case, which is not folded.
  for (const char* hint : {"Pt", "pt-BR", "eng", "p", "xx", "qq", "AUTO"}) {
    EXPECT_EQ(normalize_voice_language(hint).error().code, "voice_language_invalid") << hint;
  }
}

TEST(VoiceEngineArgumentsTest, TheAudioContextFollowsTheLength) {
  EXPECT_EQ(
      voice_engine_arguments("current/m.bin", "tmp/a.wav", "pt", 10),
      (std::vector<std::string>{"--model", "current/m.bin", "--file", "tmp/a.wav", "--language",
                                "pt", "--no-timestamps", "--no-prints", "--audio-ctx", "564"}));
  // The last argument is the context: 0 and 2 s fall under the floor (128 + 64), 3 s is the first
  // length above it (150 + 64), and 27 s is the last that gets one.
  for (const auto& [seconds, context] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0, "192"}, {2, "192"}, {3, "214"}, {27, "1414"}}) {
    EXPECT_EQ(voice_engine_arguments("m", "f", "auto", seconds).back(), context) << seconds;
  }
  // At 28 s the option and its value are both missing, so the fixed arguments end the list.
  EXPECT_EQ(voice_engine_arguments("m", "f", "auto", 28).back(), "--no-prints");
}

TEST(VoiceTranscriptTest, SegmentLinesAndBlanksGoAndTheRestIsJoined) {
  // The segment line goes as a whole, with the text after its bracket.
  EXPECT_EQ(parse_voice_transcript("\n  Hello there.  \r\n[00:00:00.000 --> 00:00:02.000]  x\n\n"
                                   "Second sentence.\n"),
            "Hello there. Second sentence.");
  EXPECT_EQ(parse_voice_transcript("[not a segment]\n"), "[not a segment]");
  EXPECT_EQ(parse_voice_transcript(std::string(60'000, 'a')), std::string(51'200, 'a'));
  // Characters, not bytes: 51,200 of a two-byte letter, and the cut is trimmed again.
  std::string accents;
  // Each letter is two bytes in UTF-8, so a cut by bytes would leave only half as many.
  for (int i = 0; i < 60'000; ++i) accents += "\u00e9";
  EXPECT_EQ(parse_voice_transcript(accents).size(), 51'200u * 2);
  // The cut keeps the letters and the first of the two spaces, and the trim then takes that space
  // away.
  EXPECT_EQ(parse_voice_transcript(std::string(51'199, 'a') + "  b"), std::string(51'199, 'a'));
}

// A component whose engine is the stand-in, so each way a run ends can be chosen.
class VoiceRunTest : public ::testing::Test {
 protected:
  // May be called again within a test to lay the component out afresh, with another script or
  // after damage.
  void install(const std::string& model) {
    for_testing::lay_out_installation(app_data_.path(), for_testing::fake_engine(), model);
  }
  // The folder the engine runs in; current() is the component's own folder inside it.
  fs::path voice() const { return voice_folder(app_data_.path()); }
  fs::path current() const { return voice_component_dir(app_data_.path()); }
  auto transcribe(const std::string& wav, std::optional<std::string> language = std::nullopt,
                  std::chrono::milliseconds limit = kTranscriptionTimeLimit) {
    return transcribe_voice(app_data_.path(), wav, language, limit);
  }
  std::vector<std::string> recordings() const { return entry_names(voice() / "tmp"); }

  // The fixture is built anew for each test, so no test sees another's installation or recordings.
  TempFolder app_data_;
  // Five samples over three seconds, so the started fourth second counts: 4 s, and a context of 4
  // * 50 + 64 = 264.
  const std::string wav_ = for_testing::wav_of_samples(16'000 * 3 + 5);
};

TEST_F(VoiceRunTest, TheEngineRunsInTheVoiceFolderWithNothingOfOurs) {
  install("print\n\n  Hello there.  \r\n[00:00:00.000 --> 00:00:02.000] x\nSecond.\n");
  auto got = transcribe(wav_, " pt ");
  ASSERT_TRUE(got) << got.error().code << ": " << got.error().context;
  EXPECT_EQ(got->text, "Hello there. Second.");
  EXPECT_EQ(got->audio_seconds, 4u);
  EXPECT_EQ(got->model_id, "base-en");
  EXPECT_EQ(got->component_version, "1.9.1");
  EXPECT_EQ(result_to_json(*got).begin().key(), "text");

  // The fake engine writes this into its working folder, so finding it here also shows where it
  // ran.
  const std::string argv = read_text(voice() / "argv.txt");
  // The recording's name is made up for each run, so it is cut out of the arguments, from "tmp/"
  // to the end of ".wav", and put into the expected text.
  const auto recording = argv.substr(argv.find("tmp/"), argv.find(".wav") + 4 - argv.find("tmp/"));
  EXPECT_EQ(argv, "--model\ncurrent/model.bin\n--file\n" + recording +
                      "\n--language\npt\n--no-timestamps\n--no-prints\n--audio-ctx\n264\n");
  EXPECT_EQ(read_text(voice() / "environment.txt"), "");
  // The recording reached the engine byte for byte, before it was removed.
  EXPECT_EQ(read_text(voice() / "received.wav"), wav_);
  EXPECT_TRUE(recordings().empty());
}

TEST_F(VoiceRunTest, EachWayARunEndsHasItsCodeAndLeavesNoRecording) {
  struct Case {
    std::string name;
    std::string model;
    std::string probe;  // how "-h" answers afterwards
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a failing run of a working engine", "exit 1\n", "", "voice_transcription_failed"},
      {"a failing run of an engine that cannot load", "exit 1\n", "127",
       "voice_component_cannot_start"},
      {"a language the engine refuses", "stderr\nerror: unknown language 'pt'\n", "",
       "voice_language_invalid"},
      {"a recording the engine cannot read", "stderr\nerror: failed to read audio file 'x'\n", "",
       "voice_audio_invalid"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    install(one.model);
    // A probe answer left by the case before would change how this one is classified. Removing a
    // file that is not there does nothing.
    if (one.probe.empty()) {
      fs::remove(current() / "probe");
    } else {
      write_text(current() / "probe", one.probe);
    }
    // No hint is passed, so "voice_language_invalid" can come only from the engine's error stream
    // and not from the check before the run.
    auto got = transcribe(wav_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, one.code);
    EXPECT_TRUE(recordings().empty());
  }
}

TEST_F(VoiceRunTest, AHangingEngineIsStoppedAtTheLimit) {
  install("hang\n");
  // One second in place of the default ten minutes.
  auto got = transcribe(wav_, std::nullopt, 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "voice_transcription_timeout");
  EXPECT_TRUE(recordings().empty());
}

TEST_F(VoiceRunTest, AFloodOfOutputNeitherBlocksTheEngineNorGrowsWithoutBound) {
  // 3 MiB, three times what is kept of the output. If reading stopped at that limit, the engine
  // would block on a full pipe and the run would end as a timeout.
  install("flood 3145728\n");
  auto got = transcribe(wav_);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(got->text, std::string(51'200, 'a'));
}

TEST_F(VoiceRunTest, WhatRunsIsWhatWasInstalled) {
  install("print\nhello\n");
  // The same size, another program: refused before it runs.
  std::string engine = read_text(current() / "whisper-cli");
  // One flipped bit keeps the size, so only the content can give the change away.
  engine[engine.size() / 2] ^= 1;
  write_text(current() / "whisper-cli", engine);
  // Keeps the program executable, so that a refusal cannot come from missing permissions.
  fs::permissions(current() / "whisper-cli", fs::perms::owner_all);
  auto got = transcribe(wav_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "voice_component_damaged");
  // The engine writes this file when it runs, and no run came before in this test: its absence
  // shows that the engine was not started.
  EXPECT_FALSE(fs::exists(voice() / "argv.txt"));

  install("print\nhello\n");
  write_text(current() / "model.bin", "print\nHELLO\n");  // same size, other content
  EXPECT_EQ(transcribe(wav_).error().code, "voice_component_damaged");
}

TEST_F(VoiceRunTest, AFileIsHashedAgainOnlyWhenItChanged) {
  install("print\nhello\n");
  // The count is shared by the whole process and not reset between tests, so only differences are
  // compared.
  const auto hashed = [] { return voice_files_hashed_for_testing(); };
  auto before = hashed();
  ASSERT_TRUE(transcribe(wav_));
  // Laid out by hand, so nothing vouched for the files yet: both are read once.
  EXPECT_EQ(hashed() - before, 2u);
  before = hashed();
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(transcribe(wav_));
  EXPECT_EQ(hashed() - before, 0u);

  // Touched, and replaced by a copy of itself: read again, each once, and still good.
  fs::last_write_time(current() / "model.bin", fs::file_time_type::clock::now());
  before = hashed();
  // Two runs but one reading: the first remembers the file's new state for the second.
  ASSERT_TRUE(transcribe(wav_));
  ASSERT_TRUE(transcribe(wav_));
  EXPECT_EQ(hashed() - before, 1u);
  // The rename puts a different file with the same content under the old name, which has to be
  // enough to make it read again.
  write_text(current() / "model.copy", read_text(current() / "model.bin"));
  fs::rename(current() / "model.copy", current() / "model.bin");
  before = hashed();
  ASSERT_TRUE(transcribe(wav_));
  EXPECT_EQ(hashed() - before, 1u);

  // Rewritten in place with its old size and time: the change time gives it away.
  const auto written = fs::last_write_time(current() / "model.bin");
  // The new text is as long as the old one, and the next line restores the time, so neither size
  // nor time differs.
  write_text(current() / "model.bin", "print\nHELLO\n");
  fs::last_write_time(current() / "model.bin", written);
  EXPECT_EQ(transcribe(wav_).error().code, "voice_component_damaged");
}

TEST_F(VoiceRunTest, ChecksComeBeforeAnythingIsWritten) {
  EXPECT_EQ(transcribe(wav_).error().code, "voice_component_not_installed");
  install("print\nhello\n");
  fs::remove(current() / "model.bin");
  // A missing model is damage and not a missing installation.
  EXPECT_EQ(transcribe(wav_).error().code, "voice_component_damaged");
  install("print\nhello\n");
  // The component is whole again, so the next two codes come from the input checks.
  EXPECT_EQ(transcribe(std::string(43, 'x')).error().code, "voice_audio_invalid");
  EXPECT_EQ(transcribe(wav_, "pt-BR").error().code, "voice_language_invalid");
  // The folder for recordings is made only by a run, and no call here got that far.
  EXPECT_FALSE(fs::exists(voice() / "tmp"));
}

TEST_F(VoiceRunTest, RecordingsAreNeverWrittenThroughALinkAndStaleOnesAreSwept) {
  install("print\nhello\n");
  TempFolder elsewhere;
  fs::create_directory_symlink(elsewhere.path(), voice() / "tmp");
  EXPECT_EQ(transcribe(wav_).error().code, "voice_component_unavailable");
  // The refusal came before anything was written at the link's target.
  EXPECT_TRUE(entry_names(elsewhere.path()).empty());

  // Removes the link itself, not the folder it points to.
  fs::remove(voice() / "tmp");
  fs::create_directory(voice() / "tmp");
  // A recording of an earlier program that was ended mid-run.
  write_text(voice() / "tmp" / "18f00000000-1.wav", "left behind");
  // The file was written a moment ago, so it is swept for its name and not for its age.
  ASSERT_TRUE(transcribe(wav_));
  EXPECT_TRUE(recordings().empty());
}

TEST(VoiceRealEngineTest, TheWeightlessModelLoadsAndHearsNothing) {
  TempFolder app_data;
  for_testing::lay_out_installation(app_data.path(), for_testing::real_engine(),
                                    for_testing::weightless_model());
  // Half a second counts as 1 s and gets a context of 192, while 30 s is past the 27 s limit and
  // gets none: the real engine has to accept both forms of the command line.
  for (const std::size_t samples : {std::size_t{8000}, std::size_t{16'000 * 30}}) {
    auto got = transcribe_voice(app_data.path(), for_testing::wav_of_samples(samples), "en");
    ASSERT_TRUE(got) << got.error().code << ": " << got.error().context;
    // Hearing nothing is a success with an empty text, not an error.
    EXPECT_EQ(got->text, "");
  }
}

}  // namespace
}  // namespace tesselin::voice

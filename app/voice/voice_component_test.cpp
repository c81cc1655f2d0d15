/*
 * Runs the component's functions against real folders and child processes. The status, probe and
 * removal tests lay out an installation in a temporary folder, change the record, a file or a
 * link, and compare the answer with the expected state; the last three tests check the claim and
 * the naming rules without an installation. The claim is state of the whole process, so its test
 * has to leave it free for whatever runs after it.
 */
#include "voice/voice_component.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"
#include "voice/testing/voice_fixture.h"

namespace tesselin::voice {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Carried through into the status as text; nothing here fetches it.
constexpr std::string_view kUrl = "https://updates.example/ostrel-desktop/voice/manifest.json";

// Asks about the build's own pair, the one installed_record_text writes, so differences in the
// tests come from the disk.
VoiceTranscriptionStatus status_of(const fs::path& app_data) {
  return build_voice_status(app_data, kVoicePlatform, kVoiceArchitecture, kUrl);
}

TEST(VoiceStatusTest, ReadyCarriesTheInstallationAndNothingElse) {
  TempFolder app_data;
  // Compared as text, which fixes the order of the keys and shows that no install key or "message"
  // slips in.
  EXPECT_EQ(status_to_json(status_of(app_data.path())).dump(),
            R"({"state":"not_installed","platform":"linux","architecture":"x64","manifestUrl":")" +
                std::string(kUrl) + R"("})");

  const auto record =
      for_testing::lay_out_installation(app_data.path(), for_testing::fake_engine(), "print\n");
  const auto json = status_to_json(status_of(app_data.path()));
  // A vector rather than a set, because the order of the keys is part of what the page relies on.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"state", "platform", "architecture", "manifestUrl",
                                      "componentVersion", "modelId", "sizeBytes", "installedAt"}));
  EXPECT_EQ(json["state"], "ready");
  // The page gets one size for both files; the model "print\n" adds 6 bytes to the executable's.
  EXPECT_EQ(json["sizeBytes"], record.executable.size_bytes + record.model.size_bytes);
  EXPECT_EQ(json["modelId"], "base-en");

  // The record is one line whose keys run in byte order at every level.
  const std::string text = read_text(voice_installed_record_path(app_data.path()));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"architecture":"x64","component":"whisper.cpp",)"));
  EXPECT_TRUE(text.ends_with(R"("product":"Ostrel Desktop","schemaVersion":"1.0.0"})"));
}

// Each case starts from a good installation and changes one aspect, so the state it gets can be
// traced to that change.
TEST(VoiceStatusTest, TheReaderDecidesFromTheRecordAndTheFiles) {
  struct Case {
    std::string name;
    // Gets the parsed record and the "current" folder, so that a case can alter either. Setting
    // the record to null asks for its file to be removed.
    std::function<void(nlohmann::json& record, const fs::path& current)> change;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"as installed", [](auto&, auto&) {}, "ready"},
      {"another product", [](auto& r, auto&) { r["product"] = "Ostrel"; }, "damaged"},
      {"another schema", [](auto& r, auto&) { r["schemaVersion"] = "1.0.1"; }, "damaged"},
      {"another architecture",
       [](auto& r, auto&) { r["architecture"] = kVoiceArchitecture == "x64" ? "aarch64" : "x64"; },
       "damaged"},
      {"another platform", [](auto& r, auto&) { r["platform"] = "windows"; }, "damaged"},
      {"no component or digests",
       [](auto& r, auto&) {
         // The reader does not look at "component" and takes missing digests as empty ones, so
         // this still reads as ready; verify_voice_digests is what insists on them.
         r.erase("component");
         r["executable"].erase("sha256");
         r["model"].erase("sha256");
       },
       "ready"},
      {"a fractional size", [](auto& r, auto&) { r["model"]["sizeBytes"] = 1.5; }, "damaged"},
      {"a size as text", [](auto& r, auto&) { r["model"]["sizeBytes"] = "12"; }, "damaged"},
      {"a negative size", [](auto& r, auto&) { r["executable"]["sizeBytes"] = -1; }, "damaged"},
      {"no size", [](auto& r, auto&) { r["executable"].erase("sizeBytes"); }, "damaged"},
      {"a file name with a slash", [](auto& r, auto&) { r["model"]["fileName"] = "../model.bin"; },
       "damaged"},
      {"a model one byte longer",
       [](auto&, const fs::path& current) { write_text(current / "model.bin", "print\n!"); },
       "damaged"},
      {"a missing executable",
       [](auto&, const fs::path& current) { fs::remove(current / "whisper-cli"); }, "damaged"},
      {"a model that is a link",
       [](auto&, const fs::path& current) {
         // The link leads to the untouched model with the recorded 6 bytes, so the size agrees and
         // just the check of the entry's kind can refuse it.
         fs::rename(current / "model.bin", current / "real.bin");
         fs::create_symlink(current / "real.bin", current / "model.bin");
       },
       "damaged"},
      {"no record", [](auto& r, auto&) { r = nullptr; }, "not_installed"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // A new folder for each case, so that no damage carries over to the next.
    TempFolder app_data;
    for_testing::lay_out_installation(app_data.path(), for_testing::fake_engine(), "print\n");
    const fs::path record_path = voice_installed_record_path(app_data.path());
    auto record = nlohmann::json::parse(read_text(record_path));
    one.change(record, voice_component_dir(app_data.path()));
    if (record.is_null()) {
      fs::remove(record_path);
    } else {
      write_text(record_path, record.dump());
    }
    const auto status = status_of(app_data.path());
    EXPECT_EQ(status.state, one.state);
    // A message belongs to "damaged" here; "ready" and "not_installed" have to come without one.
    EXPECT_EQ(status.message.has_value(), one.state == "damaged");
    if (one.state == "damaged") {
      EXPECT_EQ(*status.message, kIncompleteMessage);
    }
  }
}

TEST(VoiceStatusTest, ARecordThatIsALinkIsDamaged) {
  TempFolder app_data;
  for_testing::lay_out_installation(app_data.path(), for_testing::fake_engine(), "print\n");
  const fs::path record = voice_installed_record_path(app_data.path());
  // The record's content stays whole and reachable through the link, so being a link is the one
  // thing wrong with it.
  fs::rename(record, app_data / "elsewhere.json");
  fs::create_symlink(app_data / "elsewhere.json", record);
  EXPECT_EQ(status_of(app_data.path()).state, "damaged");
  // A dangling link is no record at all.
  fs::remove(app_data / "elsewhere.json");
  EXPECT_EQ(status_of(app_data.path()).state, "not_installed");
}

TEST(VoiceStatusTest, AnUnknownPlatformIsUnsupportedWithoutLookingAtTheDisk) {
  TempFolder app_data;
  // With a good installation on disk, a reader that did look would have something to find; the
  // answer has to come from the names alone.
  for_testing::lay_out_installation(app_data.path(), for_testing::fake_engine(), "print\n");
  // One pair has an unknown platform, the other an unknown architecture; either is enough.
  for (const auto& [platform, architecture] :
       std::vector<std::pair<std::string, std::string>>{{"haiku", "x64"}, {"linux", "riscv64"}}) {
    const auto status = build_voice_status(app_data.path(), platform, architecture, kUrl);
    EXPECT_EQ(status.state, "unsupported");
    EXPECT_EQ(status.message, kUnsupportedMessage);
    EXPECT_FALSE(status.installation);
  }
}

TEST(VoiceProbeTest, OnlyAnEngineThatCannotRunOrHangsFails) {
  TempFolder app_data;
  for_testing::lay_out_installation(app_data.path(), for_testing::fake_engine(), "print\n");
  const fs::path current = voice_component_dir(app_data.path());
  const fs::path engine = current / "whisper-cli";
  EXPECT_TRUE(probe_voice_executable(for_testing::real_engine()));
  EXPECT_TRUE(probe_voice_executable(engine));
  write_text(current / "probe", "1");  // a failing "-h" still started
  EXPECT_TRUE(probe_voice_executable(engine));
  write_text(current / "probe", "127");  // the loader's "cannot run"
  EXPECT_FALSE(probe_voice_executable(engine));
  // Makes this test last at least the 10 seconds that the probe waits.
  write_text(current / "probe", "hang");
  EXPECT_FALSE(probe_voice_executable(engine));  // killed after its 10 seconds
  // Without an execute permission the program cannot be started at all, even by root.
  fs::permissions(engine, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(probe_voice_executable(engine));
  EXPECT_FALSE(probe_voice_executable(current / "nothing-here"));
}

TEST(VoiceRemovalTest, RemovesEverythingButNeverThroughALink) {
  TempFolder app_data;
  EXPECT_TRUE(remove_voice_folder(app_data.path()));  // nothing there
  for_testing::lay_out_installation(app_data.path(), for_testing::fake_engine(), "print\n");
  // Leftovers of an install that did not finish have to go along with the component.
  fs::create_directories(voice_folder(app_data.path()) / "staging-1-2");
  fs::create_directories(voice_folder(app_data.path()) / "tmp");
  ASSERT_TRUE(remove_voice_folder(app_data.path()));
  EXPECT_FALSE(fs::exists(voice_folder(app_data.path())));
  EXPECT_EQ(status_of(app_data.path()).state, "not_installed");

  TempFolder elsewhere;
  // A complete installation behind the link, so that following it would destroy something the last
  // check can see.
  for_testing::lay_out_installation(elsewhere.path(), for_testing::fake_engine(), "print\n");
  fs::create_directory_symlink(voice_folder(elsewhere.path()), voice_folder(app_data.path()));
  auto refused = remove_voice_folder(app_data.path());
  // Stops here if the removal was accepted, since the next line reads an error that would not
  // exist.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "voice_component_unavailable");
  EXPECT_TRUE(fs::is_symlink(voice_folder(app_data.path())));
  EXPECT_EQ(status_of(elsewhere.path()).state, "ready");
}

TEST(VoiceOperationClaimTest, OneInstallOrRemovalAtATime) {
  auto first = VoiceOperationClaim::take();
  ASSERT_TRUE(first);
  // Asked on the same thread while the first claim is alive: it has to be refused, not left
  // waiting.
  auto second = VoiceOperationClaim::take();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "voice_component_busy");
  { auto moved = std::move(*first); }
  // The claim went into the inner scope and ended there, although `first` still exists, so an
  // emptied claim must not count. This last one is a temporary and is given back at the end of the
  // statement.
  EXPECT_TRUE(VoiceOperationClaim::take());
}

TEST(VoiceTempNameTest, NamesAreHexStampsWithTheProcessAndNeverRepeat) {
  std::set<std::string> names;
  // Calls in a tight loop may find the clock unmoved. The set drops duplicates, so 1000 entries
  // mean that no name came twice.
  for (int i = 0; i < 1000; ++i) names.insert(voice_temp_name());
  EXPECT_EQ(names.size(), 1000u);
  const std::string name = *names.begin();
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(voice_temp_name_process(name),
            static_cast<std::uint64_t>(platform::current_process_id()));
  // A recording's extension is cut off at the dot before the process id is read.
  EXPECT_EQ(voice_temp_name_process(name + ".wav"), voice_temp_name_process(name));
  EXPECT_FALSE(voice_temp_name_process("recording.wav"));
}

TEST(VoiceFileNameTest, TheRule) {
  // The limit from both sides: 128 characters pass and 129 do not.
  EXPECT_TRUE(is_valid_voice_file_name(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_voice_file_name(std::string(129, 'a')));
  // Dots inside a name are fine, even two in a row; just a leading one is refused.
  for (const char* name : {"ggml-base.en.bin", "a..b", "Model_1-2"}) {
    EXPECT_TRUE(is_valid_voice_file_name(name)) << name;
  }
  // The "ü" is made of bytes outside ASCII, which match none of the allowed ranges. Both kinds of
  // slash are refused, whatever the platform's separator is.
  for (const char* name : {"", ".hidden", "with space", "ümlaut", "a/b", "a\\b"}) {
    EXPECT_FALSE(is_valid_voice_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace tesselin::voice

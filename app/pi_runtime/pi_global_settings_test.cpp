#include "pi_runtime/pi_global_settings.h"

#include <chrono>
#include <filesystem>
#include <ios>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;

// The user's own file, in the user's own layout, and what Pi writes over it when a turn sets
// its steering mode (JSON.stringify with two spaces, the mode set).
constexpr std::string_view kUsers =
    "{\n    \"steeringMode\": \"all\",\n    \"compaction\": { \"keepRecentTokens\": 1 }\n}\n";
constexpr std::string_view kPisWrite =
    "{\n  \"steeringMode\": \"one-at-a-time\",\n  \"compaction\": {\n    \"keepRecentTokens\": "
    "1\n  }\n}";

class PiGlobalSettings : public ::testing::Test {
 protected:
  std::string read() const { return platform::for_testing::read_text(file_); }
  void write(std::string_view text) const {
    platform::for_testing::write_text(file_, std::string(text));
  }

  platform::for_testing::TempFolder temp_;
  fs::path file_ = temp_ / "settings.json";
};

TEST_F(PiGlobalSettings, WhatATurnSetsIsGivenBackByteForByte) {
  write(kUsers);
  {
    auto hold = PiGlobalSettingsHold::take(file_);
    write(kPisWrite);
    hold->give_back();
    EXPECT_EQ(read(), kUsers);
    // Given back again at the end, with nothing left to do.
  }
  EXPECT_EQ(read(), kUsers);
  EXPECT_FALSE(fs::exists(temp_ / "settings.json.lock"));
}

// The user's file comes back with its permission bits too, whatever the umask.
TEST_F(PiGlobalSettings, TheFileGivenBackKeepsItsMode) {
  for (const auto mode : {fs::perms(0644), fs::perms(0664), fs::perms(0600)}) {
    write(kUsers);
    fs::permissions(file_, mode);
    auto hold = PiGlobalSettingsHold::take(file_);
    write(kPisWrite);
    hold->give_back();
    EXPECT_EQ(read(), kUsers);
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, mode)
        << std::oct << static_cast<unsigned>(mode);
  }
}

TEST_F(PiGlobalSettings, AFilePiMadeForTheTurnIsTakenAwayAgain) {
  auto hold = PiGlobalSettingsHold::take(file_);
  write("{\n  \"steeringMode\": \"one-at-a-time\"\n}");
  hold->give_back();
  EXPECT_FALSE(fs::exists(file_));
}

// Another Pi of the user's changed something else meanwhile: that stays, and only the mode
// goes back.
TEST_F(PiGlobalSettings, AnotherChangeStaysAndOnlyTheModeGoesBack) {
  write(kUsers);
  auto hold = PiGlobalSettingsHold::take(file_);
  write(R"({"steeringMode":"one-at-a-time","compaction":{"keepRecentTokens":1},"theme":"dark"})");
  hold->give_back();
  const auto now = nlohmann::json::parse(read());
  EXPECT_EQ(now,
            nlohmann::json::parse(
                R"({"steeringMode":"all","compaction":{"keepRecentTokens":1},"theme":"dark"})"));
}

// Pi's lock is Pi's: a held one is waited for, then left until the next give back; one Pi
// left behind when it died is taken over.
TEST_F(PiGlobalSettings, PisLockIsRespectedUnlessItIsStale) {
  write(kUsers);
  auto hold = PiGlobalSettingsHold::take(file_);
  write(kPisWrite);
  const fs::path lock = temp_ / "settings.json.lock";
  fs::create_directory(lock);
  hold->give_back();
  EXPECT_EQ(read(), kPisWrite);
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(30));
  hold->give_back();
  EXPECT_EQ(read(), kUsers);
  EXPECT_FALSE(fs::exists(lock));
}

// Two turns at once: the second one's note is the user's file, not what the first turn's Pi
// wrote, and the file is the user's once both have ended.
TEST_F(PiGlobalSettings, TurnsThatOverlapGiveBackTheUsersFile) {
  write(kUsers);
  auto first = PiGlobalSettingsHold::take(file_);
  write(kPisWrite);
  auto second = PiGlobalSettingsHold::take(file_);
  first->give_back();
  first.reset();
  write(kPisWrite);
  second.reset();
  EXPECT_EQ(read(), kUsers);
}

}  // namespace
}  // namespace tesselin::pi_runtime

// The composer drafts against a power cut at every point of a save: only what was synced
// survives (platform/testing/crash_states.h). The drafts open as the old document or the new,
// the new from the answer on, and a document set aside is never lost on the way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "conversations/composer_drafts.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/crash_states.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::CrashState;
using platform::for_testing::TempFolder;
using ::testing::IsEmpty;

std::string drafts(const std::string& saved_at) {
  return R"({"schemaVersion":"1.0.0","savedAt":")" + saved_at + R"(","drafts":{}})";
}

class ComposerDraftsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { ostrel_host::for_testing::bind_fixture_home(app_data.path(), home); }

  std::string opened() {
    auto loaded = load_composer_drafts(app_data.path());
    if (!loaded) return "error: " + loaded.error();
    return *loaded ? **loaded : std::string("none");
  }

  TempFolder app_data{"drafts-crash-app-data"};
  TempFolder homes{"drafts-crash-homes"};
  fs::path home = homes / "ana";
};

TEST_F(ComposerDraftsCrashTest, AnAnsweredSaveSurvivesFromTheFirstOn) {
  const std::string first = drafts("2026-01-01T00:00:00.000Z");
  const std::string second = drafts("2026-01-01T00:00:01.000Z");
  auto run = platform::for_testing::check_crash_states(
      app_data.path(),
      [&] {
        ASSERT_TRUE(save_composer_drafts(app_data.path(), first));
        platform::for_testing::mark("first");
        ASSERT_TRUE(save_composer_drafts(app_data.path(), second));
        platform::for_testing::mark("second");
      },
      [&](const CrashState& state) {
        // The reader may set an unusable file aside; each state is written afresh first.
        return platform::for_testing::at_least_acknowledged(state, opened(), "none",
                                                            {{"first", first}, {"second", second}});
      });
  std::cout << run.summary("composer drafts") << std::endl;
  EXPECT_THAT(run.failures, IsEmpty());
}

}  // namespace
}  // namespace tesselin::conversations

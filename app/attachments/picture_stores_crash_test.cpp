// The picture stores (the avatar, the Journey and persona pictures, the pasted pictures) against
// a power cut at every point of their writes: only what was synced survives
// (platform/testing/crash_states.h). Each opens with the old picture or the new, and with the
// new from the answer on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "attachments/appearance_images.h"
#include "attachments/local_image_store.h"
#include "attachments/pasted_images.h"
#include "attachments/persona_images.h"
#include "attachments/testing/image_fixtures.h"
#include "platform/testing/crash_states.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using for_testing::grey_picture;
using for_testing::png_bytes;
using platform::for_testing::CrashState;
using platform::for_testing::TempFolder;
using ::testing::IsEmpty;

// Another shade gives another PNG and so another data URL, which tells the pictures stored in one
// test apart.
std::string square(std::uint8_t value) { return png_bytes(grey_picture(512, 512, value)); }

// Turns a load into one text to compare: the data URL, "none" when there is no picture, or "error:
// " and the reason. The error text equals neither of the others, so a picture that cannot be read
// is not mistaken for an absent one.
template <typename Loaded>
std::string described(const Loaded& loaded) {
  if (!loaded) return "error: " + loaded.error();
  return *loaded ? **loaded : std::string("none");
}

void report(const platform::for_testing::CrashRun& run, std::string_view name) {
  std::cout << run.summary(name) << std::endl;
  EXPECT_THAT(run.failures, IsEmpty());
}

// The application's first avatar makes its folder; a removal answered is a removal kept.
TEST(PictureStoresCrashTest, TheAvatarAnsweredIsTheAvatarKept) {
  TempFolder root("avatar-crash");
  auto run = platform::for_testing::check_crash_states(
      root.path(),
      [&] {
        // ASSERT_TRUE leaves the lambda on failure, so each mark is reached only after the call
        // before it has answered success.
        ASSERT_TRUE(store_user_avatar(root.path(), square(1)));
        platform::for_testing::mark("stored");
        ASSERT_TRUE(store_user_avatar(root.path(), square(2)));
        platform::for_testing::mark("replaced");
        ASSERT_TRUE(remove_user_avatar(root.path()));
        platform::for_testing::mark("removed");
      },
      [&](const CrashState& state) {
        // The pairs follow the order of the marks, each with the text its answer promises. "none"
        // appears twice: as the state before the first store and as the promise of the removal.
        return platform::for_testing::at_least_acknowledged(
            state, described(load_user_avatar(root.path())), "none",
            {{"stored", png_data_url(square(1))},
             {"replaced", png_data_url(square(2))},
             {"removed", "none"}});
      });
  report(run, "user avatar");
}

TEST(PictureStoresCrashTest, AJourneyPictureAnsweredIsThePictureKept) {
  TempFolder home_data("journey-picture-crash");
  auto run = platform::for_testing::check_crash_states(
      home_data.path(),
      [&] {
        ASSERT_TRUE(store_journey_image(home_data.path(), "trip", square(3)));
        platform::for_testing::mark("ack");
      },
      [&](const CrashState& state) {
        return platform::for_testing::old_or_new(
            state, described(load_journey_image(home_data.path(), "trip")), "none",
            png_data_url(square(3)));
      });
  report(run, "Journey picture");
}

TEST(PictureStoresCrashTest, APersonaPictureAnsweredIsThePictureKept) {
  TempFolder home_data("persona-picture-crash");
  // A missing folder lists as empty and reads "none"; the stored picture reads "coach:stored ",
  // with the trailing space that the expected text repeats. A picture with other bytes reads
  // ":other " and matches neither.
  auto opened = [&] {
    auto listed = list_stored_persona_images(home_data / "persona-appearance");
    if (!listed) return "error: " + listed.error();
    std::string text;
    for (const auto& [id, url] : load_stored_persona_images(*listed)) {
      text += id + (url == png_data_url(square(4)) ? ":stored " : ":other ");
    }
    return text.empty() ? std::string("none") : text;
  };
  auto run = platform::for_testing::check_crash_states(
      home_data.path(),
      [&] {
        ASSERT_TRUE(store_persona_image(home_data.path(), "coach", square(4)));
        platform::for_testing::mark("ack");
      },
      [&](const CrashState& state) {
        return platform::for_testing::old_or_new(state, opened(), "none", "coach:stored ");
      });
  report(run, "persona picture");
}

// Both pastes fall in the same second, so the second has to take the name ending in -2.
class FixedClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'798'303'327));
  }
};

// What the agent would find in the Journey folder's "pasted": each file whole or not there
// (left-over temporary files aside), and the ".gitignore" with it.
std::string pasted_listing(const CrashState& state, const std::string& picture) {
  std::string text;
  // The text follows the order of the tree, and the expected texts count on paths in byte order:
  // "-" (45) comes before "." (46), so the name with -2 stands before the one without.
  for (const auto& [path, entry] : state.tree) {
    // The prefix matches the folder's own entry too, which gives the leading "pasted/ ".
    if (!path.starts_with("journey/pasted")) continue;
    const std::string name = fs::path(path).filename().string();
    // Both conditions are needed: .gitignore starts with a dot as well and has to stay in the
    // listing.
    if (name.starts_with(".") && name.ends_with(".tmp")) continue;
    if (entry.kind == platform::for_testing::TreeEntry::Kind::folder) {
      text += name + "/ ";
    } else if (name == ".gitignore") {
      text += entry.text() == kPastedGitignore ? ".gitignore " : ".gitignore:torn ";
    } else {
      // Both pastes use the same picture, so one comparison serves each file, and one cut short
      // shows as torn under its final name.
      text += name + (entry.text() == picture ? " " : ":torn ");
    }
  }
  return text.empty() ? "none" : text;
}

// The first paste makes the folder and its ".gitignore"; the second finds them there.
TEST(PictureStoresCrashTest, APastedPictureAnsweredIsThereWholeWithItsGitignore) {
  platform::for_testing::ScopedEnvironment environment;
  environment.set("TZ", "UTC");
  TempFolder root("pasted-crash");
  const fs::path working = root / "journey";
  // Made before the run, so the Journey folder belongs to the starting state and only what the
  // pastes write is tested.
  fs::create_directory(working);
  const std::string picture = png_bytes(for_testing::two_colour_picture(8, 4));
  FixedClock clock;
  auto paste = [&] {
    auto answer = save_pasted_image(
        "journey-1", support::base64_encode(picture),
        [&](std::string_view) -> support::Result<fs::path, std::string> { return working; }, clock);
    ASSERT_TRUE(answer) << answer.error();
  };
  auto run = platform::for_testing::check_crash_states(
      root.path(),
      [&] {
        paste();
        platform::for_testing::mark("first");
        paste();
        platform::for_testing::mark("second");
      },
      [&](const CrashState& state) -> std::string {
        // This state is neither "none" nor the first paste's result, so an empty answer accepts it
        // here. Once "first" is marked it goes on to the comparison below, because the picture has
        // to be there by then.
        const std::string now = pasted_listing(state, picture);
        // The folder comes whole with its ".gitignore", before the first picture.
        if (now == "pasted/ .gitignore " && !state.after("first")) return {};
        // The text for "second" names both pictures: a later paste must not cost the earlier one.
        return platform::for_testing::at_least_acknowledged(
            state, now, "none",
            {{"first", "pasted/ .gitignore pasted-20261226-164207.png "},
             {"second",
              "pasted/ .gitignore pasted-20261226-164207-2.png pasted-20261226-164207.png "}});
      });
  report(run, "pasted pictures");
}

}  // namespace
}  // namespace tesselin::attachments

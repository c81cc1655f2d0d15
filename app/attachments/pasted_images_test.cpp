/*
 * Runs save_pasted_image on a real temporary folder and checks both its answers and what lies on
 * disk afterwards. Apart from the resolver failure test, the fixture's tests go through paste,
 * whose resolver records each id it is asked for, so a test can tell whether a refusal came before
 * or after the folder lookup. Time is fixed and the zone is UTC, so names are known in advance and
 * repeated pastes compete for the same one.
 */
#include "attachments/pasted_images.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/testing/image_fixtures.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;

constexpr std::string_view kOverLimit =
    "The pasted image is over the 20 MB limit for a pasted image.";
constexpr std::string_view kNotAnImage =
    "What was pasted is not an image this application can read (PNG, JPEG, GIF, WebP or BMP).";

// Each call gives 2026-12-26 16:42:07 UTC, hence the stamp 20261226-164207 below. Time never moves
// on, so a second paste of the same kind meets a taken name.
class FixedClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'798'303'327));
  }
};

class SavePastedImage : public ::testing::Test {
 protected:
  // The stamp is in local time, so without a set zone the expected names would depend on the
  // machine. "pasted" is not made here: creating it is part of what is tested.
  void SetUp() override {
    environment_.set("TZ", "UTC");
    working_ = folder_ / "journey";
    fs::create_directory(working_);
  }

  support::Result<FileAttachmentSelection, std::string> paste(std::string_view journey,
                                                              std::string_view base64) {
    return save_pasted_image(
        journey, base64,
        [this](std::string_view id) -> support::Result<fs::path, std::string> {
          resolved_.emplace_back(id);
          return working_;
        },
        clock_);
  }
  std::string refusal(std::string_view journey, std::string_view base64) {
    auto answer = paste(journey, base64);
    // "(kept)" equals none of the expected sentences, so a paste that wrongly succeeds fails the
    // comparison.
    return answer ? "(kept)" : answer.error();
  }

  platform::for_testing::ScopedEnvironment environment_;
  TempFolder folder_{"tesselin-paste"};
  fs::path working_;
  FixedClock clock_;
  std::vector<std::string> resolved_;
  const std::string png_ = for_testing::png_bytes(for_testing::two_colour_picture(8, 4));
};

TEST_F(SavePastedImage, RefusesTheIdAndTheTextBeforeTheFolderIsLookedFor) {
  const std::string b64 = support::base64_encode(png_);
  // The first case is wrong in both arguments and expects the id's sentence, which fixes the order
  // of the checks. The padding case needs a picture whose length is no multiple of three, or there
  // would be no "=" to cut at. In "iVBORw0KGgp=" the letter p is 41, binary 101001: its two lowest
  // bits lie beyond the last whole byte and have to be zero. "-_-_" has a proper length, so only
  // its alphabet is wrong.
  const struct {
    const char* what;
    std::string journey;
    std::string text;
    std::string refusal;
  } cases[] = {
      {"a space in the id", "my journey", "%%%", "Journey id contains unsupported characters."},
      {"an empty id", "", b64, "Journey id contains unsupported characters."},
      {"one character over the Base64 bound", "j", std::string(kMaxPastedImageBase64Bytes + 1, 'A'),
       std::string(kOverLimit)},
      {"missing padding", "j", b64.substr(0, b64.find('=')), std::string(kNotAnImage)},
      {"non-zero trailing bits", "j", "iVBORw0KGgp=", std::string(kNotAnImage)},
      {"a line break", "j", b64.substr(0, 8) + "\n" + b64.substr(8), std::string(kNotAnImage)},
      {"a data: prefix", "j", "data:image/png;base64," + b64, std::string(kNotAnImage)},
      {"the URL alphabet", "j", "-_-_", std::string(kNotAnImage)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.journey, c.text), c.refusal) << c.what;
  EXPECT_TRUE(resolved_.empty());
  EXPECT_TRUE(entry_names(working_).empty());
}

TEST_F(SavePastedImage, TheLongestTextPassesTheFirstBoundAndItsBytesFailTheSecond) {
  // Exactly 20 MiB would end in one "=". The same 27,962,028 letters without padding give
  // 27,962,028 / 4 * 3 bytes, one over the limit, which shows only after decoding. The recorded id
  // places that refusal after the folder lookup.
  const std::string text(kMaxPastedImageBase64Bytes, 'A');  // 20,971,521 bytes decoded
  EXPECT_EQ(refusal("j", text), kOverLimit);
  EXPECT_EQ(resolved_, std::vector<std::string>{"j"});
}

TEST_F(SavePastedImage, RefusesWhatIsNoPictureItCanRead) {
  // The explicit length of 8 keeps the zero bytes at which a plain literal would end. The PNG and
  // JPEG cases begin like real pictures, so a matching signature alone must not be enough.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"TIFF", std::string("II*\0\x08\0\0\0", 8)},
      {"ICO", std::string("\0\0\1\0\1\0\x10\x10", 8)},
      {"a bare PNG signature", png_.substr(0, 8)},
      {"a cut JPEG", for_testing::jpeg_bytes(for_testing::two_colour_picture(8, 4)).substr(0, 12)},
      {"text", "hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("j", support::base64_encode(c.bytes)), kNotAnImage) << c.what;
  }
  EXPECT_TRUE(entry_names(working_).empty());
}

TEST_F(SavePastedImage, KeepsTheBytesWithItsGitignoreAndNamesEachPasteAnew) {
  auto first = paste("journey-1", support::base64_encode(png_));
  ASSERT_TRUE(first) << first.error();
  const fs::path pasted = working_ / "pasted";
  EXPECT_EQ(read_text(pasted / ".gitignore"), kPastedGitignore);
  EXPECT_EQ(kPastedGitignore.size(), 87u);
  ASSERT_EQ(first->attachments.size(), 1u);
  EXPECT_EQ(first->attachments[0].absolute_path,
            (fs::canonical(pasted) / "pasted-20261226-164207.png").string());
  EXPECT_EQ(first->attachments[0].journey_id, "journey-1");
  // The thumbnail is the caller's to make, once the command lock is let go.
  EXPECT_FALSE(first->attachments[0].thumbnail);
  make_attachment_thumbnails(*first);
  EXPECT_TRUE(first->attachments[0].thumbnail);
  EXPECT_EQ(read_text(pasted / "pasted-20261226-164207.png"), png_);

  const std::string gif = for_testing::gif_bytes(for_testing::two_colour_picture(8, 4));
  // The number belongs to the whole name, extension included: the second PNG finds its name taken
  // and gets -2, while the GIF is the first with its extension and gets none.
  auto second = paste("journey-1", support::base64_encode(png_));
  auto third = paste("journey-1", support::base64_encode(gif));
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->attachments[0].display_name, "pasted-20261226-164207-2.png");
  EXPECT_EQ(third->attachments[0].display_name, "pasted-20261226-164207.gif");
}

TEST_F(SavePastedImage, AnExistingFolderGetsNoGitignore) {
  // The .gitignore comes only with a folder the paste itself makes, so a user who deleted it to
  // commit the pictures does not get it back.
  fs::create_directory(working_ / "pasted");
  ASSERT_TRUE(paste("j", support::base64_encode(png_)));
  EXPECT_EQ(entry_names(working_ / "pasted"),
            std::vector<std::string>{"pasted-20261226-164207.png"});
}

TEST_F(SavePastedImage, GivesUpAfterNineHundredNinetyNineNames) {
  const fs::path pasted = working_ / "pasted";
  fs::create_directory(pasted);
  // Number 1 has no suffix, so this takes the plain name and then -2 to -999. Freeing -999
  // afterwards shows that the last number is tried too.
  for (int n = 1; n <= 999; ++n) {
    std::ofstream(pasted / pasted_image_name("20261226-164207", n, "png")) << "taken";
  }
  EXPECT_EQ(refusal("j", support::base64_encode(png_)),
            "Could not name the pasted image: too many were pasted in the same second.");
  fs::remove(pasted / "pasted-20261226-164207-999.png");
  auto last = paste("j", support::base64_encode(png_));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->attachments[0].display_name, "pasted-20261226-164207-999.png");
}

TEST_F(SavePastedImage, WritesNothingWhenPastedIsNoPlainFolder) {
  const std::string not_a_folder =
      "\"pasted\" in this Journey's folder is not a folder, so the pasted image was not kept.";
  std::ofstream(working_ / "pasted") << "a file";
  EXPECT_EQ(refusal("j", support::base64_encode(png_)), not_a_folder);
  fs::remove(working_ / "pasted");
  fs::create_directory(folder_ / "elsewhere");
  // The link leads to a real folder, so a check that followed it would pass and the picture would
  // land outside the Journey's folder.
  fs::create_directory_symlink(folder_ / "elsewhere", working_ / "pasted");
  EXPECT_EQ(refusal("j", support::base64_encode(png_)), not_a_folder);
  EXPECT_TRUE(entry_names(folder_ / "elsewhere").empty());
  fs::remove(working_ / "pasted");
  fs::remove(working_);
  EXPECT_EQ(refusal("j", support::base64_encode(png_)),
            "This Journey's folder does not exist, so the pasted image was not kept.");
}

TEST_F(SavePastedImage, AResolverFailureIsPassedOn) {
  auto answer = save_pasted_image(
      "j", support::base64_encode(png_),
      [](std::string_view) -> support::Result<fs::path, std::string> {
        return std::unexpected(std::string("Could not resolve your home folder: gone"));
      },
      clock_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not resolve your home folder: gone");
}

TEST_F(SavePastedImage, APictureTooLargeForAThumbnailIsStillKept) {
  // 6000 by 4000 is 24 million pixels, yet the PNG stays within the byte limit, so only the
  // thumbnail is missing.
  const std::string big = for_testing::png_bytes(for_testing::grey_picture(6000, 4000));
  auto answer = paste("j", support::base64_encode(big));
  ASSERT_TRUE(answer) << answer.error();
  make_attachment_thumbnails(*answer);
  EXPECT_FALSE(answer->attachments[0].thumbnail);
}

TEST(PastedImageStamp, IsTheLocalTime) {
  platform::for_testing::ScopedEnvironment environment;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'303'327));
  const struct {
    const char* zone;
    const char* stamp;
  } cases[] = {{"UTC", "20261226-164207"},
               {"Asia/Tokyo", "20261227-014207"},
               {"America/Sao_Paulo", "20261226-134207"}};
  // The zone changes within one process, so the stamp has to follow TZ on each call. Tokyo, nine
  // hours ahead of 16:42 UTC, is already at 01:42 on the 27th; São Paulo, three behind, is at
  // 13:42.
  for (const auto& c : cases) {
    environment.set("TZ", c.zone);
    EXPECT_EQ(pasted_image_stamp(when), c.stamp) << c.zone;
  }
}

}  // namespace
}  // namespace tesselin::attachments

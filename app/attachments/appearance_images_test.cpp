/*
 * Runs the avatar, Journey and persona picture functions against real files, each test in
 * temporary folders of its own. Pictures are made in memory, stored either through the functions
 * or by writing the file directly, and then compared byte for byte or as data URLs. Direct writes
 * set up what the store functions would not produce, such as damaged pictures, odd names and
 * links. Refusals are compared by their full sentence, so a change of wording in the code under
 * test must be made here too.
 */
#include "attachments/appearance_images.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/local_image_store.h"
#include "attachments/persona_images.h"
#include "attachments/testing/image_fixtures.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using for_testing::grey_picture;
using for_testing::png_bytes;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// A picture of the size the stored-image check accepts. The tests compare files with a fresh call,
// so equal values must give equal bytes, and a different value marks a different picture.
std::string square(std::uint8_t value = 9) { return png_bytes(grey_picture(512, 512, value)); }

TEST(UserAvatar, StoresLoadsAndRemovesThePicture) {
  TempFolder root("avatar");
  auto empty = load_user_avatar(root.path());
  ASSERT_TRUE(empty) << empty.error();
  // The result itself succeeded; it is the optional inside that is empty, as the folder does not
  // exist yet.
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(remove_user_avatar(root.path())) << "nothing to remove";

  auto url = store_user_avatar(root.path(), square());
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, png_data_url(square()));
  auto loaded = load_user_avatar(root.path());
  // Both levels are tested before the double dereference below: the load succeeded, and it found a
  // picture.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *url);

  ASSERT_TRUE(remove_user_avatar(root.path()));
  EXPECT_TRUE(fs::is_directory(root / "user-avatar")) << "the folder stays";
  EXPECT_FALSE(fs::exists(root / "user-avatar" / "avatar.png"));
}

// Each fault of a stored avatar has its sentence; the file is left as it is.
TEST(UserAvatar, LoadReportsAStoredFileThatFailsItsCheck) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string sentence;
  };
  // Each case breaks one thing. The oversized file begins with a good picture and exceeds the
  // limit by just that picture's length. The one cut to 100 bytes keeps the 8-byte PNG signature,
  // so it still looks like a PNG and fails only at decoding.
  const Case cases[] = {
      {"256 x 256", png_bytes(grey_picture(256, 256)),
       "Stored user avatar has invalid dimensions."},
      {"a jpeg", for_testing::jpeg_bytes(for_testing::two_colour_picture(512, 512)),
       "Stored user avatar is invalid."},
      {"over 2 MiB", square() + std::string(kMaxStoredImageBytes, 'x'),
       "Stored user avatar is invalid."},
      {"cut short", square().substr(0, 100), "Stored user avatar could not be decoded."},
  };
  for (const Case& c : cases) {
    TempFolder root("avatar-bad");
    fs::create_directory(root / "user-avatar");
    write_text(root / "user-avatar" / "avatar.png", c.bytes);
    auto loaded = load_user_avatar(root.path());
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), c.sentence) << c.what;
    // Loading must not repair or delete a bad file, so its bytes are compared afterwards.
    EXPECT_EQ(read_text(root / "user-avatar" / "avatar.png"), c.bytes) << c.what;
  }
  TempFolder root("avatar-folder");
  // A folder at the file's own path exists and is no link, so it gets past the path check and has
  // to be caught by the load.
  fs::create_directories(root / "user-avatar" / "avatar.png");
  auto folder = load_user_avatar(root.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Stored user avatar is not a regular app-controlled file.");
}

// A link in place of the folder or of the file is refused by every operation, and nothing
// is read, written or removed through it.
TEST(UserAvatar, LinksAreRefusedAndNeverFollowed) {
  TempFolder root("avatar-links");
  fs::create_directory(root / "elsewhere");
  // The target is a good picture, so a load that followed the link would succeed and the test
  // would notice.
  write_text(root / "elsewhere" / "avatar.png", square());
  fs::create_directory_symlink(root / "elsewhere", root / "user-avatar");
  const std::string folder_link = "User avatar storage must not be a symbolic link.";
  EXPECT_EQ(load_user_avatar(root.path()).error(), folder_link);
  // The value 1 differs from the picture behind the link, so a write through the link would show
  // in the comparison below.
  EXPECT_EQ(store_user_avatar(root.path(), square(1)).error(), folder_link);
  EXPECT_EQ(remove_user_avatar(root.path()).error(), folder_link);
  EXPECT_EQ(read_text(root / "elsewhere" / "avatar.png"), square());

  // Removing a link takes away the link alone and leaves its target. The real folder made next
  // lets the folder check pass, so the check on the file is reached.
  fs::remove(root / "user-avatar");
  fs::create_directory(root / "user-avatar");
  fs::create_symlink(root / "elsewhere" / "avatar.png", root / "user-avatar" / "avatar.png");
  const std::string file_link = "Stored user avatar must not be a symbolic link.";
  EXPECT_EQ(load_user_avatar(root.path()).error(), file_link);
  EXPECT_EQ(store_user_avatar(root.path(), square(1)).error(), file_link);
  EXPECT_EQ(remove_user_avatar(root.path()).error(), file_link);
  // The link must survive as well: neither the store may replace it nor the removal delete it.
  EXPECT_TRUE(fs::is_symlink(root / "user-avatar" / "avatar.png"));
  EXPECT_EQ(read_text(root / "elsewhere" / "avatar.png"), square());

  write_text(root / "chosen.png", square());
  fs::create_symlink(root / "chosen.png", root / "chosen-link.png");
  EXPECT_TRUE(check_avatar_source(root / "chosen.png"));
  EXPECT_EQ(check_avatar_source(root / "chosen-link.png").error(),
            "Choose an avatar source that is not a symbolic link.");
}

TEST(JourneyImage, AnyJourneyIdTheBackEndAcceptsHasItsPicture) {
  TempFolder home("journey-images");
  for (const std::string id : {"trip", "Trip_2024", "a"}) {
    auto url = store_journey_image(home.path(), id, square());
    ASSERT_TRUE(url) << id << ": " << url.error();
    auto loaded = load_journey_image(home.path(), id);
    ASSERT_TRUE(loaded && *loaded) << id;
    EXPECT_EQ(**loaded, *url);
  }
  // The expected order is by byte value, where capitals come before small letters.
  EXPECT_EQ(entry_names(home / "journey-appearance"),
            (std::vector<std::string>{"Trip_2024.png", "a.png", "trip.png"}));
  ASSERT_TRUE(remove_journey_image(home.path(), "trip"));
  auto gone = load_journey_image(home.path(), "trip");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(remove_journey_image(home.path(), "trip")) << "removing nothing succeeds";

  // An empty id, a path upwards, a dot and a letter outside ASCII. The folder is still a real one
  // here, so it is the id that gets refused.
  for (const std::string id : {"", "../trip", "a.b", "café"}) {
    EXPECT_EQ(journey_image_path(home.path(), id).error(),
              "Journey appearance requires a valid canonical Journey ID.")
        << id;
  }
  fs::remove_all(home / "journey-appearance");
  fs::create_directory(home / "real");
  fs::create_directory_symlink(home / "real", home / "journey-appearance");
  EXPECT_EQ(store_journey_image(home.path(), "trip", square()).error(),
            "Journey appearance storage must not be a symbolic link.");
  // Both the folder and the id are wrong, so the sentence shows which check runs first.
  EXPECT_EQ(journey_image_path(home.path(), "../bad").error(),
            "Journey appearance storage must not be a symbolic link.")
      << "the folder is examined before the id";
  EXPECT_TRUE(entry_names(home / "real").empty());
}

// Each test gets a new fixture and so an empty home. The picture folder is not made until put is
// called, which lets a test start without it or place a link there.
class PersonaPictures : public ::testing::Test {
 protected:
  fs::path folder() const { return home_ / "persona-appearance"; }
  // Writes the file directly, past the id and count checks of store_persona_image, so tests can
  // create names and contents it would refuse.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder());
    write_text(folder() / name, bytes);
  }
  std::vector<std::string> listed_ids() {
    auto listed = list_stored_persona_images(folder());
    EXPECT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& image : *listed) ids.push_back(image.persona_id);
    return ids;
  }
  TempFolder home_{"persona-pictures"};
};

TEST_F(PersonaPictures, ListsOnlyFilesNamedByAPersonaId) {
  EXPECT_TRUE(listed_ids().empty()) << "no folder";
  // Only the first two are persona pictures. The others fail by extension, a capital, an
  // underscore, the case of the extension, a leading dot or hyphen, or an empty id.
  for (const char* name : {"coach.png", "ana-2.png", "notes.txt", "Coach.png", "a_b.png", "x.PNG",
                           ".coach.png.123.4.tmp", "-a.png", ".png"}) {
    put(name, square());
  }
  // Good names are not enough: a folder and a link are left out even though the link leads to a
  // valid picture.
  fs::create_directory(folder() / "thinker.png");
  fs::create_symlink(folder() / "coach.png", folder() / "stoic.png");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"ana-2", "coach"}));
}

// The first 64 that can be shown, in id order: a damaged one is replaced by the next.
TEST_F(PersonaPictures, LoadsTheFirst64ThatPassTheirCheck) {
  std::vector<std::string> ids;
  for (int i = 0; i < 66; ++i) {
    char id[8];
    // Two digits keep name order equal to number order; without the padding "p10" would sort
    // before "p2".
    std::snprintf(id, sizeof id, "p%02d", i);
    ids.emplace_back(id);
    put(ids.back() + ".png", square(static_cast<std::uint8_t>(i)));
  }
  // The name stays valid, so p03 is still listed and is dropped only on loading. That leaves 65
  // good pictures, and the first 64 run from p00 to p64 without p03; p65 is beyond the limit.
  put("p03.png", png_bytes(grey_picture(256, 256)));
  auto listed = list_stored_persona_images(folder());
  ASSERT_TRUE(listed);
  const auto loaded = load_stored_persona_images(*listed);
  ASSERT_EQ(loaded.size(), 64u);
  EXPECT_EQ(loaded[2].first, "p02");
  EXPECT_EQ(loaded[3].first, "p04");
  EXPECT_EQ(loaded.back().first, "p64");
  // Each picture has its own grey value, so this also proves that the id is paired with its own
  // file.
  EXPECT_EQ(loaded[0].second, png_data_url(square(0)));
  EXPECT_TRUE(fs::exists(folder() / "p03.png")) << "a damaged picture stays on disk";
}

TEST_F(PersonaPictures, AtMost64PersonasHaveAPictureButAnyMayBeReplaced) {
  for (int i = 0; i < 64; ++i) put("p" + std::to_string(i) + ".png", square());
  // Names that are no persona's picture do not count.
  for (const char* name : {"Coach.png", "a_b.png", "x.PNG", ".p1.png.9.9.tmp"}) put(name, square());
  // A folder with a valid picture name does not count towards the 64 either.
  fs::create_directory(folder() / "coach.png");

  auto refused = store_persona_image(home_.path(), "newcomer", square());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "At most 64 personas can have an image on this device.");
  EXPECT_FALSE(fs::exists(folder() / "newcomer.png"));
  // The limit is already reached, yet p7 has a picture, so replacing it adds none.
  EXPECT_TRUE(store_persona_image(home_.path(), "p7", square(200)));
  EXPECT_EQ(read_text(folder() / "p7.png"), square(200));

  // This leaves 63 pictures, so the newcomer becomes the 64th.
  fs::remove(folder() / "p0.png");
  EXPECT_TRUE(store_persona_image(home_.path(), "newcomer", square())) << "room again";
}

TEST_F(PersonaPictures, InvalidIdsAndALinkedFolderAreRefused) {
  EXPECT_EQ(store_persona_image(home_.path(), "Coach", square()).error(),
            "A persona image requires a valid persona id.");
  EXPECT_EQ(check_room_for_persona_image(home_.path(), "a_b").error(),
            "A persona image requires a valid persona id.");
  fs::create_directory(home_ / "real");
  write_text(home_ / "real" / "coach.png", square());
  // No test step has called put, so the path is free for the link.
  fs::create_directory_symlink(home_ / "real", folder());
  const std::string linked = "Persona appearance storage must not be a symbolic link.";
  EXPECT_EQ(persona_appearance_dir(home_.path()).error(), linked);
  EXPECT_EQ(store_persona_image(home_.path(), "coach", square(1)).error(), linked);
  // The answer is no even though coach.png can be reached through the link.
  EXPECT_FALSE(persona_image_exists(home_.path(), "coach"));
  EXPECT_EQ(read_text(home_ / "real" / "coach.png"), square());
}

}  // namespace
}  // namespace tesselin::attachments

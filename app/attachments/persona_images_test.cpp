/*
 * Checks the existence test and the removal of persona pictures on a real folder tree, each test
 * starting from an empty home. Both are tried on the same states, because they must agree on ids
 * and on a linked folder but differ on what stands in the picture's place. A link or a folder
 * there does not count as a picture, yet removal deletes the link and fails on the folder.
 */
#include "attachments/persona_images.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidId = "A persona image requires a valid persona id.";
constexpr std::string_view kFolderIsLink =
    "Persona appearance storage must not be a symbolic link.";

// The tests need only that a file is there, so its contents are three letters and no real picture.
void touch(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "png";
  ASSERT_TRUE(out.good()) << path;
}

// A home data folder in a fresh temporary folder, removed after.
class PersonaImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() /
            ("tesselin-persona-images-" + std::to_string(random()) + std::to_string(random()));
    // "home" lies one level down, so link targets can be placed outside it and still go away with
    // root_.
    fs::create_directories(root_ / "home");
    home_ = root_ / "home";
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes the write permission away, and remove_all could not empty the folder without
    // it. Some tests never make the folder, so an error here is ignored.
    fs::permissions(appearance(), fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  fs::path appearance() const { return home_ / "persona-appearance"; }
  fs::path image(std::string_view id) const { return appearance() / (std::string(id) + ".png"); }

  fs::path root_;
  fs::path home_;
};

TEST_F(PersonaImagesTest, IdRuleGuardsBothOperations) {
  fs::create_directory(appearance());
  // 1 + 78 + 1 = 80 characters, the longest id accepted; the invalid list appends one more to make
  // 81.
  const std::string longest = "a" + std::string(78, '-') + "9";
  for (const std::string& id :
       {std::string("a"), std::string("0"), std::string("ana-2"), std::string("a--b"), longest}) {
    touch(image(id));
    EXPECT_TRUE(persona_image_exists(home_, id)) << id;
    ASSERT_TRUE(remove_persona_image_file(home_, id)) << id;
    EXPECT_FALSE(fs::exists(image(id))) << id;
  }

  // "x.png" stands beside the folder, so an id that walks out of it would find a file.
  touch(home_ / "x.png");
  const std::vector<std::string> invalid = {
      "", "-a", "a-", "-", "Ana", "a_b", "a.b", "a b", "é", "../x", "a/b", longest + "0",
  };
  for (const std::string& id : invalid) {
    EXPECT_FALSE(persona_image_exists(home_, id)) << id;
    auto removed = remove_persona_image_file(home_, id);
    ASSERT_FALSE(removed) << id;
    EXPECT_EQ(removed.error(), kInvalidId) << id;
  }
  EXPECT_TRUE(fs::exists(home_ / "x.png"));
}

TEST_F(PersonaImagesTest, MissingImageIsAbsentAndItsRemovalSucceeds) {
  EXPECT_FALSE(persona_image_exists(home_, "ana")) << "no folder";
  EXPECT_TRUE(remove_persona_image_file(home_, "ana")) << "no folder";
  EXPECT_FALSE(fs::exists(appearance())) << "nothing is created";

  // The second way to be missing: until here the folder itself was not there, now it is there but
  // empty.
  fs::create_directory(appearance());
  EXPECT_FALSE(persona_image_exists(home_, "ana"));
  EXPECT_TRUE(remove_persona_image_file(home_, "ana"));
}

TEST_F(PersonaImagesTest, LinkedAppearanceFolderIsRefused) {
  const fs::path real = root_ / "real-appearance";
  fs::create_directory(real);
  touch(real / "ana.png");
  fs::create_directory_symlink(real, appearance());

  EXPECT_FALSE(persona_image_exists(home_, "ana"));
  auto removed = remove_persona_image_file(home_, "ana");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), kFolderIsLink);
  EXPECT_TRUE(fs::exists(real / "ana.png")) << "never deleted through the link";
}

TEST_F(PersonaImagesTest, OnlyAPlainFileCountsAsTheImage) {
  fs::create_directory(appearance());
  fs::create_directory(image("ana"));
  EXPECT_FALSE(persona_image_exists(home_, "ana")) << "a folder";
  auto removed = remove_persona_image_file(home_, "ana");
  ASSERT_FALSE(removed) << "a folder is not deleted as a file";
  EXPECT_EQ(removed.error(), "Could not remove the persona image: " +
                                 std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(fs::is_directory(image("ana")));

  const fs::path target = root_ / "target.png";
  touch(target);
  fs::create_symlink(target, image("bia"));
  EXPECT_FALSE(persona_image_exists(home_, "bia")) << "a link";
  // Succeeds although the check above finds no picture, because removal acts on the directory
  // entry, whatever the link points to.
  ASSERT_TRUE(remove_persona_image_file(home_, "bia"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(image("bia")))) << "the link is removed";
  EXPECT_TRUE(fs::exists(target)) << "its target is kept";
}

TEST_F(PersonaImagesTest, FileInPlaceOfTheFolderFailsTheDeletion) {
  // With a file in the folder's place the system reports "not a directory" rather than "no such
  // file", so this is not taken for a picture already gone.
  touch(appearance());
  EXPECT_FALSE(persona_image_exists(home_, "ana"));
  auto removed = remove_persona_image_file(home_, "ana");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Could not remove the persona image: " +
                                 std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(PersonaImagesTest, FailedDeletionAnswersTheSystemText) {
  fs::create_directory(appearance());
  touch(image("ana"));
  // Deleting a file needs write permission on its folder, not on the file. Read and execute stay,
  // so the picture can still be looked up at the end.
  fs::permissions(appearance(), fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe_file = appearance() / "probe";
  // A superuser can write regardless of these permissions; the deletion would then succeed and
  // leave no failure to check.
  if (std::ofstream(probe_file).good()) {
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  auto removed = remove_persona_image_file(home_, "ana");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Could not remove the persona image: " +
                                 std::make_error_code(std::errc::permission_denied).message());
  EXPECT_TRUE(persona_image_exists(home_, "ana"));
}

}  // namespace
}  // namespace tesselin::attachments

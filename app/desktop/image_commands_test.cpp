/*
 * Runs the picture commands on a headless shell over an application data folder and a bound home,
 * both real files in temporary folders. A test queues the dialog's answer, runs a command through
 * its function pointer, then checks the JSON it returns and often the files it left. A hook that
 * the shell calls while a dialog is open lets tests look at the lock or change the disk at that
 * moment. The last test needs no fixture and checks the embedded medals themselves.
 */
#include "desktop/image_commands.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/image_codecs.h"
#include "attachments/local_image_store.h"
#include "attachments/persona_images.h"
#include "attachments/testing/image_fixtures.h"
#include "desktop/command_table.h"
#include "desktop/embedded_files.h"
#include "desktop/managed_states.h"
#include "ostrel_home/home_binding.h"
#include "platform/testing/headless_window_shell.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::HeadlessWindowShell;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// The program's commands on a headless shell, over a bound home.
class ImageCommands : public ::testing::Test {
 protected:
  // The order is fixed: the marker file must exist before it can be read, the binding is saved
  // from what was read, and the home's data folder is resolved from that binding. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    shell.set_app_data_folder(app_data.path());
    fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
    write_text(home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
               R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker) << marker.error();
    ASSERT_TRUE(ostrel_home::save_home_binding(app_data.path(), *marker));
    auto data = ostrel_home::resolve_home_data_dir(app_data.path());
    ASSERT_TRUE(data) << data.error();
    home_data = *data;
    // A real PNG, since the imports decode what they are given and a file with only the right name
    // would be refused.
    write_text(picture, attachments::for_testing::png_bytes(
                            attachments::for_testing::two_colour_picture(900, 600)));
  }

  // The default argument is JSON null, which is turned into an empty object so that commands
  // without arguments still receive an object to read keys from.
  CommandOutcome run(CommandImplementation command, const nlohmann::json& args = {}) {
    CommandContext context{shell, states};
    const nlohmann::json object = args.is_null() ? nlohmann::json::object() : args;
    return command(context, CommandArgs("image command", object, false));
  }

  TempFolder app_data{"image-commands-app"};
  TempFolder files{"image-commands-files"};
  // Built from the files folder above, so it must stay declared after it; the same holds for the
  // picture.
  fs::path home = files / "home";
  fs::path picture = files / "chosen.png";
  fs::path home_data;
  HeadlessWindowShell shell;
  ManagedStates states;
};

// Covers the avatar's whole life in order: nothing stored, a cancelled import, an import, a load
// and a removal. Cancelling must leave no folder behind, not merely no picture.
TEST_F(ImageCommands, AvatarIsImportedLoadedAndRemoved) {
  EXPECT_EQ(run(&load_user_avatar_command).value(), nullptr);
  shell.queue_dialog_answer(std::nullopt);
  EXPECT_EQ(run(&import_user_avatar_command).value(), nullptr) << "cancelled";
  EXPECT_FALSE(fs::exists(app_data / "user-avatar"));

  shell.queue_dialog_answer(std::vector<fs::path>{picture});
  auto imported = run(&import_user_avatar_command);
  ASSERT_TRUE(imported) << imported.error();
  // No title was passed, so the command's own default is expected.
  ASSERT_EQ(shell.dialog_titles().back(), "Choose user avatar");
  EXPECT_EQ(shell.dialog_filters().back().name, "Avatar images");
  EXPECT_EQ(shell.dialog_filters().back().extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  const std::string url = imported->get<std::string>();
  EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
  // Loading gives the very URL the import returned, so the page can show the import's answer
  // without a second call.
  EXPECT_EQ(run(&load_user_avatar_command).value(), url);

  EXPECT_EQ(run(&remove_user_avatar_command).value(), nullptr);
  EXPECT_EQ(run(&load_user_avatar_command).value(), nullptr);
}

// The dialog is open while other commands run: the lock is taken only once it answers.
TEST_F(ImageCommands, NoLockIsHeldWhileADialogIsOpen) {
  // Counts the dialogs, because a hook that never ran would let the lock check pass without having
  // been made.
  int open = 0;
  shell.set_while_dialog_open([&] {
    ++open;
    // The hook runs on the command's own thread, inside the dialog call. Trying the lock reports
    // one still held, where waiting for it would hang the test.
    EXPECT_TRUE(states.desktop_command_lock.try_lock()) << "a dialog holds the command lock";
  });
  shell.queue_dialog_answer(std::vector<fs::path>{picture});
  ASSERT_TRUE(run(&import_user_avatar_command));
  shell.queue_dialog_answer(std::vector<fs::path>{picture});
  ASSERT_TRUE(run(&import_journey_custom_image_command, {{"journeyId", "trip"}}));
  shell.queue_dialog_answer(std::vector<fs::path>{picture});
  // The most telling of the three: this command takes the lock for its checks before the dialog,
  // so it shows that the lock is given back in between.
  ASSERT_TRUE(run(&import_persona_image_command, {{"persona", "coach"}}));
  EXPECT_EQ(open, 3);
}

// What the dialog is shown for is checked before it opens, and again once it answers.
TEST_F(ImageCommands, ChecksAreMadeBeforeTheDialogAndAgainAfterIt) {
  // The dot is what spoils this id; capitals and underscores are fine for a Journey, as Trip_2024
  // shows further down. A persona id is stricter, so the capital in Coach is enough to refuse it.
  auto journey = run(&import_journey_custom_image_command, {{"journeyId", "bad.id"}});
  EXPECT_EQ(journey.error(), "Journey appearance requires a valid canonical Journey ID.");
  auto persona = run(&import_persona_image_command, {{"persona", "Coach"}});
  EXPECT_EQ(persona.error(), "A persona image requires a valid persona id.");
  EXPECT_TRUE(shell.dialog_titles().empty()) << "no dialog for a refused id";

  // The persona folder turns into a link while the dialog is open.
  fs::create_directory(files / "elsewhere");
  // The hook runs after the first check has passed and before the answer arrives, so only the
  // check made under the lock can notice the link. The persona folder does not exist yet, which
  // lets the link take its name.
  shell.set_while_dialog_open(
      [&] { fs::create_directory_symlink(files / "elsewhere", home_data / "persona-appearance"); });
  shell.queue_dialog_answer(std::vector<fs::path>{picture});
  auto swapped = run(&import_persona_image_command, {{"persona", "coach"}});
  EXPECT_EQ(swapped.error(), "Persona appearance storage must not be a symbolic link.");
  // The refusal came before writing: nothing went through the link into the other folder.
  EXPECT_TRUE(fs::is_empty(files / "elsewhere"));
}

// One link, three outcomes: the avatar and the persona refuse it, each with its own sentence, and
// the Journey follows it to the picture.
TEST_F(ImageCommands, ChosenLinksFollowEachPicturesRule) {
  fs::create_symlink(picture, files / "link.png");
  shell.queue_dialog_answer(std::vector<fs::path>{files / "link.png"});
  EXPECT_EQ(run(&import_user_avatar_command).error(),
            "Choose an avatar source that is not a symbolic link.");
  shell.queue_dialog_answer(std::vector<fs::path>{files / "link.png"});
  EXPECT_EQ(run(&import_persona_image_command, {{"persona", "coach"}}).error(),
            "Choose an image that is not a symbolic link.");
  shell.queue_dialog_answer(std::vector<fs::path>{files / "link.png"});
  EXPECT_TRUE(run(&import_journey_custom_image_command, {{"journeyId", "trip"}}))
      << "a Journey's picture may come through a link";

  // The name passes the dialog's filter but the content is no picture, so this shows that the
  // bytes decide and not the extension.
  write_text(files / "text.png", "not a picture");
  shell.queue_dialog_answer(std::vector<fs::path>{files / "text.png"});
  EXPECT_EQ(run(&import_user_avatar_command).error(),
            "The selected file is not a supported image.");
  // Holds for both refused avatar imports above, the link and the text file.
  EXPECT_FALSE(fs::exists(app_data / "user-avatar" / "avatar.png"));
}

TEST_F(ImageCommands, JourneyPictureFollowsTheBoundHome) {
  shell.queue_dialog_answer(std::vector<fs::path>{picture});
  auto url = run(&import_journey_custom_image_command, {{"journeyId", "Trip_2024"}});
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(run(&load_journey_custom_image_command, {{"journeyId", "Trip_2024"}}).value(), *url);
  EXPECT_EQ(run(&load_journey_custom_image_command, {{"journeyId", "other"}}).value(), nullptr);

  // Deleting the binding file is enough to unbind: the home and its stored picture are still on
  // disk, yet the commands that need a home refuse.
  fs::remove(app_data / ostrel_home::kHomeBindingFileName);
  const std::string unbound = "Tesselin is unbound. Choose an Ostrel home made for Tesselin.";
  EXPECT_EQ(run(&load_journey_custom_image_command, {{"journeyId", "Trip_2024"}}).error(), unbound);
  EXPECT_EQ(run(&remove_journey_custom_image_command, {{"journeyId", "Trip_2024"}}).error(),
            unbound);
  EXPECT_EQ(run(&load_persona_images_command).error(), unbound);
  // No avatar was imported here, so null is the right answer. An unbound error would make value()
  // throw.
  EXPECT_EQ(run(&load_user_avatar_command).value(), nullptr) << "the avatar needs no home";
}

TEST_F(ImageCommands, APersonaTakesAMedalByteForByte) {
  // A home without persona pictures gives an empty object, not null and not an error.
  EXPECT_EQ(run(&load_persona_images_command).value(), nlohmann::json::object());
  auto url = run(&choose_persona_medal_command, {{"persona", "coach"}, {"medal", "stoic"}});
  ASSERT_TRUE(url) << url.error();
  const auto medal = builtin_persona_medal_png("stoic");
  ASSERT_TRUE(medal);
  // Compares the stored file with the embedded bytes, so decoding the medal and encoding it again
  // on the way would show up here.
  EXPECT_EQ(platform::for_testing::read_text(home_data / "persona-appearance" / "coach.png"),
            *medal);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(run(&load_persona_images_command).value(), (nlohmann::json{{"coach", *url}}));

  // "Coach" and "coach " break the form of an id, while "gold" has the right form but no picture.
  // Bad_Id is no valid persona either, so getting the medal's sentence proves which is looked at
  // first.
  for (const char* unknown : {"Coach", "coach ", "gold"}) {
    EXPECT_EQ(
        run(&choose_persona_medal_command, {{"persona", "Bad_Id"}, {"medal", unknown}}).error(),
        "Unknown built-in medal.")
        << "the medal is checked before the persona: " << unknown;
  }
  // Run twice on purpose: the second call finds nothing to remove and must still succeed.
  EXPECT_EQ(run(&remove_persona_image_command, {{"persona", "coach"}}).value(), nullptr);
  EXPECT_EQ(run(&remove_persona_image_command, {{"persona", "coach"}}).value(), nullptr);
  EXPECT_EQ(run(&load_persona_images_command).value(), nlohmann::json::object());
}

// Every medal the program carries is one the command takes, stored as it is and accepted on
// reading; nothing else is a medal, not even another embedded file.
TEST(BuiltinMedals, EveryEmbeddedMedalPassesTheStoredImageCheckUnchanged) {
  constexpr std::string_view kFolder = "/persona-medals/";
  std::vector<std::string> ids;
  for (const EmbeddedFile& file : embedded_file_table()) {
    if (file.key.starts_with(kFolder) && file.key.ends_with(".png")) {
      // Cuts off the folder in front and the four characters of ".png" behind. For
      // "/persona-medals/stoic.png" that is 25 - 16 - 4 = 5 characters from position 16, which
      // gives "stoic".
      ids.emplace_back(file.key.substr(kFolder.size(), file.key.size() - kFolder.size() - 4));
    }
  }
  // With no medals found the loop below would check nothing and pass, so an empty list has to fail
  // here.
  ASSERT_FALSE(ids.empty());
  for (const std::string& id : ids) {
    const auto png = builtin_persona_medal_png(id);
    ASSERT_TRUE(png) << id;
    EXPECT_EQ(png, embedded_file(std::string(kFolder) + id + ".png")) << id;
    // The check that stored pictures go through must accept a medal as it is, since choosing one
    // stores its bytes without normalizing them.
    EXPECT_EQ(attachments::check_stored_image(*png), attachments::StoredImageCheck::accepted) << id;
    auto decoded = attachments::decode_image(attachments::ImageFormat::png, *png, 512 * 512);
    ASSERT_TRUE(decoded) << id;
    EXPECT_EQ(decoded->channels, 4) << id;
    EXPECT_EQ(decoded->bit_depth, 8) << id;
  }
  // Nearly all of these fail on form: a capital, a space, nothing at all, an underscore, or dots
  // and slashes that would lead out of the folder or back into it. "gold" alone is well formed and
  // fails only at the lookup.
  for (const char* medal : {"Coach", "coach ", "", "ai_engineer", "../coach", "coach/../stoic",
                            "/persona-medals/coach", "gold", "../index"}) {
    EXPECT_FALSE(builtin_persona_medal_png(medal)) << medal;
  }
}

}  // namespace
}  // namespace tesselin::desktop

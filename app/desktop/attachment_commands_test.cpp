/*
 * Drives the file-dialog command against a headless window shell that is given its dialog answer
 * beforehand and records the titles it was opened with. The one test calls the command twice on
 * the same shell, so the recorded titles add up and the last check expects both in call order.
 */
#include "desktop/attachment_commands.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/managed_states.h"
#include "platform/testing/headless_window_shell.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::HeadlessWindowShell;
using platform::for_testing::TempFolder;

// The dialog is asked for with the page's title and for several files at once; a caller that
// sends no title gets the command's own.
TEST(ChooseFileAttachments, AsksTheDialogForSeveralFilesUnderThePagesTitle) {
  TempFolder folder("attach-dialog");
  // Listed with b.txt first, while the first record below is expected to be a.txt: the selection
  // must not simply keep the dialog's order.
  std::vector<fs::path> chosen{folder / "b.txt", folder / "a.txt"};
  for (const auto& path : chosen) std::ofstream(path) << "x";
  HeadlessWindowShell shell;
  ManagedStates states;
  shell.queue_dialog_answer(chosen);
  CommandContext context{shell, states};
  const nlohmann::json args{{"journeyId", "trip"}, {"title", "Anexar arquivos"}};
  auto answer =
      choose_file_attachments_command(context, CommandArgs("choose_file_attachments", args, false));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(shell.dialog_titles(), std::vector<std::string>{"Anexar arquivos"});
  ASSERT_EQ((*answer)["attachments"].size(), 2u);
  EXPECT_EQ((*answer)["attachments"][0]["displayName"].get<std::string>(), "a.txt");

  // The one queued answer went to the first call, so this dialog yields no files. That must still
  // be a success, not an error.
  const nlohmann::json untitled{{"journeyId", "trip"}};
  auto cancelled = choose_file_attachments_command(
      context, CommandArgs("choose_file_attachments", untitled, false));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(shell.dialog_titles(), (std::vector<std::string>{"Anexar arquivos", "Attach files"}));
}

}  // namespace
}  // namespace tesselin::desktop

/*
 * Has a child tool replace itself and judges by its captured output and exit code, so that the
 * test process is never the one replaced.
 */
#include "platform/process_exit.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"

namespace tesselin::platform {
namespace {

const std::string kTool = TESSELIN_TEST_BIN_DIR "/child_tool";

TEST(ReplaceProcess, TheSameProcessRunsTheNewProgramWithNoSignalBlocked) {
  auto captured =
      run_and_capture(ChildSpec{.program = kTool, .args = {"replace", kTool, "blocked"}}, {});
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->exit.success()) << captured->stdout_text;
  // The process id printed before and after the replacement is one.
  const std::string& out = captured->stdout_text;
  // The first line is the id printed before the replacement; the whole output must then repeat it.
  const std::string pid = out.substr(0, out.find('\n'));
  EXPECT_EQ(out, pid + "\n" + pid + "\nnothing blocked\n");
}

TEST(ReplaceProcess, AProgramThatCannotStartLeavesTheProcessGoingOn) {
  auto captured = run_and_capture(
      ChildSpec{.program = kTool, .args = {"replace", TESSELIN_TEST_BIN_DIR "/no-such-program"}},
      {});
  ASSERT_TRUE(captured);
  // The child printed the error code after the failed call, so it was still running.
  EXPECT_EQ(captured->exit.code, 1);
  EXPECT_TRUE(captured->stdout_text.ends_with("\nfile_io\n")) << captured->stdout_text;
}

}  // namespace
}  // namespace tesselin::platform

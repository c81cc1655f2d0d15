// A gmock double of the window shell, for logic that only asks the shell questions.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace tesselin::desktop::for_testing {

// Stands in for the window shell so that a test can script what the shell answers and check what
// it was asked, without a window or an event loop. Each mocked method overrides one of the base
// class, so a changed signature there stops this class from compiling until it is changed too. A
// test sets its answers with ON_CALL or EXPECT_CALL before the code under test runs; a call with
// neither gets gMock's default for its return type.
class MockWindowShell : public platform::WindowShell {
 public:
  MockWindowShell();
  ~MockWindowShell() override;

  MOCK_METHOD(int, run, (const platform::AppSettings&, platform::WindowShellDelegate&), (override));
  // Returns a reference, for which gMock has no built-in default, so a test whose code reaches the
  // event loop must supply one, for example with ReturnRef.
  MOCK_METHOD(platform::EventLoop&, event_loop, (), (override));
  MOCK_METHOD(void, emit, (std::string_view, const nlohmann::ordered_json&), (override));
  MOCK_METHOD(void, request_exit, (int), (override));
  MOCK_METHOD(bool, has_window, (std::string_view), (override));
  MOCK_METHOD(support::Status, show_window, (std::string_view), (override));
  MOCK_METHOD(support::Status, hide_window, (std::string_view), (override));
  MOCK_METHOD(support::Status, unminimize_window, (std::string_view), (override));
  MOCK_METHOD(support::Status, focus_window, (std::string_view), (override));
  MOCK_METHOD(support::Status, hide_tooltips, (std::string_view), (override));
  MOCK_METHOD(support::Status, close_window, (std::string_view), (override));
  MOCK_METHOD(support::Result<bool>, is_minimized, (std::string_view), (override));
  MOCK_METHOD(support::Result<bool>, is_fullscreen, (std::string_view), (override));
  MOCK_METHOD(support::Result<bool>, is_maximized, (std::string_view), (override));
  MOCK_METHOD(support::Result<bool>, is_visible, (std::string_view), (override));
  MOCK_METHOD(support::Result<platform::PixelRect>, window_frame, (std::string_view), (override));
  MOCK_METHOD(support::Status, set_window_size, (std::string_view, std::int64_t, std::int64_t),
              (override));
  MOCK_METHOD(support::Status, set_window_position, (std::string_view, std::int64_t, std::int64_t),
              (override));
  MOCK_METHOD(support::Status, set_window_icon, (std::string_view, std::span<const std::uint8_t>),
              (override));
  MOCK_METHOD(support::Result<std::vector<platform::PixelRect>>, monitor_work_areas, (),
              (override));
  // Left unscripted, the choosers and the clipboard file reader give an empty optional, gMock's
  // default for a type that can be default-constructed. A test that wants a picked file must say
  // so.
  MOCK_METHOD(std::optional<std::vector<std::filesystem::path>>, choose_files,
              (std::string_view, bool), (override));
  MOCK_METHOD(std::optional<std::filesystem::path>, choose_folder, (std::string_view), (override));
  MOCK_METHOD(std::optional<std::filesystem::path>, choose_file,
              (std::string_view, const platform::FileFilter&), (override));
  MOCK_METHOD(support::Status, write_clipboard_text, (std::string_view), (override));
  MOCK_METHOD(std::optional<platform::ClipboardFileList>, read_clipboard_files, (), (override));
  MOCK_METHOD(support::Result<std::filesystem::path>, app_data_folder, (), (override));
  MOCK_METHOD(support::Result<std::filesystem::path>, profile_folder, (), (override));
};

}  // namespace tesselin::desktop::for_testing

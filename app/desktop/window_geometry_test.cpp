/*
 * Drives reading, writing, restoring, capturing and recording of the window geometry against real
 * files in temporary folders, with a mocked window shell in place of a desktop. One fixture owns
 * the folder and catches what a restore prints; a second, derived from it, adds a window frame and
 * a clock that the tests set by hand. Captures flow from the mocked frame through the shared state
 * to the file, and the tests judge them by reading that file back and by counting folder queries.
 * Most limits are tested in pairs, with the last accepted value beside the first refused one.
 */
#include "desktop/window_geometry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/testing/mock_window_shell.h"
#include "platform/files.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::desktop {
namespace {

// The failure's text, or nothing for a write that succeeded.
std::optional<std::string> failure_of(const support::Result<void, std::string>& written) {
  // Turning the result into an optional text lets one EXPECT_EQ cover both outcomes, and a failed
  // check then prints the text.
  if (written) return std::nullopt;
  return written.error();
}

namespace fs = std::filesystem;
using platform::PixelRect;
using platform::for_testing::read_text;
using platform::for_testing::write_text;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

using Fallback = WindowGeometryFallback;

constexpr char kLabel[] = "main";
// The right edge at 1920 and the bottom edge at 1040 are what the overlap cases below count from.
const PixelRect kMonitor{0, 0, 1920, 1040};

// Spells the file as the writer must produce it, with sorted keys and no whitespace. The write
// tests compare whole texts, so a change of key order or spacing in the writer fails them.
std::string file_text(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return "{\"schemaVersion\":\"1.0.0\",\"window\":{\"height\":" + std::to_string(height) +
         ",\"width\":" + std::to_string(width) + ",\"x\":" + std::to_string(x) +
         ",\"y\":" + std::to_string(y) + "}}";
}

// Gives each test its own temporary folder and a data folder path below it. The data folder is not
// created here, so a test must write a geometry or make the folder before it puts other files
// there.
class WindowGeometryTest : public ::testing::Test {
 protected:
  // The name is written out instead of taken from the header's constant, so renaming the file
  // there makes these tests fail.
  fs::path file() const { return folder_ / "window-geometry.json"; }

  // Runs the restore and answers what it wrote to the error stream.
  std::string restore(platform::WindowShell& shell) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so this helper must not be called while a
    // test has its own capture open.
    restore_window_geometry(shell, kLabel, folder_);
    return ::testing::internal::GetCapturedStderr();
  }

  // Must stay declared before the folder path, whose initializer uses it; members are initialized
  // in declaration order.
  platform::for_testing::TempFolder tmp_{"tesselin-geometry"};
  fs::path folder_ = tmp_ / "app-data";
};

// ---- reading ----------------------------------------------------------------------------

TEST_F(WindowGeometryTest, ReadingAnswersEachKindOfFile) {
  // `make` receives the path where the geometry file belongs and puts something there, or nothing
  // at all for the missing file.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::optional<Fallback> fallback;  // none: no saved geometry
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"dangling link", [](const fs::path& f) { fs::create_symlink(f.string() + ".gone", f); },
       std::nullopt},
      {"4097 bytes",
       [](const fs::path& f) {
         // Trailing spaces keep the JSON valid, so the size, one byte over the 4096 limit, is the
         // only reason left to refuse it.
         std::string text = file_text(1, 2, 1000, 700);
         write_text(f, text + std::string(4097 - text.size(), ' '));
       },
       Fallback::unreadable},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, Fallback::unreadable},
      {"a link to a good file",
       [](const fs::path& f) {
         // The link's target would read well on its own, so the refusal is about the link itself.
         // A dangling link, by contrast, counts as no saved geometry.
         write_text(f.string() + ".real", file_text(1, 2, 1000, 700));
         fs::create_symlink(f.string() + ".real", f);
       },
       Fallback::unreadable},
      {"not JSON", [](const fs::path& f) { write_text(f, "{"); }, Fallback::malformed},
      {"an array", [](const fs::path& f) { write_text(f, "[]"); }, Fallback::malformed},
      {"extra top-level key",
       [](const fs::path& f) {
         // Wrong in two ways: an extra key and version 1.0.1. Expecting malformed fixes the order
         // of the checks, with the top-level keys before the version. The 1.0.1 case with a broken
         // window shows the next step, the version before the window's contents.
         write_text(f, "{\"note\":1,\"schemaVersion\":\"1.0.1\",\"window\":{}}");
       },
       Fallback::malformed},
      {"no window",
       [](const fs::path& f) { write_text(f, "{\"schemaVersion\":\"1.0.0\",\"x\":{}}"); },
       Fallback::malformed},
      {"schema 1.0.1, window broken too",
       [](const fs::path& f) { write_text(f, "{\"schemaVersion\":\"1.0.1\",\"window\":7}"); },
       Fallback::unsupported_schema},
      {"schema as a number",
       [](const fs::path& f) { write_text(f, "{\"schemaVersion\":1,\"window\":{}}"); },
       Fallback::unsupported_schema},
      {"x 10.5",
       [](const fs::path& f) {
         // A fraction makes the file malformed; it is not rounded to 10 or 11.
         write_text(f,
                    "{\"schemaVersion\":\"1.0.0\",\"window\":"
                    "{\"height\":700,\"width\":1000,\"x\":10.5,\"y\":2}}");
       },
       Fallback::malformed},
      {"y beyond int64",
       [](const fs::path& f) {
         // The value is one more than the largest int64, so it must be refused and not wrapped to
         // a negative y.
         write_text(f,
                    "{\"schemaVersion\":\"1.0.0\",\"window\":"
                    "{\"height\":700,\"width\":1000,\"x\":1,\"y\":9223372036854775808}}");
       },
       Fallback::malformed},
      {"fifth window key",
       [](const fs::path& f) {
         // The four known values are all sound here, so it is the unknown key alone that makes the
         // window malformed.
         write_text(f,
                    "{\"schemaVersion\":\"1.0.0\",\"window\":"
                    "{\"height\":700,\"width\":1000,\"x\":1,\"y\":2,\"z\":0}}");
       },
       Fallback::malformed},
      {"height missing",
       [](const fs::path& f) {
         // A missing value is an error and does not fall back to the struct's default of 0.
         write_text(f, "{\"schemaVersion\":\"1.0.0\",\"window\":{\"width\":1000,\"x\":1,\"y\":2}}");
       },
       Fallback::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the links, folders and ".real" files of one case out of the
    // next.
    platform::for_testing::TempFolder folder("tesselin-geometry-read");
    c.make(folder / "window-geometry.json");
    const auto read = read_window_geometry(folder.path());
    // Without a fallback the read must succeed and hold no geometry, which differs from failing.
    // The ASSERT lines guard the accesses after them and end the whole test at the first case that
    // breaks them.
    if (c.fallback) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.fallback);
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, std::nullopt);
    }
  }
}

// The negative x stands for a window on a monitor to the left of the primary one, and the sign has
// to survive the round trip.
TEST_F(WindowGeometryTest, AWrittenGeometryReadsBackAsItWas) {
  const WindowGeometry geometry{-1920, 24, 1280, 800};
  ASSERT_EQ(failure_of(write_window_geometry(folder_, geometry)), std::nullopt);
  EXPECT_EQ(read_text(file()), file_text(-1920, 24, 1280, 800));
  // A successful write leaves only the final file, with no staged copy beside it.
  EXPECT_FALSE(fs::exists(folder_ / "window-geometry.json.tmp"));
  // Keys in any order, extremes of int64, and whitespace are all accepted.
  write_text(file(),
             " {\"window\":{\"y\":-9223372036854775808,\"x\":9223372036854775807,"
             "\"width\":1,\"height\":0},\"schemaVersion\":\"1.0.0\"}\n");
  const auto read = read_window_geometry(folder_);
  ASSERT_TRUE(read.has_value());
  // A width of 1 and a height of 0 are read without complaint: the reader checks form only, and
  // plausible sizes are the restore's concern.
  EXPECT_EQ(*read, (WindowGeometry{INT64_MAX, INT64_MIN, 1, 0}));

  // This time a file already exists, so the write has to replace it and not merely create it.
  ASSERT_EQ(failure_of(write_window_geometry(folder_, geometry)), std::nullopt);
  EXPECT_EQ(*read_window_geometry(folder_), geometry);

  // 4096 bytes is the largest file read.
  const std::string text = file_text(5, 6, 1000, 700);
  write_text(file(), text + std::string(4096 - text.size(), ' '));
  EXPECT_EQ(*read_window_geometry(folder_), (WindowGeometry{5, 6, 1000, 700}));
}

// ---- writing ----------------------------------------------------------------------------

TEST_F(WindowGeometryTest, WritingRefusesLinksAndFoldersInEveryPlace) {
  const WindowGeometry geometry{10, 20, 1000, 700};
  // This file and the folder made next are what the links below point at. The end of the test
  // checks that neither was changed.
  write_text(tmp_ / "elsewhere", "kept");
  fs::create_directory(tmp_ / "real-folder");
  // `make` runs inside the loop, just before its case, and each case uses its own names below the
  // shared temporary folder so that they do not collide.
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // answers the folder to write into
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"linked app data folder",
       [&] {
         fs::create_symlink(tmp_ / "real-folder", tmp_ / "linked");
         return tmp_ / "linked";
       },
       "Window geometry directory is unsafe."},
      {"a file in place of the folder",
       [&] {
         write_text(tmp_ / "file-folder", "");
         return tmp_ / "file-folder";
       },
       "Window geometry directory is unsafe."},
      {"a folder at the target",
       [&] {
         fs::create_directories(tmp_ / "f1" / "window-geometry.json");
         return tmp_ / "f1";
       },
       "Window geometry target is not a safe regular file."},
      {"a link at the target",
       [&] {
         fs::create_directory(tmp_ / "f2");
         fs::create_symlink(tmp_ / "elsewhere", tmp_ / "f2" / "window-geometry.json");
         return tmp_ / "f2";
       },
       "Window geometry target is not a safe regular file."},
      {"a folder at the staged name",
       [&] {
         fs::create_directories(tmp_ / "f3" / "window-geometry.json.tmp");
         return tmp_ / "f3";
       },
       "Staged window geometry path is unsafe."},
      {"a link at the staged name",
       [&] {
         fs::create_directory(tmp_ / "f4");
         fs::create_symlink(tmp_ / "elsewhere", tmp_ / "f4" / "window-geometry.json.tmp");
         return tmp_ / "f4";
       },
       "Staged window geometry path is unsafe."},
      {"a dangling link at the staged name",
       [&] {
         fs::create_directory(tmp_ / "f5");
         // fs::exists follows links and would answer false for this one, so a check built on it
         // alone would take the staged name for free.
         fs::create_symlink(tmp_ / "gone", tmp_ / "f5" / "window-geometry.json.tmp");
         return tmp_ / "f5";
       },
       "Staged window geometry path is unsafe."},
      {"a folder that cannot be made",
       [&] {
         // The parent of the wanted folder is a regular file, so creating the folder fails and the
         // system's own text ends the message.
         write_text(tmp_ / "blocker", "");
         return tmp_ / "blocker" / "app-data";
       },
       "Could not create window geometry directory: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.make();
    EXPECT_EQ(failure_of(write_window_geometry(folder, geometry)), c.failure);
    // Every write fails the same way while the impostor stays.
    EXPECT_EQ(failure_of(write_window_geometry(folder, geometry)), c.failure);
  }
  // An error text alone would not prove that nothing was written first. The linked file keeps its
  // content, the linked folder stays empty, and the dangling link's target was not created, as
  // opening it for writing through the link could have done.
  EXPECT_EQ(read_text(tmp_ / "elsewhere"), "kept");
  EXPECT_TRUE(fs::is_empty(tmp_ / "real-folder"));
  EXPECT_FALSE(fs::exists(tmp_ / "gone"));
}

TEST_F(WindowGeometryTest, WritingCreatesTheFolderAndClearsAStaleStagedCopy) {
  // Two levels are missing, so the write has to create parent folders as well.
  folder_ = tmp_ / "a" / "b";
  ASSERT_EQ(failure_of(write_window_geometry(folder_, {1, 2, 1000, 700})), std::nullopt);
  // A regular file at the staged name is a leftover to be replaced, unlike the folders and links
  // there that the previous test expects to be refused.
  write_text(folder_ / "window-geometry.json.tmp", "left by a crash");
  ASSERT_EQ(failure_of(write_window_geometry(folder_, {3, 4, 1000, 700})), std::nullopt);
  EXPECT_EQ(read_text(file()), file_text(3, 4, 1000, 700));
  EXPECT_FALSE(fs::exists(folder_ / "window-geometry.json.tmp"));
}

// ---- restoring --------------------------------------------------------------------------

struct RestoreCase {
  const char* name;
  WindowGeometry saved;
  // The work areas the mocked shell reports for this case.
  std::vector<PixelRect> monitors;
  std::string fallback;  // empty: the geometry is applied
};

// Walks the limits: x and y from -32767 to 32767, width from 860 and height from 620, both up to
// 32768. A window also needs 120 by 48 visible pixels on a monitor. At x 1801 the monitor's right
// edge leaves 1920 - 1801 = 119 and is refused; at x -981 the window's right edge is -981 + 1100 =
// 119, also refused. At y 993 only 1040 - 993 = 47 rows remain.
TEST_F(WindowGeometryTest, RestoreAppliesOnlyPlausibleVisibleGeometry) {
  // The cases with extreme x values bring their own monitors, because on this one they would fail
  // for lack of overlap and hide whether the range check passed.
  const std::vector<PixelRect> one = {kMonitor};
  const std::vector<RestoreCase> cases = {
      {"ordinary", {100, 80, 1100, 760}, one, ""},
      {"x -32768", {-32768, 80, 1100, 760}, one, "implausible_size"},
      {"x -32767, on a far monitor", {-32767, 80, 1100, 760}, {{-40000, 0, 20000, 1000}}, ""},
      {"x 32767, on a far monitor", {32767, 80, 1100, 760}, {{32000, 0, 2000, 1000}}, ""},
      {"x 32768", {32768, 80, 1100, 760}, one, "implausible_size"},
      {"y -32768", {100, -32768, 1100, 760}, one, "implausible_size"},
      {"y 32768", {100, 32768, 1100, 760}, one, "implausible_size"},
      {"width 859", {100, 80, 859, 760}, one, "implausible_size"},
      {"width 860", {100, 80, 860, 760}, one, ""},
      {"width 32768", {100, 80, 32768, 760}, one, ""},
      {"width 32769", {100, 80, 32769, 760}, one, "implausible_size"},
      {"height 619", {100, 80, 1100, 619}, one, "implausible_size"},
      {"height 620", {100, 80, 1100, 620}, one, ""},
      {"height 32768", {100, 80, 1100, 32768}, one, ""},
      {"height 32769", {100, 80, 1100, 32769}, one, "implausible_size"},
      {"119 pixels across on the right", {1801, 80, 1100, 760}, one, "no_visible_monitor_overlap"},
      {"120 pixels across on the right", {1800, 80, 1100, 760}, one, ""},
      {"119 pixels across on the left", {-981, 80, 1100, 760}, one, "no_visible_monitor_overlap"},
      {"120 pixels across on the left", {-980, 80, 1100, 760}, one, ""},
      {"47 pixels above the bottom", {100, 993, 1100, 760}, one, "no_visible_monitor_overlap"},
      {"48 pixels above the bottom", {100, 992, 1100, 760}, one, ""},
      {"top one pixel above the work area",
       {100, 29, 1100, 760},
       {{0, 30, 1920, 1010}, {1920, 30, 1920, 1010}},
       "no_visible_monitor_overlap"},
      {"top on the work area's top", {100, 30, 1100, 760}, {{0, 30, 1920, 1010}}, ""},
      {"visible only on the second monitor",
       {2000, 80, 1100, 760},
       {kMonitor, {1920, 0, 2560, 1400}},
       ""},
      {"no monitors", {100, 80, 1100, 760}, {}, "no_monitors_reported"},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer stores implausible geometries too, which is what lets the refused cases reach the
    // restore through a real file.
    ASSERT_EQ(failure_of(write_window_geometry(folder_, c.saved)), std::nullopt);
    // A strict mock fails on any call not expected, so in a refused case touching the window's
    // size or position is itself a failure. The monitor query is expected even where the size
    // alone decides.
    StrictMock<for_testing::MockWindowShell> shell;
    EXPECT_CALL(shell, monitor_work_areas()).WillOnce(Return(c.monitors));
    if (c.fallback.empty()) {
      ::testing::InSequence in_order;
      // The size must be set before the position; the sequence object above makes the reverse
      // order fail.
      EXPECT_CALL(shell, set_window_size(kLabel, c.saved.width, c.saved.height))
          .WillOnce(Return(support::Status{}));
      EXPECT_CALL(shell, set_window_position(kLabel, c.saved.x, c.saved.y))
          .WillOnce(Return(support::Status{}));
    }
    const std::string printed = restore(shell);
    EXPECT_EQ(printed,
              c.fallback.empty()
                  ? ""
                  : "Tesselin opened at the default window geometry: " + c.fallback + "\n");
  }
}

TEST_F(WindowGeometryTest, RestoreReportsAnUnusableFileAndIgnoresFailingQueries) {
  {
    SCOPED_TRACE("no file: silent");
    StrictMock<for_testing::MockWindowShell> shell;
    // The monitors are asked for even when there is no file, so the strict mock has to expect the
    // query.
    EXPECT_CALL(shell, monitor_work_areas()).WillOnce(Return(std::vector<PixelRect>{kMonitor}));
    EXPECT_EQ(restore(shell), "");
  }
  {
    SCOPED_TRACE("a failed monitor query reads as none");
    ASSERT_EQ(failure_of(write_window_geometry(folder_, {100, 80, 1100, 760})), std::nullopt);
    StrictMock<for_testing::MockWindowShell> shell;
    // A failed query ends in the same message as an empty list of monitors, and the query's own
    // text is not printed.
    EXPECT_CALL(shell, monitor_work_areas()).WillOnce(Return(support::fail("gone")));
    EXPECT_EQ(restore(shell),
              "Tesselin opened at the default window geometry: no_monitors_reported\n");
  }
  {
    SCOPED_TRACE("failing setters are ignored");
    StrictMock<for_testing::MockWindowShell> shell;
    EXPECT_CALL(shell, monitor_work_areas()).WillOnce(Return(std::vector<PixelRect>{kMonitor}));
    // The position is still set after the size was refused, and neither failure reaches the error
    // stream.
    EXPECT_CALL(shell, set_window_size(_, _, _)).WillOnce(Return(support::fail("refused")));
    EXPECT_CALL(shell, set_window_position(_, _, _)).WillOnce(Return(support::fail("refused")));
    EXPECT_EQ(restore(shell), "");
  }
  struct Case {
    const char* text;
    const char* name;
  };
  for (const Case& c : {Case{"{\"schemaVersion\":\"1.0.1\",\"window\":{}}", "unsupported_schema"},
                        Case{"null", "malformed"}}) {
    SCOPED_TRACE(c.name);
    // Overwrites the geometry saved in the block above, which also created the folder this file
    // needs.
    write_text(file(), c.text);
    StrictMock<for_testing::MockWindowShell> shell;
    EXPECT_CALL(shell, monitor_work_areas()).WillOnce(Return(std::vector<PixelRect>{kMonitor}));
    EXPECT_EQ(restore(shell),
              std::string("Tesselin opened at the default window geometry: ") + c.name + "\n");
  }
  // The file has to go first, since a folder cannot be created at a path that a file holds.
  fs::remove(file());
  fs::create_directory(file());
  StrictMock<for_testing::MockWindowShell> shell;
  EXPECT_CALL(shell, monitor_work_areas()).WillOnce(Return(std::vector<PixelRect>{kMonitor}));
  EXPECT_EQ(restore(shell), "Tesselin opened at the default window geometry: unreadable\n");
}

// ---- capturing and recording ------------------------------------------------------------

// A window the test moves by hand, and a clock the test advances.
class WindowGeometryCaptureTest : public WindowGeometryTest {
 protected:
  // The clock and the mock's answers read the fixture's members at the time of each call, so a
  // test changes what the window reports by assigning to a member. Asking for the data folder is
  // counted, which shows records that leave no trace in the file.
  WindowGeometryCaptureTest() {
    state_.now = [this] { return now_; };
    ON_CALL(shell_, is_minimized(_)).WillByDefault([this](auto) { return minimized_; });
    ON_CALL(shell_, is_fullscreen(_)).WillByDefault([this](auto) { return fullscreen_; });
    ON_CALL(shell_, window_frame(_)).WillByDefault([this](auto) { return frame_; });
    ON_CALL(shell_, app_data_folder()).WillByDefault([this] {
      ++folder_queries_;
      return support::Result<fs::path>(folder_);
    });
  }

  // Sets the frame and reports the move in one step. Whether the file changes depends on the
  // clock, which this does not advance.
  void move_to(std::int64_t x) {
    frame_ = PixelRect{x, 50, 1200, 800};
    capture_window_geometry(shell_, state_, kLabel);
  }
  // A file that cannot serve looks the same as no file here, so tests that care about the
  // difference must look at the error stream.
  std::optional<WindowGeometry> saved() {
    auto read = read_window_geometry(folder_);
    return read ? *read : std::nullopt;
  }

  NiceMock<for_testing::MockWindowShell> shell_;
  WindowGeometryState state_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // These three are results and not plain values, so that a test can make the query itself fail.
  support::Result<bool> minimized_ = false;
  support::Result<bool> fullscreen_ = false;
  support::Result<PixelRect> frame_ = PixelRect{};
  int folder_queries_ = 0;  // one per record that took a pending geometry
};

// Forty moves 50 ms apart cover two seconds. Writes fall at 0, 400, 800, 1200 and 1600 ms, which
// are steps 0, 8, 16, 24 and 32. An elapsed time of exactly 400 ms is therefore enough, and the
// exit's write is the sixth.
TEST_F(WindowGeometryCaptureTest, MovingForTwoSecondsWritesAtMostSixTimesAndTheExitWritesTheLast) {
  std::vector<std::int64_t> written;  // x of each write, seen as the file changes
  std::optional<WindowGeometry> last_saved;
  for (int step = 0; step < 40; ++step) {
    move_to(step);
    // Each step has its own x, so a changed file means exactly one new write. The file is not
    // removed during the loop, so a difference also means there is a value to read.
    if (saved() != last_saved) {
      last_saved = saved();
      written.push_back(last_saved->x);
    }
    now_ += std::chrono::milliseconds(50);
  }
  // The first move at once, then the first move at least 400 ms after each write.
  EXPECT_THAT(written, ::testing::ElementsAre(0, 8, 16, 24, 32));
  // Each record that took a pending geometry also changed the file; held-back moves did not even
  // ask for the folder.
  EXPECT_EQ(folder_queries_, static_cast<int>(written.size()));

  // The exit request's record, less than the interval after the last write.
  record_window_geometry(shell_, state_);
  // The move to 39 came at 1950 ms, 350 ms after the write at 1600 ms, so it was held back and is
  // still pending here.
  EXPECT_EQ(saved(), (WindowGeometry{39, 50, 1200, 800}));
  // Nothing pending any more: a second exit request writes nothing.
  const int before = folder_queries_;
  record_window_geometry(shell_, state_);
  EXPECT_EQ(folder_queries_, before);
}

TEST_F(WindowGeometryCaptureTest, MinimizedFullscreenOrUnknownFramesAreNotCaptured) {
  move_to(10);
  ASSERT_EQ(saved()->x, 10);
  // Puts the interval behind, so that a move missing from the file below cannot be blamed on it.
  now_ += std::chrono::seconds(1);

  minimized_ = true;
  move_to(20);
  minimized_ = false;
  fullscreen_ = true;
  move_to(30);
  fullscreen_ = false;
  frame_ = support::fail("no frame");
  capture_window_geometry(shell_, state_, kLabel);
  // An exit record writes whatever is pending, so the unchanged file proves that the three
  // attempts were not captured at all, rather than captured and held back.
  record_window_geometry(shell_, state_);
  EXPECT_EQ(saved()->x, 10);
  EXPECT_EQ(folder_queries_, 1);

  // A query that fails counts as "no", so the frame is still taken.
  minimized_ = support::fail("unknown");
  fullscreen_ = support::fail("unknown");
  // Written at once, because the last record that took a geometry is still a full second ago; the
  // ignored moves did not restart the interval.
  move_to(40);
  EXPECT_EQ(saved()->x, 40);
}

TEST_F(WindowGeometryCaptureTest, AFailedWriteIsReportedAndStillCountsAsARecord) {
  // A folder at the staged name makes the write fail, and the data folder is created along with
  // it.
  fs::create_directories(folder_ / "window-geometry.json.tmp");
  ::testing::internal::CaptureStderr();
  move_to(10);
  move_to(20);  // within the interval of the failed write: kept pending
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tesselin could not record window geometry: Staged window geometry path is unsafe.\n");
  // The failed write started the interval, so the second move neither tried again nor printed a
  // second line.
  EXPECT_EQ(folder_queries_, 1);

  fs::remove(folder_ / "window-geometry.json.tmp");
  ::testing::internal::CaptureStderr();
  record_window_geometry(shell_, state_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The exit's record ignores the interval and writes the newer frame. The frame of the failed
  // write is not retried.
  EXPECT_EQ(saved()->x, 20);
}

TEST_F(WindowGeometryCaptureTest, APoisonedLockStopsWhatItGuards) {
  // Throws while the guard is alive, so the lock is released by unwinding, which marks the mutex
  // as poisoned. The guard must live inside the try block for that.
  auto poison = [](auto& mutex) {
    try {
      auto guard = mutex.lock();
      throw std::runtime_error("unwinding a holder");
    } catch (const std::runtime_error&) {
    }
    // A failed ASSERT leaves only this lambda, so the test would carry on with a lock that is not
    // poisoned.
    ASSERT_TRUE(mutex.is_poisoned());
  };
  // The last-record lock stops the capture's record but not the exit's.
  poison(state_.last_record);
  move_to(10);
  // The capture stored the frame as pending before it was stopped, which is why the next record
  // finds x 10 to write.
  EXPECT_EQ(saved(), std::nullopt);
  record_window_geometry(shell_, state_);
  EXPECT_EQ(saved()->x, 10);

  // The pending lock stops both.
  poison(state_.pending);
  move_to(20);
  record_window_geometry(shell_, state_);
  // With the pending geometry out of reach, neither the capture nor the exit's record gets to the
  // move to 20.
  EXPECT_EQ(saved()->x, 10);
}

}  // namespace
}  // namespace tesselin::desktop

/*
 * Lays real entries in temporary folders and checks the JSON that read_journey_canvas answers for
 * them. One table-driven test goes through the shapes canvas.md can take; the other two pin the
 * order of the answer's keys and what counts as present instructions. Links, folders and FIFOs are
 * really created, so a reader that waited on a FIFO would hang the run instead of failing an
 * expectation.
 */
#include "journeys/journey_canvas.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/posix/fifo.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using platform::for_testing::make_fifo;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// The reader expects a canonical root and checks that the file's canonical path lies below it, so
// a temporary folder reached through a link is resolved first.
ordered_json read_in(const fs::path& root) { return read_journey_canvas(fs::canonical(root)); }

// ordered_json iterates in insertion order, so the keys come out as the answer was built, not
// sorted.
std::vector<std::string> keys_of(const ordered_json& answer) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  return keys;
}

// Every shape the canvas file can take gets its status and reason, and only a drawing
// carries its text; none of them blocks or follows a link.
TEST(JourneyCanvasTest, EachKindOfEntryGetsItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    const char* status;
    std::optional<std::string> reason;
  };
  // Two cases share this text of 1,048,576 bytes: alone it is still drawn, and with one more byte
  // the size check refuses it before anything is read.
  const std::string limit(kCanvasMaxBytes, 'x');
  // In the case that is not UTF-8, 0xC3 opens a two-byte sequence and 0x28 is no continuation
  // byte.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "undrawn", std::nullopt},
      {"a link inside the workspace",
       [](const fs::path& root) {
         write_text(root / "real.md", "# Real");
         fs::create_symlink(root / "real.md", root / "canvas.md");
       },
       "unavailable", "symlink"},
      {"a dangling link",
       [](const fs::path& root) { fs::create_symlink(root / "gone.md", root / "canvas.md"); },
       "unavailable", "symlink"},
      {"a folder", [](const fs::path& root) { fs::create_directory(root / "canvas.md"); },
       "unavailable", "unsupported_type"},
      {"a FIFO", [](const fs::path& root) { make_fifo(root / "canvas.md"); }, "unavailable",
       "unsupported_type"},
      {"one byte over the limit",
       [&](const fs::path& root) { write_text(root / "canvas.md", limit + "x"); }, "unavailable",
       "oversized"},
      {"not UTF-8", [](const fs::path& root) { write_text(root / "canvas.md", "# Plan \xC3\x28"); },
       "unavailable", "invalid_utf8"},
      {"exactly the limit", [&](const fs::path& root) { write_text(root / "canvas.md", limit); },
       "drawn", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case keeps one case's entry out of the next one's way.
    TempFolder root;
    c.lay(root.path());
    const ordered_json answer = read_in(root.path());
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["relativePath"], "canvas.md");
    EXPECT_EQ(answer["instructionsRelativePath"], "canvas-instructions.md");
    EXPECT_EQ(answer["instructionsPresent"], false);
    EXPECT_EQ(answer.contains("reason"), c.reason.has_value());
    if (c.reason) {
      EXPECT_EQ(answer["reason"], *c.reason);
    }
    // Wrapping the status in std::string compares the text; two plain char pointers would compare
    // addresses.
    EXPECT_EQ(answer.contains("content"), std::string(c.status) == "drawn");
    EXPECT_EQ(answer.contains("sizeBytes"), std::string(c.status) == "drawn");
    if (std::string(c.status) == "drawn") {
      EXPECT_EQ(answer["sizeBytes"], kCanvasMaxBytes);
    }
  }
}

TEST(JourneyCanvasTest, ADrawingCarriesItsTextSizeAndTimeInTheAnswersOrder) {
  TempFolder root;
  write_text(root / "canvas.md", "# Plan\n\n- ✅ done\n");
  // An empty note is enough, because presence is judged by the entry's type and not by its
  // content.
  write_text(root / "canvas-instructions.md", "");
  const ordered_json answer = read_in(root.path());
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{
                                 "status", "relativePath", "instructionsRelativePath",
                                 "instructionsPresent", "content", "sizeBytes", "modifiedAt"}));
  EXPECT_EQ(answer["content"], "# Plan\n\n- ✅ done\n");
  // The check mark takes three bytes in UTF-8, so the size is 8 + 2 + 3 + 6 = 19 bytes for 17
  // characters.
  EXPECT_EQ(answer["sizeBytes"], 19);
  EXPECT_TRUE(answer["instructionsPresent"].get<bool>());
  // The time is in milliseconds; a value in seconds would be a thousand times smaller and fail
  // here.
  EXPECT_GT(answer["modifiedAt"].get<std::uint64_t>(), 1'600'000'000'000ULL);

  // An empty file still counts as a drawing, which keeps it apart from a missing one.
  write_text(root / "canvas.md", "");
  const ordered_json empty = read_in(root.path());
  EXPECT_EQ(empty["status"], "drawn");
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["sizeBytes"], 0);

  // The reason comes before the rest, unlike a document preview's.
  fs::remove(root / "canvas.md");
  fs::create_directory(root / "canvas.md");
  EXPECT_EQ(keys_of(read_in(root.path())),
            (std::vector<std::string>{"status", "relativePath", "instructionsRelativePath",
                                      "instructionsPresent", "reason"}));
}

// The link's target exists, so a check that followed links would answer true. A FIFO counts as
// present, although a canvas of that type is refused, since the note is never opened.
TEST(JourneyCanvasTest, TheInstructionsCountOnlyAsAnEntryThatIsNeitherALinkNorAFolder) {
  TempFolder root;
  write_text(root / "elsewhere.md", "draw");
  fs::create_symlink(root / "elsewhere.md", root / "canvas-instructions.md");
  EXPECT_EQ(read_in(root.path())["instructionsPresent"], false);
  fs::remove(root / "canvas-instructions.md");
  fs::create_directory(root / "canvas-instructions.md");
  EXPECT_EQ(read_in(root.path())["instructionsPresent"], false);
  fs::remove(root / "canvas-instructions.md");
  make_fifo(root / "canvas-instructions.md");
  EXPECT_EQ(read_in(root.path())["instructionsPresent"], true);
}

}  // namespace
}  // namespace tesselin::journeys

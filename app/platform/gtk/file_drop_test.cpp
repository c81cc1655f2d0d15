#include "platform/gtk/file_drop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tesselin::platform::gtk {
namespace {

using Paths = std::optional<std::vector<std::string>>;

TEST(DroppedFilePathsTest, LocalFileUrisBecomePaths) {
  const struct {
    const char* list;
    Paths paths;
  } cases[] = {
      {"file:///home/ada/notes.txt\r\n", std::vector<std::string>{"/home/ada/notes.txt"}},
      // Escapes are decoded once; lines apart by LF alone, the last without an end.
      {"file:///home/ada/My%20Notes%25.txt\nfile:///tmp/caf%C3%A9",
       std::vector<std::string>{"/home/ada/My Notes%.txt", "/tmp/café"}},
      // Comments and blank lines name nothing.
      {"# dragged from the desktop\r\n\r\nfile:///a\r\n  \r\n", std::vector<std::string>{"/a"}},
      // This machine by name or as localhost, in any case.
      {"file://localhost/a\nfile://LOCALHOST/b\nfile://studio/c\nfile://Studio/d",
       std::vector<std::string>{"/a", "/b", "/c", "/d"}},
      {"", std::nullopt},
      {"# only a comment\r\n", std::nullopt},
      // One URI that is not a local file makes the whole list something else.
      {"file:///a\r\nhttps://example.com/a.png\r\n", std::nullopt},
      {"file://fileserver/share/a.txt", std::nullopt},
      {"file:relative/a.txt", std::nullopt},
      {"/home/ada/notes.txt", std::nullopt},
      // An escaped slash or NUL would make the path another one than the URI names.
      {"file:///home/ada%2F..%2F..%2Fetc", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a#fragment", std::nullopt},
      // A name that is no UTF-8 text cannot reach the page.
      {"file:///tmp/caf%E9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped_file_paths(c.list, "studio"), c.paths) << c.list;
}

TEST(DroppedFilePathsTest, RefusesANulInTheLineAndAnOverlongList) {
  using namespace std::string_literals;
  EXPECT_EQ(dropped_file_paths("file:///a\0/b"s, ""), std::nullopt);
  // Without a host name of its own, only an empty host or localhost is this machine.
  EXPECT_EQ(dropped_file_paths("file://studio/c", ""), std::nullopt);

  std::string list;
  while (list.size() <= kMaxDroppedUriListBytes) list += "file:///tmp/a-file-of-a-long-list\r\n";
  EXPECT_EQ(dropped_file_paths(list, ""), std::nullopt);
  list.resize(list.rfind("file:", kMaxDroppedUriListBytes - 1));
  ASSERT_LE(list.size(), kMaxDroppedUriListBytes);
  EXPECT_TRUE(dropped_file_paths(list, ""));
}

TEST(DragDropPayloadTest, NamesThePhaseWithItsPaths) {
  const std::vector<std::string> paths = {"/a", "/b c"};
  EXPECT_EQ(drag_drop_payload(DragDropPhase::enter, paths),
            nlohmann::json({{"type", "enter"}, {"paths", {"/a", "/b c"}}}));
  EXPECT_EQ(drag_drop_payload(DragDropPhase::over, paths),
            nlohmann::json({{"type", "over"}, {"paths", {"/a", "/b c"}}}));
  EXPECT_EQ(drag_drop_payload(DragDropPhase::drop, paths),
            nlohmann::json({{"type", "drop"}, {"paths", {"/a", "/b c"}}}));
  EXPECT_EQ(drag_drop_payload(DragDropPhase::leave, paths),
            nlohmann::json({{"type", "leave"}, {"paths", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace tesselin::platform::gtk

/*
 * Checks the parsers that turn clipboard payloads into file paths, and the matcher that pairs bare
 * clipboard names with such paths. The dropfiles helper builds the binary block field by field, so
 * a case can spoil one part of it; the other formats are written out as text. A spoiled payload is
 * expected to give an empty list, even when some of its entries are good. The reader's test then
 * shows that the format tag, not the look of the bytes, picks the parser.
 */
#include "attachments/clipboard_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Sends the low byte first, so the result is little-endian on any host: 20 becomes the bytes 14 00
// 00 00 in hex.
void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A drop-file block of UTF-16 units, as Windows publishes it.
std::string dropfiles(const std::vector<std::u16string>& names, std::uint32_t wide = 1,
                      bool terminated = true, std::uint32_t files_offset = 20) {
  std::string block;
  // Five fields of four bytes make the 20-byte header, which is why the default offset of 20
  // points at the first name. The offset comes first and the wide flag last, at byte 16.
  put_le32(block, files_offset);
  put_le32(block, 0);
  put_le32(block, 0);
  put_le32(block, 0);
  put_le32(block, wide);
  std::u16string units;
  // Each name brings its own NUL; the extra one below forms the empty name that closes the list.
  for (const auto& name : names) units += name + u'\0';
  if (terminated) units += u'\0';
  for (char16_t unit : units) {
    block.push_back(static_cast<char>(unit & 0xFF));
    block.push_back(static_cast<char>(unit >> 8));
  }
  return block;
}

// Several bad cases sit one step over a boundary: an offset of 19 against a 20-byte header, a
// block cut to 19 bytes, an offset one past the end.
TEST(ParseDropfilesBlock, ReadsOnlyAWholeWideList) {
  const std::string good = dropfiles({u"/docs/report.pdf", u"/x/caf\u00e9 \U0001F600.txt"});
  std::string past_end = good;
  // Only the lowest byte of the offset is changed, which is enough while the block stays this
  // short: it is 86 bytes long, so the offset becomes 87.
  past_end[0] = static_cast<char>(good.size() + 1);
  const struct {
    const char* what;
    std::string block;
    Paths expected;
  } cases[] = {
      {"two names", good, {"/docs/report.pdf", "/x/caf\u00e9 \U0001F600.txt"}},
      {"an odd last byte is ignored",
       good + "x",
       {"/docs/report.pdf", "/x/caf\u00e9 \U0001F600.txt"}},
      {"no names", dropfiles({}), {}},
      {"the narrow form", dropfiles({u"/a"}, 0), {}},
      {"pFiles inside the header", dropfiles({u"/a"}, 1, true, 19), {}},
      {"pFiles past the end", past_end, {}},
      {"no empty name at the end", dropfiles({u"/a"}, 1, false), {}},
      {"an unpaired high surrogate", dropfiles({u"/a\xD800"}), {}},
      {"an unpaired low surrogate",
       dropfiles({u"/a\xDC00"
                  u"b"}),
       {}},
      {"shorter than the header", good.substr(0, 19), {}},
      {"over 4 MiB", good + std::string(4 * 1024 * 1024, '\0'), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dropfiles_block(c.block), c.expected) << c.what;
}

TEST(ParseFileUriList, TakesOnlyLocalFiles) {
  const struct {
    const char* what;
    std::string text;
    Paths expected;
  } cases[] = {
      {"CRLF lines, escapes decoded",
       "file:///home/ana/a%20b.txt\r\nfile:///x/caf%C3%A9\r\n",
       {"/home/ana/a b.txt", "/x/caf\u00e9"}},
      {"bare LF, no final newline, comments",
       "# from a file manager\nfile:///a\nfile://localhost/b",
       {"/a", "/b"}},
      {"upper-case scheme and host", "FILE://LocalHost/a", {"/a"}},
      {"nothing", "", {}},
      {"another scheme empties the list", "file:///a\r\nhttps://example.com/b\r\n", {}},
      {"another host", "file://server/share/a", {}},
      {"no authority", "file:/a", {}},
      {"a cut escape", "file:///a%2", {}},
      {"a bad escape", "file:///a%zz", {}},
      {"an escaped NUL", "file:///a%00b", {}},
      {"a query", "file:///a?x=1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_uri_list(c.text), c.expected) << c.what;
}

TEST(ParseGnomeCopiedFiles, NeedsTheActionLine) {
  // Both action words give the same kind of answer, so a caller cannot tell a cut from a copy by
  // the result.
  EXPECT_EQ(parse_gnome_copied_files("copy\nfile:///a\nfile:///b"), (Paths{"/a", "/b"}));
  EXPECT_EQ(parse_gnome_copied_files("cut\nfile:///a"), (Paths{"/a"}));
  EXPECT_EQ(parse_gnome_copied_files("move\nfile:///a"), Paths{});
  EXPECT_EQ(parse_gnome_copied_files("file:///a"), Paths{});
}

TEST(ReadClipboardDroppedFiles, ParsesEachFormatAndNothingElse) {
  using Format = platform::ClipboardFileList::Format;
  EXPECT_EQ(read_clipboard_dropped_files(std::nullopt), Paths{});
  EXPECT_EQ(
      read_clipboard_dropped_files(platform::ClipboardFileList{Format::uri_list, "file:///a"}),
      Paths{"/a"});
  EXPECT_EQ(read_clipboard_dropped_files(
                platform::ClipboardFileList{Format::gnome_copied_files, "copy\nfile:///a"}),
            Paths{"/a"});
  EXPECT_EQ(read_clipboard_dropped_files(
                platform::ClipboardFileList{Format::dropfiles, dropfiles({u"/a"})}),
            Paths{"/a"});
  // The same bytes under the wrong name are not a list.
  EXPECT_EQ(read_clipboard_dropped_files(
                platform::ClipboardFileList{Format::uri_list, dropfiles({u"/a"})}),
            Paths{});
}

// A match is all or nothing: one name without a file of its own empties the result. A file answers
// one name at most, so a repeated name needs two files.
TEST(MatchClipboardNames, MatchesEachNameToOneFileIgnoringCase) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    Paths paths;
    Paths expected;
  } cases[] = {
      {"case differs", {"Report.PDF"}, {"/docs/report.pdf"}, {"/docs/report.pdf"}},
      {"one name twice takes two files",
       {"a.txt", "a.txt"},
       {"/x/a.txt", "/y/a.txt"},
       {"/x/a.txt", "/y/a.txt"}},
      {"in the order of the names", {"b", "a"}, {"/p/a", "/p/b"}, {"/p/b", "/p/a"}},
      {"full lower-case mapping", {"\u0130.txt"}, {"/p/i\u0307.txt"}, {"/p/i\u0307.txt"}},
      {"more names than files", {"a", "b", "c"}, {"/p/a", "/p/b"}, {}},
      {"no names", {}, {"/p/a"}, {}},
      {"a name without its file", {"a", "z"}, {"/p/a", "/p/b"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_clipboard_names(c.names, c.paths), c.expected) << c.what;
}

}  // namespace
}  // namespace tesselin::attachments

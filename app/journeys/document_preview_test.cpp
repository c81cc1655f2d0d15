/*
 * Runs read_journey_document on real files in temporary folders and compares its answers. The
 * fixture sets up a workspace root and a second folder outside it. A test fills the root with
 * files, then asks for them by relative path through read(), which gives the whole answer or its
 * error as one string, or ready(), which gives an object to look into. The tests go from size
 * bounds and kinds, over the zero-byte and UTF-8 checks and entries that are not plain files, to
 * the path checks.
 */
#include "journeys/document_preview.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/posix/fifo.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

class DocumentPreview : public ::testing::Test {
 protected:
  DocumentPreview() {
    fs::create_directories(root() / "docs");
    fs::create_directories(outside_.path() / "elsewhere");
    write_text(outside_ / "elsewhere" / "secret.md", "secret");
  }

  // The root is a folder inside the temporary one, so "docs/../../outside.md" would still land in
  // the temporary folder, and a sibling such as "nowhere" can stand for a missing workspace.
  fs::path root() const { return workspace_ / "ws"; }

  // The answer as the page gets it (its time made 0), or "error: <message>".
  std::string read(std::string_view relative) const {
    // The answer keeps its key order when dumped, so a test that compares this string also fixes
    // the order of the members. The time is the one value a test cannot know beforehand.
    auto answer = read_journey_document(root(), relative);
    if (!answer) return "error: " + answer.error();
    if (answer->contains("modifiedAt")) (*answer)["modifiedAt"] = 0;
    return answer->dump();
  }
  // Takes an answer of either status, "unavailable" too; only an error fails the test, and then a
  // null value is returned.
  json ready(std::string_view relative) const {
    auto answer = read_journey_document(root(), relative);
    EXPECT_TRUE(answer) << relative << ": " << answer.error();
    return answer ? json(*answer) : json();
  }

  // Binary mode keeps the file at exactly `size` bytes.
  void sized(const fs::path& relative, std::uintmax_t size, char fill = 'a') const {
    std::ofstream(root() / relative, std::ios::binary) << std::string(size, fill);
  }

  TempFolder workspace_;
  TempFolder outside_;
};

TEST_F(DocumentPreview, TextAndPicturesWithinTheirBounds) {
  // Each bound is tried at its last allowed size and one byte above: 1,048,576 bytes are shown,
  // 1,048,577 are "oversized".
  sized("docs/notes.md", kTextPreviewMaxBytes);
  sized("docs/big.md", kTextPreviewMaxBytes + 1);
  sized("logo.png", kImagePreviewMaxBytes);
  sized("huge.png", kImagePreviewMaxBytes + 1);
  write_text(root() / "logo.SVG", "<svg/>");
  write_text(root() / "a&b;$(x).md", "# Plan");

  const json notes = ready("docs/notes.md");
  EXPECT_EQ(notes["status"], "ready");
  EXPECT_EQ(notes["previewKind"], "markdown");
  EXPECT_EQ(notes["sizeBytes"], kTextPreviewMaxBytes);
  EXPECT_EQ(notes["content"].get<std::string>().size(), kTextPreviewMaxBytes);
  EXPECT_TRUE(notes["modifiedAt"].is_number_unsigned());
  EXPECT_EQ(read("docs/big.md"),
            R"({"status":"unavailable","relativePath":"docs/big.md","previewKind":"unavailable",)"
            R"("sizeBytes":1048577,"modifiedAt":0,"reason":"oversized"})");

  // The file holds only the letter a, so the picture type comes from the name and not from the
  // bytes; "YWFh" is the base64 of "aaa".
  const json logo = ready("logo.png");
  EXPECT_EQ(logo["previewKind"], "image");
  EXPECT_THAT(logo["content"].get<std::string>(),
              ::testing::StartsWith("data:image/png;base64,YWFh"));
  EXPECT_EQ(ready("huge.png")["reason"], "oversized");
  EXPECT_THAT(ready("logo.SVG")["content"].get<std::string>(),
              ::testing::StartsWith("data:image/svg+xml;base64,"));
  // A name a shell would read as commands is only a name here.
  EXPECT_EQ(ready("a&b;$(x).md")["content"], "# Plan");
}

TEST_F(DocumentPreview, AFileOfNoKnownKindIsLookedAtForAZeroByte) {
  write_text(root() / "README", "Plain words.");
  // The zero at index 100 lies within the first 8,192 bytes, so the file is refused. The one at
  // index 9,000 below lies past them, so that file is shown as text with its zero byte kept.
  std::string early(200, 'a');
  early[100] = '\0';
  write_text(root() / "early.bin", early);
  std::string late(9'100, 'a');
  late[9'000] = '\0';
  write_text(root() / "late", late);
  // The bytes ff and fe never occur in valid UTF-8, and the .md name makes this a known kind, so
  // the refusal is "invalid_utf8" and not "unsupported_type".
  std::string invalid = "# Title \xff\xfe";
  write_text(root() / "bad.md", invalid);

  EXPECT_EQ(ready("README")["previewKind"], "text");
  EXPECT_EQ(ready("README")["content"], "Plain words.");
  EXPECT_EQ(ready("early.bin")["reason"], "unsupported_type");
  EXPECT_EQ(ready("early.bin")["sizeBytes"], 200);
  const json past = ready("late");
  EXPECT_EQ(past["status"], "ready");
  EXPECT_EQ(past["content"].get<std::string>(), late);
  const json bad = ready("bad.md");
  EXPECT_EQ(bad["reason"], "invalid_utf8");
  EXPECT_EQ(bad["sizeBytes"], invalid.size());
}

TEST_F(DocumentPreview, FoldersFifosAndLinksAreNeverRead) {
  // One FIFO has a Markdown name and one has no extension, so neither way of choosing a kind may
  // lead to reading it.
  platform::for_testing::make_fifo(root() / "docs" / "pipe.md");
  platform::for_testing::make_fifo(root() / "PIPE");
  write_text(root() / "docs" / "inside.md", "inside");
  // This link stays inside the workspace and is refused for being a link; the next one is a folder
  // on the way that leads outside, which gives the other error.
  fs::create_symlink(root() / "docs" / "inside.md", root() / "doc.md");
  fs::create_directory_symlink(outside_ / "elsewhere", root() / "linked");

  const json folder = ready("docs");
  EXPECT_EQ(folder["reason"], "folder");
  EXPECT_FALSE(folder.contains("sizeBytes"));
  // A FIFO would block a reader that waited for a writer: it is shown as nothing drawable.
  for (const char* fifo : {"docs/pipe.md", "PIPE"}) {
    const json pipe = ready(fifo);
    EXPECT_EQ(pipe["reason"], "unsupported_type") << fifo;
    EXPECT_FALSE(pipe.contains("sizeBytes")) << fifo;
  }
  EXPECT_EQ(read("doc.md"), "error: Symbolic-link documents are not available for preview.");
  EXPECT_EQ(read("linked/secret.md"), "error: Artifact path is outside the allowed Journey root.");
}

TEST_F(DocumentPreview, PathsAreCheckedBeforeTheDiskIsRead) {
  write_text(root() / "docs" / "guide.md", "guide");
  // Both separators name the same file; the path is answered as it was sent.
  const json guide = ready("docs\\guide.md");
  EXPECT_EQ(guide["relativePath"], "docs\\guide.md");
  EXPECT_EQ(guide["content"], "guide");

  struct Case {
    std::string path;
    std::string error;
  };
  const std::string outside_visible =
      "error: Artifact path is outside the visible Journey workspace.";
  // Neither .env nor the node_modules file is created here, yet both get the visibility error and
  // not the "Could not resolve" one, which shows that the path is judged first. Only "missing.md"
  // passes that check and fails on the disk.
  const std::vector<Case> cases = {
      {"", "error: Document relative path is required."},
      {"  ", "error: Document relative path is required."},
      {".env", outside_visible},
      {"node_modules/x/readme.md", outside_visible},
      {"docs/../../outside.md", outside_visible},
      {"/etc/passwd", outside_visible},
      {"missing.md", "error: Could not resolve the selected Journey document."},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path), c.error) << c.path;

  // A missing workspace has a sentence of its own, apart from that of a missing document.
  auto gone = read_journey_document(workspace_ / "nowhere", "docs/guide.md");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Could not resolve the selected Journey workspace.");
}

}  // namespace
}  // namespace tesselin::journeys

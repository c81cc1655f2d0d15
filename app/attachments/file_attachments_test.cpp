/*
 * Runs the attachment code against real files in a temporary folder, from refusals through ids and
 * JSON to thumbnails. The fixture writes the files and reduces an answer to a string or a list of
 * names that a test can compare directly, with a refusal showing up as its sentence. Pictures are
 * encoded during the test by the image helpers, so a limit can be met exactly or passed by a
 * picture made for it. The budget test runs the two stages separately, because the combined call
 * offers no way to set a smaller budget.
 */
#include "attachments/file_attachments.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/image_codecs.h"
#include "attachments/testing/image_fixtures.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;

// A clock that stands still at the given time, so that selected_at can be compared as exact text.
class FixedClock final : public support::Clock {
 public:
  explicit FixedClock(std::chrono::milliseconds since_epoch) : now_(since_epoch) {}
  std::chrono::system_clock::time_point now() const override { return now_; }

 private:
  std::chrono::system_clock::time_point now_;
};

// A fatal assertion leaves just this function, and GoogleTest allows it only where the return type
// is void. After a failed write the caller carries on, with the test already marked as failed.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

class InspectAttachmentPaths : public ::testing::Test {
 protected:
  // The name may contain folders: "a/x.txt" first creates the folder a. The path comes back as
  // built, not canonical, so a test that compares it with a record resolves it first.
  fs::path file(const std::string& name, const std::string& bytes = "text") {
    const fs::path path = folder_ / name;
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return path;
  }
  // "(accepted)" matches none of the expected sentences, so a call that should have been refused
  // fails with a readable difference.
  std::string refusal(std::string_view journey, const std::vector<fs::path>& paths) {
    auto answer = inspect_attachment_paths(journey, paths);
    if (answer) return "(accepted)";
    return answer.error();
  }
  // A refusal comes back as a list of one sentence, so a comparison of names that goes wrong shows
  // the reason.
  std::vector<std::string> names(const std::vector<fs::path>& paths) {
    auto answer = inspect_attachment_paths("j", paths);
    std::vector<std::string> out;
    if (!answer) return {answer.error()};
    for (const auto& record : answer->attachments) out.push_back(record.display_name);
    return out;
  }

  TempFolder folder_{"tesselin-attach"};
};

// Some cases break two rules at once to fix the order of the checks. The blank id comes with a
// relative path, yet the sentence about the id is the one expected.
TEST_F(InspectAttachmentPaths, RefusesInTheOrderOfItsChecks) {
  const fs::path a = file("a.txt");
  fs::create_directory(folder_ / "folder");
  fs::create_symlink(a, folder_ / "link-to-a");
  // One more than the limit of 32. The paths are also missing and all alike, so the count has to
  // be refused before any path is resolved or compared.
  std::vector<fs::path> many(33, folder_ / "missing");
  // Strings with a NUL inside are built with an explicit length; from the literal alone,
  // std::string would stop at the NUL and the case would test nothing.
  const struct {
    const char* what;
    std::string journey;
    std::vector<fs::path> paths;
    std::string refusal;
  } cases[] = {
      {"blank id, before the paths",
       "  \t",
       {"relative"},
       "Journey id is required for file attachment selection."},
      {"id with NUL",
       std::string("j\0k", 3),
       {},
       "Journey id is required for file attachment selection."},
      {"33 missing paths", "j", many, "Attach no more than 32 files to one message."},
      {"relative path", "j", {a, "a.txt"}, "Dropped file paths must be absolute."},
      {"missing file", "j", {folder_ / "nothing.txt"}, "Could not resolve a selected file."},
      {"a NUL that would cut the name to a real file",
       "j",
       {(folder_ / "a.txt").string() + std::string("\0.png", 5)},
       "Could not resolve a selected file."},
      {"one file twice through a link",
       "j",
       {a, folder_ / "link-to-a"},
       "Selected file paths must be unique."},
      {"one file twice through ./",
       "j",
       {folder_ / "." / "a.txt", a},
       "Selected file paths must be unique."},
      {"a folder", "j", {folder_ / "folder"}, "Only regular files can be attached."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.journey, c.paths), c.refusal) << c.what;
}

TEST_F(InspectAttachmentPaths, SortsByComponentsInByteOrder) {
  // Capital Z is 0x5A and small a is 0x61, so byte order puts Z.txt first, where a sort that
  // ignores case would put it last.
  EXPECT_EQ(names({file("b.txt"), file("Z.txt"), file("a.txt")}),
            (std::vector<std::string>{"Z.txt", "a.txt", "b.txt"}));
  // The component "a" ends before "a b", although the whole texts compare the other way.
  EXPECT_EQ(names({file("a b.txt"), file("a/x.txt")}),
            (std::vector<std::string>{"x.txt", "a b.txt"}));
}

// The file is attached through a link with another name, so the record has to show the target's
// path, name and size of 5 bytes, not the link's.
TEST_F(InspectAttachmentPaths, RecordsTheResolvedFile) {
  const fs::path target = file("notes/plan.md", "12345");
  fs::create_symlink(target, folder_ / "plan-link.md");
  // Milliseconds since 1970; the last three digits, 123, are the fraction expected in selected_at.
  const FixedClock clock(std::chrono::milliseconds(1'798'303'327'123));
  auto answer = inspect_attachment_paths(" journey-1 ", {folder_ / "plan-link.md"}, clock);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->attachments.size(), 1u);
  const FileAttachment& record = answer->attachments[0];
  EXPECT_EQ(record.absolute_path, fs::canonical(target).string());
  EXPECT_EQ(record.display_name, "plan.md");
  EXPECT_EQ(record.size_bytes, 5u);
  EXPECT_EQ(record.journey_id, " journey-1 ");  // used as given, spaces included
  EXPECT_EQ(record.attachment_id, attachment_id(" journey-1 ", record.absolute_path));
  EXPECT_EQ(record.selected_at, "2026-12-26T16:42:07.123Z");
  EXPECT_FALSE(record.thumbnail);

  // Compared as text rather than as a parsed value, so a change in the order of the keys fails
  // too.
  const auto json = selection_to_json(*answer);
  EXPECT_EQ(
      json.dump(),
      R"({"schemaVersion":"0.2.0","maxFiles":32,"attachments":[{"schemaVersion":"0.2.0","attachmentId":")" +
          record.attachment_id + R"(","journeyId":" journey-1 ","absolutePath":")" +
          record.absolute_path +
          R"(","displayName":"plan.md","sizeBytes":5,"selectedAt":"2026-12-26T16:42:07.123Z","kind":"file"}]})");
}

// The id depends on the journey and the path but not on the time: a later call with journey "j"
// repeats it, while "k" gives another.
TEST_F(InspectAttachmentPaths, OneCallSharesItsTimeAndAnotherCallKeepsTheIds) {
  const std::vector<fs::path> files{file("a.txt"), file("b.txt")};
  auto first = inspect_attachment_paths("j", files, FixedClock(std::chrono::milliseconds(1000)));
  auto second = inspect_attachment_paths("j", files, FixedClock(std::chrono::milliseconds(2000)));
  auto other = inspect_attachment_paths("k", files, FixedClock(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->attachments[0].selected_at, first->attachments[1].selected_at);
  EXPECT_NE(first->attachments[0].selected_at, second->attachments[0].selected_at);
  EXPECT_EQ(first->attachments[0].attachment_id, second->attachments[0].attachment_id);
  EXPECT_NE(first->attachments[0].attachment_id, other->attachments[0].attachment_id);
}

TEST_F(InspectAttachmentPaths, AnEmptyListIsAnEmptySelection) {
  auto answer = inspect_attachment_paths("j", {});
  ASSERT_TRUE(answer);
  // The list must be written as [] even with no files. A default-constructed JSON value that
  // nothing was pushed into would come out as null.
  EXPECT_EQ(selection_to_json(*answer).dump(),
            R"({"schemaVersion":"0.2.0","maxFiles":32,"attachments":[]})");
}

// The digests are fixed text, so a change to the separator, the hash or the cut to 24 digits fails
// here instead of silently giving known files new ids. The two ids differ just by the spaces
// around the journey.
TEST(AttachmentId, IsTheDigestOfIdNulAndPath) {
  EXPECT_EQ(attachment_id("journey-1", "/home/ana/Notes/plan.md"), "file-b0d6da22690b73c2b3a9fb3e");
  EXPECT_EQ(attachment_id(" journey-1 ", "/home/ana/Notes/plan.md"),
            "file-e2a77fa6a3208859064d7d5d");
}

// Small pictures grow as well: 16 by 16 is enlarged 16 times. For 1000 by 500 the ratio is 0.256,
// which gives 256 by 128.
TEST(ThumbnailSize, FitsTheBoundWithOneSideTouchingIt) {
  const struct {
    std::uint32_t width, height, expected_width, expected_height;
  } cases[] = {
      {16, 16, 256, 256},     {1000, 500, 256, 128},   {500, 1000, 128, 256},
      {4000, 5000, 205, 256}, {1, 20'000'000, 1, 256}, {256, 256, 256, 256},
  };
  for (const auto& c : cases) {
    const ThumbnailSize size = thumbnail_size(c.width, c.height);
    EXPECT_EQ(size.width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.expected_height) << c.width << "x" << c.height;
  }
}

TEST_F(InspectAttachmentPaths, MakesThumbnailsOnlyOfPicturesWithinTheLimits) {
  using namespace for_testing;
  const std::string small_png = png_bytes(two_colour_picture(32, 16));
  const fs::path huge = file("huge.png", small_png);
  // 60 MiB is 62,914,560 bytes against a limit of 52,428,800. Header and pixels stay readable, so
  // the file size alone must rule out the thumbnail.
  fs::resize_file(huge, 60ull * 1024 * 1024);  // a valid PNG with trailing bytes, past 50 MiB
  // The pixel limit is inclusive: 4000 by 5000 is exactly 20,000,000 and passes, while 5000 by
  // 5000 does not. A case with nullopt is still attached, just without a preview.
  const struct {
    const char* what;
    fs::path path;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> thumbnail;
  } cases[] = {
      {"JPEG named .dat: the signature decides",
       file("photo.dat", jpeg_bytes(two_colour_picture(32, 16))),
       {{256, 128}}},
      {"text named .png", file("photo.png", "not a picture"), std::nullopt},
      {"GIF icon enlarged", file("icon.gif", gif_bytes(two_colour_picture(16, 16))), {{256, 256}}},
      {"WebP", file("w.webp", webp_bytes(two_colour_picture(16, 32))), {{128, 256}}},
      {"BMP", file("b.bmp", bmp_bytes(two_colour_picture(16, 16))), {{256, 256}}},
      {"PNG over 50 MiB", huge, std::nullopt},
      {"20,000,000 pixels", file("tall.png", png_bytes(grey_picture(4000, 5000))), {{205, 256}}},
      {"25,000,000 pixels", file("square.png", png_bytes(grey_picture(5000, 5000))), std::nullopt},
      {"progressive JPEG",
       file("p.jpg", progressive_jpeg_bytes(grey_picture(64, 32))),
       {{256, 128}}},
      {"progressive JPEG repeating a scan past the decoder's limit",
       file("hostile.jpg", progressive_jpeg_bytes(grey_picture(64, 32), kMaxJpegScans)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // One call for each file, so each starts with the full pixel budget.
    auto answer = inspect_attachment_paths("j", {c.path});
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    const auto& thumbnail = answer->attachments[0].thumbnail;
    // Fatal, because the lines below dereference both the actual and the expected thumbnail.
    ASSERT_EQ(thumbnail.has_value(), c.thumbnail.has_value()) << c.what;
    if (!thumbnail) {
      EXPECT_EQ(selection_to_json(*answer)["attachments"][0].contains("thumbnail"), false)
          << c.what;
      continue;
    }
    EXPECT_EQ(thumbnail->width, c.thumbnail->first) << c.what;
    EXPECT_EQ(thumbnail->height, c.thumbnail->second) << c.what;
    EXPECT_TRUE(thumbnail->data_url.starts_with("data:image/png;base64,iVBORw0KGgo")) << c.what;
    EXPECT_EQ(selection_to_json(*answer)["attachments"][0]["kind"], "image") << c.what;
  }
}

// The page takes a thumbnail only in 8 bits and within its bound: a 16-bit picture of
// noise, the largest its size can be, comes as an 8-bit PNG of its colours put back into
// sRGB, its transparency kept.
TEST_F(InspectAttachmentPaths, ThumbnailsAreEightBitsWithinThePagesBound) {
  using namespace for_testing;
  const fs::path noisy = file("noisy.png", png_bytes(noise_picture(512, 512, 4, 16)));
  // Linear light of one half, opaque and half transparent (premultiplied, as decoded).
  DecodedImage half{2, 1, 4, 16, {}};
  // Two RGBA pixels of 16-bit samples. In the second, 16384 divided by its alpha of 32768 is one
  // half again, so both colours become 188. Alpha skips the sRGB curve: 32768 of 65535 becomes
  // 127.502 of 255, rounded to 128.
  const std::uint16_t values[] = {32768, 32768, 32768, 65535, 16384, 16384, 16384, 32768};
  half.samples.resize(sizeof values);
  // samples is a vector of bytes, so the values are copied in the host's byte order, which is how
  // to_eight_bits reads them back.
  std::memcpy(half.samples.data(), values, sizeof values);
  const DecodedImage eight = to_eight_bits(half);
  EXPECT_EQ(eight.bit_depth, 8);
  EXPECT_EQ(eight.samples, (std::vector<std::uint8_t>{188, 188, 188, 255, 188, 188, 188, 128}));

  auto answer = inspect_attachment_paths("j", {noisy});
  ASSERT_TRUE(answer) << answer.error();
  const auto& thumbnail = answer->attachments[0].thumbnail;
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_LE(thumbnail->data_url.size(), kMaxThumbnailDataUrlBytes);
  const std::string prefix = "data:image/png;base64,";
  auto png =
      support::base64_decode_strict(std::string_view(thumbnail->data_url).substr(prefix.size()));
  ASSERT_TRUE(png);
  // The PNG is decoded again to see the depth and channels it really has; a 16-bit file would come
  // back with a bit depth of 16.
  auto decoded = decode_image(ImageFormat::png, *png, kMaxThumbnailPixels);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->channels, 4);
  EXPECT_EQ(decoded->width, 256u);
}

// One call decodes no more pixels than its budget, in record order: a picture the rest of
// the budget cannot hold is attached as a file, and a smaller one after it still fits.
TEST_F(InspectAttachmentPaths, DecodesThumbnailsWithinOneBudgetPerCall) {
  using namespace for_testing;
  // The names are in sorted order, because the records are sorted by path and the budget is spent
  // in that order.
  const std::vector<fs::path> paths{
      file("a.png", png_bytes(grey_picture(100, 100))),  // 10,000 pixels
      file("b.png", png_bytes(grey_picture(100, 100))),
      file("c.png", png_bytes(grey_picture(100, 60))),  // 6,000: over what is left
      file("d.png", png_bytes(grey_picture(50, 40))),   // 2,000: fits
      file("e.txt", "not a picture"),
  };
  auto selection = resolve_attachment_paths("j", paths);
  ASSERT_TRUE(selection) << selection.error();
  for (const auto& record : selection->attachments) EXPECT_FALSE(record.thumbnail);
  // Two pictures of 10,000 pixels leave 5,000. The 6,000 of c.png do not fit and are not charged,
  // so the 2,000 of d.png still do. The text file is not a picture and costs nothing.
  make_attachment_thumbnails(*selection, 25'000);
  std::vector<bool> made;
  for (const auto& record : selection->attachments) made.push_back(record.thumbnail.has_value());
  EXPECT_EQ(made, (std::vector<bool>{true, true, false, true, false}));
}

}  // namespace
}  // namespace tesselin::attachments

/*
 * Exercises the picture store from plain crop arithmetic up to real files and links. Many pictures
 * are ramps whose samples hold their own column or row, so the expected value of a resampled pixel
 * can be worked out by hand; others are valid files padded, cut short or given a false header to
 * reach one particular refusal. The tests that touch the disk each work in a temporary folder of
 * their own. The expected sentences are spelled out here because those of the code under test are
 * local to its source file, so a changed wording fails a test.
 */
#include "attachments/local_image_store.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/image_codecs.h"
#include "attachments/lanczos_crop.h"
#include "attachments/testing/image_fixtures.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/testing/posix/file_size_limit.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using for_testing::png_bytes;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

constexpr std::string_view kNotAnImage = "The selected file is not a supported image.";
constexpr std::string_view kOtherFormat = "Only PNG, JPEG, and WebP images are supported.";
constexpr std::string_view kUndecodable = "The selected image could not be safely decoded.";
constexpr std::string_view kBadDimensions =
    "The selected image dimensions are invalid or too large.";
constexpr std::string_view kChooseSmall = "Choose a PNG, JPEG, or WebP image no larger than 5 MiB.";

// A 16-bit grey picture whose every sample is its column, or its row, so the pixels kept
// tell which source pixels they came from.
DecodedImage ramp(std::uint32_t width, std::uint32_t height, bool by_row = false) {
  // One channel of 16 bits: the widest ramp used here has columns up to 16383, which 8 bits could
  // not hold. Each sample takes two bytes, hence the factor 2 in the size and the offsets.
  DecodedImage image{width, height, 1, 16, {}};
  image.samples.resize(std::size_t{width} * height * 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto value = static_cast<std::uint16_t>(by_row ? y : x);
      // samples is an array of bytes, so the value is copied in the machine's own byte order;
      // sample16 reads it back the same way.
      std::memcpy(&image.samples[(std::size_t{y} * width + x) * 2], &value, 2);
    }
  }
  return image;
}

// Holds only for one channel of 16 bits; with more channels the offset would fall on another
// sample.
std::uint16_t sample16(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  std::uint16_t value = 0;
  std::memcpy(&value, &image.samples[(std::size_t{y} * image.width + x) * 2], 2);
  return value;
}

DecodedImage decode_png(const std::string& bytes) {
  // The pixel limit is exactly that of a stored picture, so this helper suits normalized output
  // and nothing larger.
  auto decoded = decode_image(ImageFormat::png, bytes, 512 * 512);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
  // and an empty picture returned.
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : DecodedImage{};
}

// The CRC-32 that PNG puts after each chunk, worked bit by bit: it starts with all bits set, uses
// the reflected polynomial and is inverted at the end.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// A real one-pixel PNG (grey, or RGBA) whose header claims another size, its checksum made
// right.
std::string png_claiming(std::uint32_t width, std::uint32_t height, bool rgba = false) {
  std::string bytes =
      png_bytes(rgba ? DecodedImage{1, 1, 4, 8, {1, 2, 3, 4}} : for_testing::grey_picture(1, 1));
  // In a PNG the header chunk's width lies at bytes 16 to 19 and its height at 20 to 23, highest
  // byte first: 100000 is 0x000186A0 and becomes 00 01 86 A0.
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // The checksum covers the chunk's four-byte type and 13 bytes of data, 17 in all from byte 12,
  // and is stored at byte 29. Left as it was, it would let a decoder refuse the file for damage
  // and not for its size.
  const std::uint32_t crc = crc32(std::string_view(bytes).substr(12, 17));
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return bytes;
}

TEST(CoverCrop, ScalesToCoverAndKeepsTheCentre) {
  struct Case {
    std::uint32_t width, height;
    CoverCrop expected;
  };
  // For 600 x 400 the factors are 0.853 and 1.28; the larger gives 768 x 512, and (768 - 512) / 2
  // puts the square at 128. With 513 x 512 the surplus of one halves to 0, so the last column is
  // dropped. The strip grows 512 times to 8,388,608, leaving (8,388,608 - 512) / 2 = 4,194,048 on
  // the left.
  const Case cases[] = {
      {1, 1, {512, 512, 0, 0}},
      {1024, 512, {1024, 512, 256, 0}},
      {512, 1024, {512, 1024, 0, 256}},
      {600, 400, {768, 512, 128, 0}},
      {513, 512, {513, 512, 0, 0}},
      {512, 513, {512, 513, 0, 0}},
      {16384, 1, {8'388'608, 512, 4'194'048, 0}},
      {1, 16384, {512, 8'388'608, 0, 4'194'048}},
  };
  for (const Case& c : cases) {
    const CoverCrop crop = cover_crop(c.width, c.height, 512);
    EXPECT_EQ(crop.scaled_width, c.expected.scaled_width) << c.width << "x" << c.height;
    EXPECT_EQ(crop.scaled_height, c.expected.scaled_height) << c.width << "x" << c.height;
    EXPECT_EQ(crop.x, c.expected.x) << c.width << "x" << c.height;
    EXPECT_EQ(crop.y, c.expected.y) << c.width << "x" << c.height;
  }
}

// Where nothing is scaled the filter falls on whole pixels, so the kept square is exactly
// the source's columns (or rows) of the rule.
TEST(Lanczos3CoverCrop, KeepsExactlyTheWindowsPixelsWhenNothingIsScaled) {
  struct Case {
    DecodedImage source;
    bool by_row;
    std::uint16_t first;
  };
  // One side of each source is already 512 and the other is longer, so the factor is 1. The last
  // number is the source column or row expected at the start of the square.
  const Case cases[] = {
      {ramp(1024, 512), false, 256},
      {ramp(512, 1024, true), true, 256},
      {ramp(513, 512), false, 0},
  };
  for (const Case& c : cases) {
    const DecodedImage out = lanczos3_cover_crop(c.source, 512);
    ASSERT_EQ(out.bit_depth, 16);
    for (std::uint32_t i = 0; i < 512; i += 37) {
      // A ramp varies in one direction only, so the fixed 5 in the other could be any row or
      // column.
      const std::uint16_t kept = c.by_row ? sample16(out, 5, i) : sample16(out, i, 5);
      EXPECT_EQ(kept, c.first + i) << c.source.width << "x" << c.source.height << " at " << i;
    }
  }
}

TEST(Lanczos3CoverCrop, ScalesOnlyTheKeptWindow) {
  // 600 x 400 scales to 768 x 512 and keeps scaled columns 128 to 639: source columns 100 to
  // 500, a linear ramp that the filter follows closely.
  const DecodedImage out = lanczos3_cover_crop(ramp(600, 400), 512);
  for (std::uint32_t x : {20u, 100u, 256u, 400u, 490u}) {
    // Pixel centres lie at half steps, so 0.5 is added before scaling back and taken off after.
    // For x = 256 that is 384.5 x 0.78125 - 0.5 = 299.89, and a sample of 299 or 300 passes.
    const double source_column = (128 + x + 0.5) * 600.0 / 768.0 - 0.5;
    EXPECT_NEAR(sample16(out, x, 200), source_column, 1.0) << x;
  }
  // A one-pixel picture fills the square with its one colour.
  DecodedImage dot{1, 1, 4, 8, {10, 200, 30, 255}};
  const DecodedImage filled = lanczos3_cover_crop(dot, 512);
  // A step of 4099 pixels is eight rows and three columns, so the column looked at shifts each
  // time.
  for (std::size_t i = 0; i < filled.samples.size(); i += 4 * 4099) {
    EXPECT_EQ(std::vector<std::uint8_t>(filled.samples.begin() + i, filled.samples.begin() + i + 4),
              (std::vector<std::uint8_t>{10, 200, 30, 255}));
  }
}

// The strip would scale to 8,388,608 x 512; only the middle few source columns are read.
TEST(Lanczos3CoverCrop, AStripKeepsItsMiddleColumns) {
  const DecodedImage out = lanczos3_cover_crop(ramp(16384, 1), 512);
  // One source column spreads over 512 scaled ones, so the whole square spans about one column:
  // the expected value runs from 8191.001 at x = 0 to 8191.999 at x = 511.
  for (std::uint32_t x : {0u, 255u, 511u}) {
    const double source_column = (4'194'048 + x + 0.5) / 512.0 - 0.5;
    EXPECT_NEAR(sample16(out, x, 0), source_column, 1.0) << x;
    EXPECT_EQ(sample16(out, x, 0), sample16(out, x, 511)) << "every row is the one source row";
  }
}

// Transparent pixels lend no colour: a red pixel beside a transparent black one stays red
// wherever any of it shows.
TEST(Lanczos3CoverCrop, WeighsColourByAlpha) {
  DecodedImage pair{2, 1, 4, 8, {255, 0, 0, 255, 0, 0, 0, 0}};
  const DecodedImage out = lanczos3_cover_crop(pair, 512);
  for (std::uint32_t x = 0; x < 512; x += 13) {
    const std::uint8_t* pixel = &out.samples[(std::size_t{256} * 512 + x) * 4];
    // A nearly transparent pixel has no colour worth judging. Halfway between the two pixels,
    // plain averaging would bring red down to about 128, so the bound of 250 tells weighted colour
    // from unweighted.
    if (pixel[3] > 8) {
      EXPECT_GE(pixel[0], 250) << x;
      EXPECT_EQ(pixel[1], 0) << x;
    }
  }
}

TEST(NormalizeImageBytes, EachFormatComesOutAs512SquarePngInItsLayout) {
  struct Case {
    std::string bytes;
    int channels;
    int bit_depth;
  };
  const DecodedImage rgb = for_testing::two_colour_picture(40, 30);
  DecodedImage rgba{3, 2, 4, 8, std::vector<std::uint8_t>(3 * 2 * 4, 128)};
  // The two numbers are the channels and bit depth expected in the output, the same as went in:
  // grey is not widened to RGB, nor 16 bits cut to 8.
  const Case cases[] = {
      {png_bytes(rgb), 3, 8},
      {for_testing::jpeg_bytes(rgb), 3, 8},
      {for_testing::webp_bytes(rgb), 3, 8},
      {png_bytes(rgba), 4, 8},
      {png_bytes(ramp(700, 90)), 1, 16},
  };
  for (const Case& c : cases) {
    auto png = normalize_image_bytes(c.bytes);
    ASSERT_TRUE(png) << png.error();
    // Ties the two halves together: what normalizing produces must pass the check made when the
    // file is read back.
    EXPECT_EQ(check_stored_image(*png), StoredImageCheck::accepted);
    const DecodedImage out = decode_png(*png);
    EXPECT_EQ(out.width, 512u);
    EXPECT_EQ(out.height, 512u);
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.bit_depth, c.bit_depth);
  }
}

TEST(NormalizeImageBytes, RefusesWithTheSentenceForEachFault) {
  const std::string good = png_bytes(for_testing::two_colour_picture(64, 64));
  const std::string gif = for_testing::gif_bytes(for_testing::two_colour_picture(8, 8));
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view sentence;
  };
  // Each group stops at a different gate. Bytes without a known signature are no image, GIF and
  // BMP are known but not taken, and a false or broken PNG or JPEG passes the signature and fails
  // later. A picture 16385 long and one pixel thick is cheap to decode, so only the side limit
  // refuses it.
  const Case cases[] = {
      {"text", "just some words", kNotAnImage},
      {"empty", "", kNotAnImage},
      {"gif", gif, kOtherFormat},
      {"bmp", for_testing::bmp_bytes(for_testing::two_colour_picture(8, 8)), kOtherFormat},
      {"png header of 100000 x 100000", png_claiming(100'000, 100'000), kUndecodable},
      {"png header of 16384 x 16384 RGB, over the budget", png_claiming(16384, 16384, true),
       kUndecodable},
      {"truncated png", good.substr(0, good.size() / 2), kUndecodable},
      {"png signature and nothing else", good.substr(0, 8), kUndecodable},
      {"jpeg signature over a gif", "\xFF\xD8\xFF" + gif.substr(3), kUndecodable},
      {"16385 wide", png_bytes(for_testing::grey_picture(16385, 1)), kBadDimensions},
      {"16385 tall", png_bytes(for_testing::grey_picture(1, 16385)), kBadDimensions},
  };
  for (const Case& c : cases) {
    auto png = normalize_image_bytes(c.bytes);
    ASSERT_FALSE(png) << c.what;
    EXPECT_EQ(png.error(), c.sentence) << c.what;
  }
  // A side of exactly 16384 is still accepted, in either direction.
  for (const auto& [width, height] : {std::pair{16384u, 1u}, std::pair{1u, 16384u}}) {
    auto strip = normalize_image_bytes(png_bytes(for_testing::grey_picture(width, height, 90)));
    ASSERT_TRUE(strip) << width << "x" << height << ": " << strip.error();
    // The centre pixel; the picture is grey with one byte a sample, so the index needs no further
    // factor. An even grey of 90 must come through the filter unchanged.
    EXPECT_EQ(decode_png(*strip).samples[512 * 256 + 256], 90);
  }
}

TEST(NormalizeLocalImage, HoldsTheChosenFileToItsBounds) {
  TempFolder folder("image-source");
  std::string picture = png_bytes(for_testing::two_colour_picture(20, 20));
  // Bytes after the end of a PNG are never read by its decoder.
  write_text(folder / "largest.png",
             picture + std::string(kMaxChosenImageBytes - picture.size(), 'x'));
  write_text(folder / "over.png",
             picture + std::string(kMaxChosenImageBytes + 1 - picture.size(), 'x'));
  write_text(folder / "empty.png", "");
  write_text(folder / "named.jpg", picture);
  fs::create_directory(folder / "folder.png");
  fs::create_symlink(folder / "named.jpg", folder / "link.png");

  // The padding makes largest.png exactly 5,242,880 bytes and over.png one byte more, so the limit
  // is tested from both sides.
  EXPECT_TRUE(normalize_local_image(folder / "largest.png"));
  EXPECT_TRUE(normalize_local_image(folder / "named.jpg")) << "the bytes decide, not the name";
  EXPECT_TRUE(normalize_local_image(folder / "link.png")) << "a link is followed";
  // Too long, empty and not a regular file are three separate conditions that share one sentence.
  for (const char* name : {"over.png", "empty.png", "folder.png"}) {
    auto refused = normalize_local_image(folder / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), kChooseSmall) << name;
  }
  auto missing = normalize_local_image(folder / "missing.png");
  ASSERT_FALSE(missing);
  // Only the beginning is compared, because the rest is the system's own message.
  EXPECT_TRUE(missing.error().starts_with("Could not inspect the selected image: "))
      << missing.error();
}

TEST(CheckStoredImage, AcceptsOnlyA512SquarePng) {
  const std::string square = png_bytes(for_testing::grey_picture(512, 512, 7));
  struct Case {
    const char* what;
    std::string bytes;
    StoredImageCheck expected;
  };
  // The oversized case is a good picture with padding, so its length alone makes it invalid. The
  // truncated one loses PNG's 12-byte end chunk and eight bytes before it; its signature and
  // header still pass, and the failure shows only in decoding. The 256 x 256 picture decodes well
  // and so gets as far as the last check.
  const Case cases[] = {
      {"512 x 512 png", square, StoredImageCheck::accepted},
      {"jpeg", for_testing::jpeg_bytes(for_testing::two_colour_picture(512, 512)),
       StoredImageCheck::invalid},
      {"over 2 MiB", square + std::string(kMaxStoredImageBytes, 'x'), StoredImageCheck::invalid},
      {"256 x 256 png", png_bytes(for_testing::grey_picture(256, 256)),
       StoredImageCheck::wrong_dimensions},
      {"header of 100000 x 100000", png_claiming(100'000, 100'000), StoredImageCheck::undecodable},
      {"truncated", square.substr(0, square.size() - 20), StoredImageCheck::undecodable},
  };
  for (const Case& c : cases) EXPECT_EQ(check_stored_image(c.bytes), c.expected) << c.what;
  // Four bytes make one full group of three and one left over, hence the two padding signs.
  EXPECT_EQ(png_data_url("\x89PNG"), "data:image/png;base64,iVBORw==");
}

TEST(ImageStorageIds, FollowThePersonaAndTheJourneyRules) {
  // 1 + 78 + 1 = 80 characters, the longest id allowed, with hyphens anywhere but at the ends; the
  // "0" added below makes 81.
  const std::string longest = "a" + std::string(78, '-') + "9";
  for (const std::string& id :
       {std::string("a"), std::string("a1"), std::string("a--b"), longest}) {
    EXPECT_TRUE(is_image_storage_id(id)) << id;
  }
  for (const std::string& id :
       {std::string(""), std::string("-a"), std::string("a-"), std::string("A"), std::string("a_b"),
        std::string("a.b"), std::string("é"), longest + "0"}) {
    EXPECT_FALSE(is_image_storage_id(id)) << id;
  }
  // Every Journey id the back end accepts names a picture, while it fits a file name.
  for (const std::string& id :
       {std::string("Trip_2024"), std::string("x"), std::string(251, 'J')}) {
    // Capitals and underscores pass here though a persona's id may not have them. 251 characters
    // and ".png" fill the 255 bytes of a file name; 252 would need 256.
    EXPECT_TRUE(is_journey_image_id(id)) << id;
  }
  for (const std::string& id :
       {std::string(""), std::string("a.b"), std::string("../x"), std::string(252, 'J')}) {
    EXPECT_FALSE(is_journey_image_id(id)) << id;
  }
}

TEST(StageAndPublish, ReplacesTheTargetWholeAndLeavesNothingBeside) {
  TempFolder folder("image-publish");
  const fs::path target = folder / "made" / "deeper" / "avatar.png";
  // Neither folder on the way exists yet, so the first write has to make both; the second finds a
  // file to replace.
  ASSERT_TRUE(stage_and_publish_local_image(target, "first"));
  ASSERT_TRUE(stage_and_publish_local_image(target, "second"));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(entry_names(target.parent_path()), std::vector<std::string>{"avatar.png"});

  // A link at the target is replaced; what it pointed to is not written.
  write_text(folder / "elsewhere.png", "theirs");
  const fs::path linked = folder / "made" / "linked.png";
  fs::create_symlink(folder / "elsewhere.png", linked);
  ASSERT_TRUE(stage_and_publish_local_image(linked, "ours"));
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(read_text(linked), "ours");
  EXPECT_EQ(read_text(folder / "elsewhere.png"), "theirs");
}

TEST(StageAndPublish, NeverWritesThroughALinkedFolderOrTemporaryName) {
  TempFolder folder("image-links");
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "appearance");
  // The last folder on the way is itself a link, so the call must fail while preparing the folder,
  // before a temporary file is created; the empty real folder shows that nothing went through.
  auto refused = stage_and_publish_local_image(folder / "appearance" / "a.png", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not prepare local image storage: "))
      << refused.error();
  EXPECT_TRUE(entry_names(folder / "real").empty());

  // Links planted at the temporary names this process takes next are stepped over. A first
  // write shows the number its temporary name took.
  fs::create_directory(folder / "store");
  const std::string stem = ".p.png." + std::to_string(platform::current_process_id()) + ".";
  std::uint64_t taken = 0;
  platform::StagedWriteOptions probe;
  // The temporary file exists under its own name only until the rename, so this hook is where its
  // number can be read.
  probe.before_rename_for_testing = [&] {
    for (const std::string& name : entry_names(folder / "store")) {
      // std::stoull stops at the first character that is no digit, so the ".tmp" at the end does
      // no harm.
      if (name.starts_with(stem)) taken = std::stoull(name.substr(stem.size()));
    }
  };
  ASSERT_TRUE(platform::write_file_staged(folder / "store" / "p.png", "probe", probe));
  write_text(folder / "victim", "kept");
  // Twenty names in a row are taken by links to victim. A write that opened one of them would put
  // its text into victim, which the last check would show.
  for (std::uint64_t n = taken + 1; n <= taken + 20; ++n) {
    fs::create_symlink(folder / "victim", folder / "store" / (stem + std::to_string(n) + ".tmp"));
  }
  ASSERT_TRUE(stage_and_publish_local_image(folder / "store" / "p.png", "new"));
  EXPECT_EQ(read_text(folder / "store" / "p.png"), "new");
  EXPECT_EQ(read_text(folder / "victim"), "kept");
}

TEST(StageAndPublish, AFailedWriteLeavesTheOldPictureAndNoTemporaryFile) {
  TempFolder folder("image-full");
  const fs::path target = folder / "avatar.png";
  write_text(target, "old picture");
  // Declared outside the block to outlive the limit. It starts out as a success, so the assertion
  // below can hold only if the call really failed.
  support::Result<void, std::string> written;
  {
    // The limit covers the one call: the old picture, 11 bytes long, has to be written before it
    // starts, and the checks run after it has ended.
    platform::for_testing::ScopedFileSizeLimit limit(4);
    written = stage_and_publish_local_image(target, "a new picture, longer than the limit");
  }
  ASSERT_FALSE(written);
  // The temporary file could be created and only its content did not fit, so the sentence names
  // the write step and not the staging.
  EXPECT_TRUE(written.error().starts_with("Could not write local image: ")) << written.error();
  EXPECT_EQ(read_text(target), "old picture");
  EXPECT_EQ(entry_names(folder.path()), std::vector<std::string>{"avatar.png"});
}

}  // namespace
}  // namespace tesselin::attachments

#include "attachments/image_codecs.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/testing/image_fixtures.h"

namespace tesselin::attachments {
namespace {

using for_testing::picture_bytes;
using for_testing::two_colour_picture;

struct FormatCase {
  ImageFormat format;
  const char* name;
  int channels;   // what the decoder gives for an opaque RGB picture
  int tolerance;  // JPEG is lossy
};

const FormatCase kFormats[] = {
    {ImageFormat::png, "png", 3, 0}, {ImageFormat::jpeg, "jpeg", 3, 40},
    {ImageFormat::gif, "gif", 4, 0}, {ImageFormat::webp, "webp", 3, 0},
    {ImageFormat::bmp, "bmp", 3, 0},
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, IsRecognisedSizedAndDecodedFromItsOwnBytes) {
  const FormatCase& c = GetParam();
  const std::string bytes = picture_bytes(c.format, two_colour_picture(16, 8));
  EXPECT_EQ(sniff_image_format(bytes), c.format);
  auto size = read_image_size(c.format, bytes);
  ASSERT_TRUE(size) << size.error().context;
  EXPECT_EQ(size->width, 16u);
  EXPECT_EQ(size->height, 8u);
  auto decoded = decode_image(c.format, bytes, 128);
  ASSERT_TRUE(decoded) << decoded.error().context;
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 8u);
  EXPECT_EQ(decoded->channels, c.channels);
  EXPECT_EQ(decoded->bit_depth, 8);
  // Top-left red, bottom-right blue: rows and channels come out in order.
  const std::uint8_t* first = &decoded->samples[0];
  const std::uint8_t* last = &decoded->samples[(16 * 8 - 1) * decoded->channels];
  EXPECT_NEAR(first[0], 255, c.tolerance);
  EXPECT_NEAR(first[2], 0, c.tolerance);
  EXPECT_NEAR(last[0], 0, c.tolerance);
  EXPECT_NEAR(last[2], 255, c.tolerance);
}

// The pixel budget is checked from the same bytes before anything is decoded, whoever calls.
TEST_P(EveryFormat, RefusesAPictureOverThePixelBudgetBeforeDecoding) {
  const FormatCase& c = GetParam();
  const std::string bytes = picture_bytes(c.format, two_colour_picture(16, 8));
  auto decoded = decode_image(c.format, bytes, 16 * 8 - 1);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code, "image_too_large");
}

TEST_P(EveryFormat, RefusesACutHeaderAndForeignBytes) {
  const FormatCase& c = GetParam();
  const std::string bytes = picture_bytes(c.format, two_colour_picture(16, 8));
  const std::string cut = bytes.substr(0, 12);
  EXPECT_FALSE(read_image_size(c.format, cut)) << c.name;
  EXPECT_FALSE(decode_image(c.format, cut, 1000)) << c.name;
  const std::string other =
      picture_bytes(c.format == ImageFormat::png ? ImageFormat::bmp : ImageFormat::png,
                    two_colour_picture(16, 8));
  EXPECT_FALSE(decode_image(c.format, other, 1000)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A GIF whose frame is larger than its screen is held to the budget by the frame too.
TEST(GifCodec, RefusesAFrameOverTheBudgetOnASmallScreen) {
  std::string gif = for_testing::gif_bytes(two_colour_picture(16, 8));
  gif[6] = 1;  // logical screen 1 x 1
  gif[7] = 0;
  gif[8] = 1;
  gif[9] = 0;
  auto decoded = decode_image(ImageFormat::gif, gif, 100);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code, "image_too_large");
  EXPECT_TRUE(decode_image(ImageFormat::gif, gif, 128));  // drawn clipped to its screen
}

// Each scan of a progressive JPEG passes over the whole image again: the decoder stops at
// the first scan past its limit rather than doing the work of thousands.
TEST(JpegCodec, DecodesProgressiveScansUpToTheLimitAndStopsPastIt) {
  const DecodedImage grey = for_testing::grey_picture(64, 48, 90);
  const std::string plain = for_testing::progressive_jpeg_bytes(grey);
  auto decoded = decode_image(ImageFormat::jpeg, plain, 64 * 48);
  ASSERT_TRUE(decoded) << decoded.error().context;
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_NEAR(decoded->samples[0], 90, 2);

  // A grey progression has six scans of its own; repeated ones are read with a warning.
  const std::string at_limit = for_testing::progressive_jpeg_bytes(grey, kMaxJpegScans - 6);
  EXPECT_TRUE(decode_image(ImageFormat::jpeg, at_limit, 64 * 48));
  const std::string past = for_testing::progressive_jpeg_bytes(grey, kMaxJpegScans - 5);
  EXPECT_TRUE(read_image_size(ImageFormat::jpeg, past));  // the header alone is cheap
  auto refused = decode_image(ImageFormat::jpeg, past, 64 * 48);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "image_too_complex");
}

TEST(SniffImageFormat, KnowsOnlyTheFiveSignatures) {
  const struct {
    std::string bytes;
    std::optional<ImageFormat> format;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), ImageFormat::png},
      {"\xFF\xD8\xFF\xE0", ImageFormat::jpeg},
      {"GIF87a", ImageFormat::gif},
      {"GIF89a", ImageFormat::gif},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::webp},
      {"BM", ImageFormat::bmp},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"GIF88a", std::nullopt},
      {std::string("II*\0", 4), std::nullopt},         // TIFF
      {std::string("\0\0\1\0\1\0", 6), std::nullopt},  // ICO
      {"data:image/png;base64,", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_format(c.bytes), c.format) << c.bytes;
}

TEST(ImageFormatFromExtension, IgnoresCase) {
  EXPECT_EQ(image_format_from_extension("/a/B.PNG"), ImageFormat::png);
  EXPECT_EQ(image_format_from_extension("/a/b.JpEg"), ImageFormat::jpeg);
  EXPECT_EQ(image_format_from_extension("/a/b.webp"), ImageFormat::webp);
  EXPECT_EQ(image_format_from_extension("/a/b.tiff"), std::nullopt);
  EXPECT_EQ(image_format_from_extension("/a/png"), std::nullopt);
}

TEST(BoxResize, AveragesTheCoveredAreaBothWays) {
  DecodedImage row{4, 1, 1, 8, {0, 0, 200, 200}};
  const struct {
    std::uint32_t width;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {2, {0, 200}},
      {3, {0, 100, 200}},  // the middle pixel covers a third of each neighbour
      {1, {100}},
      {8, {0, 0, 0, 0, 200, 200, 200, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box_resize(row, c.width, 1).samples, c.expected) << c.width;
  }
  DecodedImage column{1, 2, 1, 8, {10, 30}};
  EXPECT_EQ(box_resize(column, 1, 1).samples, std::vector<std::uint8_t>{20});
}

TEST(BoxResize, KeepsChannelsAndSixteenBitDepth) {
  DecodedImage grey{2, 2, 2, 16, {}};
  const std::uint16_t values[] = {65535, 1000, 65535, 3000, 65535, 1000, 65535, 3000};
  grey.samples.resize(sizeof values);
  std::memcpy(grey.samples.data(), values, sizeof values);
  const DecodedImage out = box_resize(grey, 1, 1);
  ASSERT_EQ(out.channels, 2);
  ASSERT_EQ(out.bit_depth, 16);
  ASSERT_EQ(out.samples.size(), 4u);
  std::uint16_t got[2];
  std::memcpy(got, out.samples.data(), sizeof got);
  EXPECT_EQ(got[0], 65535);
  EXPECT_EQ(got[1], 2000);
}

// A 16-bit grey PNG comes back as 16-bit grey, and is written again as such.
TEST(PngCodec, KeepsSixteenBitGrey) {
  DecodedImage grey{3, 2, 1, 16, {}};
  grey.samples.assign(3 * 2 * 2, 0x7F);
  const std::string bytes = for_testing::png_bytes(grey);
  ASSERT_GT(bytes.size(), 26u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[24]), 16);  // IHDR bit depth
  EXPECT_EQ(static_cast<unsigned char>(bytes[25]), 0);   // IHDR colour type: grey
  auto decoded = decode_image(ImageFormat::png, bytes, 100);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_EQ(decoded->bit_depth, 16);
}

// libpng inflates every text chunk it is shown, even to read a size: a file of compressed
// text chunks costs gigabytes of work. The decoder keeps them from libpng, which would
// refuse this one outright (a text chunk before the header).
TEST(PngCodec, NeverShowsLibpngTheTextAndMetadataChunks) {
  const std::string png = for_testing::png_bytes(two_colour_picture(4, 2));
  const auto chunk = [](std::string_view type, std::string_view data) {
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((data.size() >> (8 * i)) & 0xFF));
    out.append(type);
    out.append(data);
    out.append(4, '\0');  // a wrong CRC as well
    return out;
  };
  std::string hostile = png.substr(0, 8) + chunk("tEXt", std::string("key\0text", 8)) +
                        png.substr(8, png.size() - 8 - 12) + chunk("zTXt", "k\0\0garbage") +
                        chunk("iTXt", "x") + png.substr(png.size() - 12);
  auto size = read_image_size(ImageFormat::png, hostile);
  ASSERT_TRUE(size) << size.error().context;
  EXPECT_EQ(size->width, 4u);
  auto decoded = decode_image(ImageFormat::png, hostile, 100);
  ASSERT_TRUE(decoded) << decoded.error().context;
  EXPECT_EQ(decoded->samples, decode_image(ImageFormat::png, png, 100)->samples);
  // A chunk list that runs past the end is still refused.
  EXPECT_FALSE(read_image_size(ImageFormat::png, hostile.substr(0, 8 + 12 + 8 + 10)));
}

TEST(BmpCodec, ReadsPalettesAndTopDownRows) {
  // A 2 x 2 picture of one bit per pixel, top-down (negative height), palette black/white.
  std::string bmp = "BM";
  auto le = [&bmp](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  le(14 + 40 + 8 + 8, 4);
  le(0, 4);
  le(14 + 40 + 8, 4);
  le(40, 4);
  le(2, 4);
  le(static_cast<std::uint32_t>(-2), 4);
  le(1, 2);
  le(1, 2);
  for (int i = 0; i < 6; ++i) le(0, 4);
  le(0x000000, 4);  // index 0: black
  le(0xFFFFFF, 4);  // index 1: white
  le(0x40, 4);      // row 0: 0 1
  le(0x80, 4);      // row 1: 1 0
  auto decoded = decode_image(ImageFormat::bmp, bmp, 100);
  ASSERT_TRUE(decoded) << decoded.error().context;
  EXPECT_EQ(decoded->samples,
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0}));
  bmp.resize(bmp.size() - 4);  // the last row missing
  EXPECT_FALSE(decode_image(ImageFormat::bmp, bmp, 100));
}

}  // namespace
}  // namespace tesselin::attachments

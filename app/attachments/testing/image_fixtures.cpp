/*
 * Makes pictures as raw samples and turns them into PNG, JPEG, GIF, WebP or BMP bytes, all in
 * memory. The picture makers fill a DecodedImage with rows from the top down and no padding
 * between them, and the encoders find a pixel from width and channels alone, so the sample buffer
 * has to match the stated size. PNG goes through encode_png, BMP is written by hand, and the rest
 * call their format's library directly.
 */
#include "attachments/testing/image_fixtures.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tesselin::attachments::for_testing {
namespace {

// Lowest byte first: 0x1234 in two bytes becomes 34 12. `bytes` may be at most 4, since a 32-bit
// value cannot be shifted by 32 or more.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// giflib's output callback. UserData is the string handed to EGifOpen, and returning the full
// length tells giflib that the write succeeded.
int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// A grey or RGB picture as a JPEG: baseline at quality 95, or progressive in libjpeg's own
// series of scans.
std::string compress_jpeg(const DecodedImage& image, bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The error manager is set before jpeg_create_compress, which may already report through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = image.channels;
  info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it is set first; they also reset quality and scans,
  // so those choices come after.
  jpeg_set_defaults(&info);
  if (progressive) {
    jpeg_simple_progression(&info);
  } else {
    jpeg_set_quality(&info, 95, TRUE);
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{image.width} * image.channels;
  while (info.next_scanline < info.image_height) {
    // libjpeg wants a non-const row but only reads it. jpeg_write_scanlines advances
    // next_scanline, which is what ends this loop.
    auto* row = const_cast<JSAMPLE*>(&image.samples[std::size_t{info.next_scanline} * stride]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // libjpeg allocated the buffer with malloc, and its pointer and size are final only after
  // jpeg_finish_compress; copy first, then free.
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

}  // namespace

// The halves split at width / 2 rounded down: a width of 5 gives two red columns and three blue.
DecodedImage two_colour_picture(std::uint32_t width, std::uint32_t height) {
  DecodedImage image{width, height, 3, 8, {}};
  image.samples.resize(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &image.samples[(std::size_t{y} * width + x) * 3];
      pixel[0] = x < width / 2 ? 255 : 0;
      pixel[1] = 0;
      pixel[2] = x < width / 2 ? 0 : 255;
    }
  }
  return image;
}

DecodedImage grey_picture(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  DecodedImage image{width, height, 1, 8, {}};
  image.samples.assign(std::size_t{width} * height, value);
  return image;
}

// A depth of 16 takes two bytes a sample, so 640 x 480 with 4 channels fills 2,457,600 bytes. The
// xorshift state starts at a fixed non-zero value: zero would stay zero, and a fixed start gives
// the same picture on each run.
DecodedImage noise_picture(std::uint32_t width, std::uint32_t height, int channels, int bit_depth) {
  DecodedImage image{width, height, channels, bit_depth, {}};
  image.samples.resize(std::size_t{width} * height * channels * (bit_depth / 8));
  std::uint32_t state = 2463534242u;
  for (auto& sample : image.samples) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    sample = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

std::string png_bytes(const DecodedImage& image) {
  auto bytes = encode_png(image);
  if (!bytes) throw std::runtime_error("png fixture: " + bytes.error().context);
  return *bytes;
}

std::string jpeg_bytes(const DecodedImage& rgb) { return compress_jpeg(rgb, false); }

std::string progressive_jpeg_bytes(const DecodedImage& image, int extra_scans) {
  std::string bytes = compress_jpeg(image, true);

  // The second scan is the first AC scan: its header and entropy-coded data run from its
  // SOS marker to the next marker that is neither a stuffed 0xFF nor a restart.
  std::vector<std::size_t> scans;
  // Inside entropy-coded data an 0xFF is followed by a stuffed zero, so FF DA there cannot be
  // picture data.
  for (std::size_t at = 0; at + 1 < bytes.size(); ++at) {
    if (static_cast<unsigned char>(bytes[at]) == 0xFF &&
        static_cast<unsigned char>(bytes[at + 1]) == 0xDA)
      scans.push_back(at);
  }
  if (scans.size() < 3) throw std::runtime_error("progressive jpeg fixture: too few scans");
  // Start past the scan's own SOS marker, or the search would stop at once.
  std::size_t end = scans[1] + 2;
  while (end + 1 < bytes.size()) {
    const auto marker = static_cast<unsigned char>(bytes[end + 1]);
    if (static_cast<unsigned char>(bytes[end]) == 0xFF && marker != 0 &&
        !(marker >= 0xD0 && marker <= 0xD7))
      break;
    ++end;
  }
  const std::string scan = bytes.substr(scans[1], end - scans[1]);
  std::string repeated;
  // `extra_scans` must not be negative: the cast would turn it into an enormous size. Zero leaves
  // the file as it was encoded.
  repeated.reserve(scan.size() * static_cast<std::size_t>(extra_scans));
  for (int i = 0; i < extra_scans; ++i) repeated += scan;
  bytes.insert(bytes.size() - 2, repeated);  // before the closing EOI
  return bytes;
}

// Pixels become palette indexes: 0 for red, 1 for blue and 2, black, for anything else. Green is
// not looked at, so (255, 255, 0) also counts as red.
std::string gif_bytes(const DecodedImage& rgb) {
  const std::array<GifColorType, 4> colours{{{255, 0, 0}, {0, 0, 255}, {0, 0, 0}, {255, 255, 255}}};
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, &gif_write, &error);
  if (gif == nullptr) throw std::runtime_error("gif fixture");
  // giflib needs a power-of-two palette size. The screen descriptor takes its own copy, so this
  // map is still ours to free at the end.
  ColorMapObject* map = GifMakeMapObject(4, colours.data());
  EGifPutScreenDesc(gif, static_cast<int>(rgb.width), static_cast<int>(rgb.height), 2, 0, map);
  EGifPutImageDesc(gif, 0, 0, static_cast<int>(rgb.width), static_cast<int>(rgb.height), false,
                   nullptr);
  std::vector<GifPixelType> line(rgb.width);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const std::uint8_t* pixel = &rgb.samples[(std::size_t{y} * rgb.width + x) * 3];
      line[x] = pixel[0] == 255 && pixel[2] == 0 ? 0 : pixel[2] == 255 && pixel[0] == 0 ? 1 : 2;
    }
    EGifPutLine(gif, line.data(), static_cast<int>(rgb.width));
  }
  // Closing writes the trailer and frees `gif`, so `out` is complete only from here on.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// Lossless, so the decoded picture has exactly these samples. A size of zero is the library's
// failure answer; otherwise its buffer is copied and given back with WebPFree.
std::string webp_bytes(const DecodedImage& rgb) {
  std::uint8_t* output = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGB(rgb.samples.data(), static_cast<int>(rgb.width),
                            static_cast<int>(rgb.height), static_cast<int>(rgb.width * 3), &output);
  if (size == 0) throw std::runtime_error("webp fixture");
  std::string bytes(reinterpret_cast<char*>(output), size);
  WebPFree(output);
  return bytes;
}

std::string bmp_bytes(const DecodedImage& rgb) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 and takes 16, a width
  // of 4 needs 12 and takes 12.
  const std::uint32_t stride = (rgb.width * 3 + 3) / 4 * 4;
  const std::uint32_t data = stride * rgb.height;
  std::string out = "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
  // pixels written below.
  put_le(out, 54 + data, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, rgb.width, 4);
  put_le(out, rgb.height, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
  for (std::uint32_t row = 0; row < rgb.height; ++row) {
    // A positive height in the header means the bottom row comes first, so rows are taken in
    // reverse; pixels are stored blue, green, red.
    const std::uint32_t y = rgb.height - 1 - row;
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const std::uint8_t* pixel = &rgb.samples[(std::size_t{y} * rgb.width + x) * 3];
      out.push_back(static_cast<char>(pixel[2]));
      out.push_back(static_cast<char>(pixel[1]));
      out.push_back(static_cast<char>(pixel[0]));
    }
    out.append(stride - rgb.width * 3, '\0');
  }
  return out;
}

// The GIF, WebP and BMP encoders read three 8-bit samples a pixel whatever `channels` says, so the
// picture must be 8-bit RGB to work for any format.
std::string picture_bytes(ImageFormat format, const DecodedImage& rgb) {
  switch (format) {
    case ImageFormat::png:
      return png_bytes(rgb);
    case ImageFormat::jpeg:
      return jpeg_bytes(rgb);
    case ImageFormat::gif:
      return gif_bytes(rgb);
    case ImageFormat::webp:
      return webp_bytes(rgb);
    case ImageFormat::bmp:
      return bmp_bytes(rgb);
  }
  return {};
}

}  // namespace tesselin::attachments::for_testing

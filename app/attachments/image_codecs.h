// The picture formats attachments understand: recognising them, reading their size from the
// header alone, decoding them from bytes in memory, a box-filter resize and the PNG encoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tesselin::attachments {

enum class ImageFormat { png, jpeg, gif, webp, bmp };

// By the leading bytes: PNG's eight-byte signature, FF D8 FF, "GIF87a"/"GIF89a",
// "RIFF" + four bytes + "WEBP", "BM".
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// By the file name's extension, case-insensitive (.png, .jpg/.jpeg/.jpe, .gif, .webp, .bmp).
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// "png", "jpg", "gif", "webp", "bmp".
std::string_view image_format_extension(ImageFormat format);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The width and height from the header, without decoding a pixel. Error "image_unreadable".
support::Result<ImageSize> read_image_size(ImageFormat format, std::string_view bytes);

// Pixels as a decoder gave them: 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA)
// channels of 8 or 16 bits, rows packed; 16-bit samples are native-endian pairs of bytes.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bit_depth = 8;
  std::vector<std::uint8_t> samples;
};

// A decoder's work grows with the pixels and, for a progressive JPEG, with its scans, each of
// which passes over the whole image again. Real encoders write a dozen or two; a stream
// that repeats one scan thousands of times costs seconds of work in a few hundred kilobytes.
inline constexpr int kMaxJpegScans = 300;

// What decode_image will hold for a picture, from its header alone: its size and the most
// bytes of samples it allocates (a JPEG counted as colour, a GIF or a BMP as four channels),
// so a caller can hold a picture to a budget in bytes before anything is decoded.
struct DecodeCost {
  ImageSize size;
  std::uint64_t sample_bytes = 0;
};
support::Result<DecodeCost> read_decode_cost(ImageFormat format, std::string_view bytes);

// Decodes the whole image. The size is checked against max_pixels from the same bytes
// before anything is decoded, so every decoder's work is bounded by max_pixels (and the
// JPEG decoder's also by kMaxJpegScans). Errors "image_unreadable", "image_too_large",
// "image_too_complex" (a JPEG past kMaxJpegScans).
support::Result<DecodedImage> decode_image(ImageFormat format, std::string_view bytes,
                                           std::uint64_t max_pixels);

// Each target pixel is the average of the source area it covers (a fraction of a source
// pixel when enlarging), rounded; channels and depth are kept. Both sizes must be >= 1.
DecodedImage box_resize(const DecodedImage& source, std::uint32_t width, std::uint32_t height);

// The picture in 8 bits as a PNG shows it: 16-bit samples, which the decoder gives as
// linear light with the colour premultiplied by the alpha, are un-premultiplied and put
// back into sRGB; 8-bit pictures come back unchanged.
DecodedImage to_eight_bits(const DecodedImage& image);

// PNG with the default compression. Error "png_encode_failed".
support::Result<std::string> encode_png(const DecodedImage& image);

}  // namespace tesselin::attachments

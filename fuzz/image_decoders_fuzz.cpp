// The picture decoders on arbitrary bytes, as a thumbnail is made: the size from the header,
// the whole decode within a pixel budget, the box-filter resize and the PNG encoder. None
// may crash, hang or read out of bounds; what a decoder answers must agree with the size
// its header gave, and a thumbnail must read back as the pixels it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "attachments/file_attachments.h"
#include "attachments/image_codecs.h"

namespace {

using namespace tesselin::attachments;

// Small enough that an input runs in milliseconds, large enough for every decoder's paths.
constexpr std::uint64_t kPixelBudget = 1 << 22;

void check(bool condition) {
  if (!condition) std::abort();
}

void exercise(ImageFormat format, std::string_view bytes) {
  const auto size = read_image_size(format, bytes);
  const auto decoded = decode_image(format, bytes, kPixelBudget);
  if (!decoded) return;
  // A decode succeeds only where the header could be read, and gives the header's size.
  check(size.has_value());
  check(decoded->width == size->width && decoded->height == size->height);
  check(decoded->channels >= 1 && decoded->channels <= 4);
  check(decoded->bit_depth == 8 || decoded->bit_depth == 16);
  check(decoded->samples.size() == std::size_t{decoded->width} * decoded->height *
                                       decoded->channels * (decoded->bit_depth / 8));

  const ThumbnailSize target = thumbnail_size(decoded->width, decoded->height);
  check(target.width >= 1 && target.width <= kThumbnailBound);
  check(target.height >= 1 && target.height <= kThumbnailBound);
  const DecodedImage thumbnail = box_resize(*decoded, target.width, target.height);
  const auto png = encode_png(thumbnail);
  check(png.has_value());
  const auto again = decode_image(ImageFormat::png, *png, kPixelBudget);
  check(again.has_value());
  check(again->width == thumbnail.width && again->height == thumbnail.height);
  check(again->channels == thumbnail.channels && again->bit_depth == thumbnail.bit_depth);
  // Eight-bit samples come back exactly (libpng's 16-bit form premultiplies its alpha).
  if (thumbnail.bit_depth == 8) check(again->samples == thumbnail.samples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte names a decoder to try the rest on whatever it looks like; the one the
  // signature names is tried as well, as the program does.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto chosen = static_cast<ImageFormat>(data[0] % 5);
  exercise(chosen, bytes);
  if (const auto sniffed = sniff_image_format(bytes); sniffed && *sniffed != chosen) {
    exercise(*sniffed, bytes);
  }
  return 0;
}

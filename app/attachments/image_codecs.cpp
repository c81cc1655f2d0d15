/*
 * Reads, scales and writes pictures held in memory. A format is first named from the signature or
 * the file extension; the size and the decoding cost can then be learned without decoding the
 * pixels. decode_image hands the bytes to one decoder for each format, which holds the picture to
 * max_pixels before it allocates the output. Decoded samples are interleaved and tightly packed,
 * in 8 bits or, for a 16-bit PNG, in linear light with premultiplied alpha. box_resize keeps that
 * layout, to_eight_bits reduces it and encode_png expects it.
 */
#include "attachments/image_codecs.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attachments/jpeg_shim.h"
#include "support/unicode.h"

namespace tesselin::attachments {
namespace {

auto unreadable(std::string_view what) {
  return support::fail("image_unreadable", std::string(what));
}
// A code of its own lets a caller tell a picture over the limit from a damaged one. The message is
// the size, such as "5000x5000".
auto too_large(ImageSize size) {
  return support::fail("image_too_large",
                       std::to_string(size.width) + "x" + std::to_string(size.height));
}

// substr stops at the end of the data, so input shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The caller must know that four bytes exist from `at`. The cast to an unsigned byte keeps values
// from 0x80 up from spreading their sign over the rest. Example: 2A 01 00 00 gives 298.
std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}
std::uint16_t read_le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

// --- PNG, through libpng's simplified interface: it catches libpng's own longjmp itself.

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  // The most significant byte comes first, as PNG stores chunk lengths: 00 00 01 00 is 256.
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The chunks a picture needs: the critical ones and those that say how to read its colours.
// libpng inflates every text chunk it meets, even for a size read, so a file of compressed
// zTXt chunks would cost gigabytes of inflating; the rest of what a file may carry (text,
// profiles, metadata, animation) is left out before libpng sees the bytes. A chunk list that
// runs past the end is passed on as it is, for libpng to refuse.
std::string png_essential_chunks(std::string_view bytes) {
  static constexpr std::array<std::string_view, 9> kKept = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS",
                                                            "gAMA", "sRGB", "cHRM", "sBIT"};
  constexpr std::size_t kSignature = 8;
  std::size_t at = std::min(kSignature, bytes.size());
  std::string out(bytes.substr(0, at));
  // A chunk has a length, a type and a checksum of four bytes each around its data, so 12 bytes is
  // the smallest one.
  while (at + 12 <= bytes.size()) {
    const std::uint64_t length = read_be32(bytes, at);
    // Written as a subtraction, which cannot wrap because the loop has checked that 12 bytes
    // remain. In a 100-byte file, a chunk at 33 may hold up to 55 bytes of data.
    if (length > bytes.size() - at - 12) break;
    const std::string_view type = bytes.substr(at + 4, 4);
    const std::size_t whole = 12 + static_cast<std::size_t>(length);
    if (std::find(kKept.begin(), kKept.end(), type) != kKept.end()) {
      // The chunk is copied whole, checksum included, so libpng can still verify it.
      out.append(bytes.substr(at, whole));
    }
    at += whole;
    // Whatever follows IEND is dropped, so trailing bytes never reach libpng.
    if (type == "IEND") return out;
  }
  out.append(bytes.substr(at));
  return out;
}

// Releases libpng's read state on every way out; png_image_free does nothing when no state is
// left. A copy would free the same state a second time, so copying is ruled out. The version must
// be set before the first call, or libpng refuses the structure.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

// `bytes` are what png_essential_chunks kept, and must outlive the read.
support::Result<ImageSize> png_size(const std::string& bytes, PngImage& png) {
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
    return unreadable("png header");
  }
  if (png.image.width == 0 || png.image.height == 0) return unreadable("png size");
  return ImageSize{png.image.width, png.image.height};
}

support::Result<DecodedImage> png_decode(std::string_view bytes, std::uint64_t max_pixels) {
  // Declared before `png` and so destroyed after it: libpng reads from this buffer until the read
  // is finished.
  const std::string essential = png_essential_chunks(bytes);
  PngImage png;
  auto size = png_size(essential, png);
  if (!size) return std::unexpected(std::move(size).error());
  if (std::uint64_t{size->width} * size->height > max_pixels) return too_large(*size);
  // The image's own layout, a palette expanded to the colours it holds.
  png.image.format &= ~static_cast<png_uint_32>(PNG_FORMAT_FLAG_COLORMAP);
  DecodedImage out;
  out.width = size->width;
  out.height = size->height;
  // Grey has one channel and colour three, and alpha adds one, so an even count means that alpha
  // is present. encode_png and to_eight_bits rely on this.
  out.channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(png.image.format));
  // libpng sets the linear flag for a 16-bit file. Its samples then arrive as linear light with
  // the colours multiplied by alpha, which is the form to_eight_bits undoes.
  out.bit_depth = (png.image.format & PNG_FORMAT_FLAG_LINEAR) != 0 ? 16 : 8;
  out.samples.resize(PNG_IMAGE_SIZE(png.image));
  // A row stride of 0 asks for rows without padding. No background colour is needed, because the
  // format keeps the alpha that the file has.
  if (png_image_finish_read(&png.image, nullptr, out.samples.data(), 0, nullptr) == 0) {
    return unreadable("png data");
  }
  return out;
}

// --- JPEG, through the C shim.

support::Result<DecodedImage> jpeg_decode(std::string_view bytes, std::uint64_t max_pixels) {
  ImageSize size;
  // The size is read before decoding so that an oversized picture can be reported with its
  // dimensions, which a failed decode would not provide here.
  if (tesselin_jpeg_size(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         &size.width, &size.height) != 0) {
    return unreadable("jpeg header");
  }
  if (std::uint64_t{size.width} * size.height > max_pixels) return too_large(size);
  DecodedImage out;
  unsigned char* pixels = nullptr;
  const int decoded = tesselin_jpeg_decode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           bytes.size(), max_pixels, kMaxJpegScans, &out.width,
                                           &out.height, &out.channels, &pixels);
  // Scans have a limit of their own because a progressive JPEG can go over the same pixels again
  // and again, so the pixel count alone does not bound the work.
  if (decoded == 2) {
    return support::fail("image_too_complex",
                         "more than " + std::to_string(kMaxJpegScans) + " jpeg scans");
  }
  if (decoded != 0) return unreadable("jpeg data");
  // Takes ownership before the copy below, which may throw when memory runs out; the shim's buffer
  // is then still freed.
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(pixels, &std::free);
  const std::size_t length = std::size_t{out.width} * out.height * out.channels;
  out.samples.assign(pixels, pixels + length);
  return out;
}

// --- GIF: the first frame, on the logical screen, as RGBA.

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

// Hands giflib at most what is left. A short count tells it that the input has ended, so a cut
// file turns into an error in giflib instead of a read past the buffer. The offset never exceeds
// the size, so the subtraction cannot wrap.
int gif_read(GifFileType* gif, GifByteType* into, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
  const std::size_t count = std::min(wanted, source->bytes.size() - source->offset);
  std::memcpy(into, source->bytes.data() + source->offset, count);
  source->offset += count;
  return static_cast<int>(count);
}

// unique_ptr does not call the deleter on null, so a failed open needs no special care.
struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps the address of `source` in UserData and reads through it on later calls, so the
// source must outlive the handle. The callers declare it first for that reason.
GifHandle gif_open(GifSource& source) {
  int error = 0;
  return GifHandle(DGifOpen(&source, &gif_read, &error));
}

support::Result<ImageSize> gif_size(std::string_view bytes) {
  GifSource source{bytes};
  GifHandle gif = gif_open(source);
  if (!gif || gif->SWidth <= 0 || gif->SHeight <= 0) return unreadable("gif header");
  return ImageSize{static_cast<std::uint32_t>(gif->SWidth),
                   static_cast<std::uint32_t>(gif->SHeight)};
}

support::Result<DecodedImage> gif_decode(std::string_view bytes, std::uint64_t max_pixels) {
  GifSource source{bytes};
  GifHandle gif = gif_open(source);
  if (!gif || gif->SWidth <= 0 || gif->SHeight <= 0) return unreadable("gif header");
  const ImageSize size{static_cast<std::uint32_t>(gif->SWidth),
                       static_cast<std::uint32_t>(gif->SHeight)};
  if (std::uint64_t{size.width} * size.height > max_pixels) return too_large(size);
  // Pixel indexes run from 0 to 255, so -1 means that no colour is transparent until an extension
  // names one.
  int transparent = -1;
  // Goes through the records up to the first image and returns from there, so later frames are not
  // decoded. Extensions on the way have to be read, as one of them may name the transparent
  // colour.
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return unreadable("gif record");
    if (record == TERMINATE_RECORD_TYPE) return unreadable("gif without a frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
        return unreadable("gif extension");
      // block[0] is the length of the block and its data starts at block[1]. The lowest bit there
      // says that block[4] holds the index of the transparent colour.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 &&
          (block[1] & 1) != 0) {
        transparent = block[4];
      }
      // An extension has to be read up to its end, which giflib reports as a null block; otherwise
      // the next record type would be taken from the middle of its data.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
          return unreadable("gif extension");
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return unreadable("gif frame");
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour map takes precedence over the one of the whole screen.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr || frame.Width <= 0 || frame.Height <= 0) return unreadable("gif frame");
    // A frame may claim more than the screen it is drawn on; its rows are held too.
    const ImageSize frame_size{static_cast<std::uint32_t>(frame.Width),
                               static_cast<std::uint32_t>(frame.Height)};
    // For instance, a 10 by 10 screen passes the check above, while a frame of 60000 by 60000 on
    // it would hold 3.6 billion indexes.
    if (std::uint64_t{frame_size.width} * frame_size.height > max_pixels) {
      return too_large(frame_size);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    std::vector<std::vector<GifPixelType>> rows(static_cast<std::size_t>(frame.Height));
    for (auto& row : rows) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
        return unreadable("gif data");
      row = line;
    }
    // Interlaced frames deliver rows in four passes.
    std::vector<int> order;
    // order[i] is the place in the frame of the i-th stored row. With 10 rows, the interlaced
    // order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9, so each row is still named exactly once.
    if (frame.Interlace) {
      for (auto [start, step] :
           std::array<std::pair<int, int>, 4>{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}}) {
        for (int y = start; y < frame.Height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.Height; ++y) order.push_back(y);
    }
    DecodedImage out;
    out.width = size.width;
    out.height = size.height;
    out.channels = 4;
    // Zero in all four channels is fully transparent, so what the frame does not cover stays
    // clear.
    out.samples.assign(std::size_t{size.width} * size.height * 4, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::int64_t y = std::int64_t{frame.Top} + order[i];
      // Rows and columns that fall outside the screen are skipped rather than refused, since a
      // frame may be larger than the screen or placed partly beyond it.
      if (y < 0 || y >= size.height) continue;
      for (int x = 0; x < frame.Width; ++x) {
        const std::int64_t column = std::int64_t{frame.Left} + x;
        if (column < 0 || column >= size.width) continue;
        const int index = rows[i][static_cast<std::size_t>(x)];
        // An index beyond the colour map is treated like the transparent one: the pixel stays
        // clear and nothing is read past the map.
        if (index == transparent || index >= colours->ColorCount) continue;
        const GifColorType& colour = colours->Colors[index];
        std::uint8_t* pixel = &out.samples[(static_cast<std::size_t>(y) * size.width + column) * 4];
        pixel[0] = colour.Red;
        pixel[1] = colour.Green;
        pixel[2] = colour.Blue;
        pixel[3] = 255;
      }
    }
    return out;
  }
}

// --- WebP.

support::Result<ImageSize> webp_size(std::string_view bytes) {
  int width = 0, height = 0;
  if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width,
                  &height) == 0 ||
      width <= 0 || height <= 0) {
    return unreadable("webp header");
  }
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

support::Result<DecodedImage> webp_decode(std::string_view bytes, std::uint64_t max_pixels) {
  auto size = webp_size(bytes);
  if (!size) return std::unexpected(std::move(size).error());
  if (std::uint64_t{size->width} * size->height > max_pixels) return too_large(*size);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return unreadable("webp header");
  DecodedImage out;
  out.width = size->width;
  out.height = size->height;
  // The size read above does not tell whether there is alpha, so the features are asked as well.
  // The answer decides both the channel count and which of the two decoding functions runs.
  out.channels = features.has_alpha ? 4 : 3;
  const std::size_t stride = std::size_t{out.width} * out.channels;
  out.samples.resize(stride * out.height);
  const std::uint8_t* done = features.has_alpha
                                 ? WebPDecodeRGBAInto(data, bytes.size(), out.samples.data(),
                                                      out.samples.size(), static_cast<int>(stride))
                                 : WebPDecodeRGBInto(data, bytes.size(), out.samples.data(),
                                                     out.samples.size(), static_cast<int>(stride));
  if (done == nullptr) return unreadable("webp data");
  return out;
}

// --- BMP, our own reader: uncompressed 1, 4, 8, 24 and 32 bits per pixel.

struct BmpLayout {
  ImageSize size;
  // Rows are normally stored from the bottom up; a negative height in the header marks the other
  // order.
  bool top_down = false;
  int bits = 0;
  std::uint32_t compression = 0;
  std::size_t header_end = 0;  // where a palette or bit masks start
  std::uint32_t data_offset = 0;
  std::uint32_t colours_used = 0;
  bool core = false;  // the old 12-byte header: 3-byte palette entries
};

// Handles two kinds of header: the 12-byte one with 16-bit sides, and those of 40 bytes or more
// with 32-bit sides. Offsets count from the start of the file, where 14 bytes of file header come
// first.
support::Result<BmpLayout> bmp_layout(std::string_view bytes) {
  // 26 bytes are the file header and the shortest picture header, 14 and 12, so the fixed reads of
  // the 12-byte case stay inside the data.
  if (bytes.size() < 26 || !starts_with(bytes, "BM")) return unreadable("bmp header");
  BmpLayout layout;
  layout.data_offset = read_le32(bytes, 10);
  const std::uint32_t header = read_le32(bytes, 14);
  if (header == 12) {
    layout.core = true;
    layout.size = {read_le16(bytes, 18), read_le16(bytes, 20)};
    layout.bits = read_le16(bytes, 24);
  } else if (header >= 40 && bytes.size() >= 14 + std::size_t{40}) {
    const auto width = static_cast<std::int32_t>(read_le32(bytes, 18));
    const auto height = static_cast<std::int32_t>(read_le32(bytes, 22));
    // A negative height is valid: -200 means 200 rows stored from the top down. A negative width
    // has no such meaning and is refused.
    if (width <= 0 || height == 0 || height == INT32_MIN) return unreadable("bmp size");
    layout.size = {static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height < 0 ? -std::int64_t{height} : height)};
    layout.top_down = height < 0;
    layout.bits = read_le16(bytes, 28);
    layout.compression = read_le32(bytes, 30);
    layout.colours_used = read_le32(bytes, 46);
  } else {
    return unreadable("bmp header");
  }
  // The length is the file's own claim and may reach past its end; bmp_decode compares the end of
  // the palette with the file size before it reads one.
  layout.header_end = 14 + std::size_t{header};
  if (layout.size.width == 0 || layout.size.height == 0) return unreadable("bmp size");
  return layout;
}

// A mask of eight contiguous bits gives its shift; anything else is refused.
std::optional<int> byte_mask_shift(std::uint32_t mask) {
  for (int shift = 0; shift <= 24; shift += 8) {
    // The mask must also lie on a byte boundary: 0x00FF0000 gives 16, while 0x00000FF0 gives
    // nothing.
    if (mask == (0xFFu << shift)) return shift;
  }
  return std::nullopt;
}

support::Result<DecodedImage> bmp_decode(std::string_view bytes, std::uint64_t max_pixels) {
  auto layout = bmp_layout(bytes);
  if (!layout) return std::unexpected(std::move(layout).error());
  const ImageSize size = layout->size;
  if (std::uint64_t{size.width} * size.height > max_pixels) return too_large(size);
  const int bits = layout->bits;
  const bool palette = bits == 1 || bits == 4 || bits == 8;
  // A shift of -1 means no alpha. The picture then gets three channels, and the fourth byte of a
  // 32-bit pixel is ignored.
  std::array<int, 4> shifts{16, 8, 0, -1};  // R, G, B, A within a 32-bit pixel
  if (layout->compression == 3 && bits == 32) {
    // The masks follow the 40-byte header, or sit at the same place inside a longer one.
    constexpr std::size_t masks = 14 + 40;
    if (bytes.size() < masks + 12) return unreadable("bmp masks");
    for (int i = 0; i < 3; ++i) {
      auto shift = byte_mask_shift(read_le32(bytes, masks + 4 * i));
      if (!shift) return unreadable("bmp masks");
      shifts[i] = *shift;
    }
    // A fourth mask, for alpha, is part of the header only from 56 bytes on. After a shorter
    // header the same place can already hold other data.
    if (layout->header_end >= 14 + 56 && bytes.size() >= masks + 16) {
      const std::uint32_t alpha = read_le32(bytes, masks + 12);
      if (alpha != 0) {
        auto shift = byte_mask_shift(alpha);
        if (!shift) return unreadable("bmp masks");
        shifts[3] = *shift;
      }
    }
  } else if (layout->compression != 0 || !(palette || bits == 24 || bits == 32)) {
    // Compressed rows end here, and so do 16-bit pixels, with or without masks.
    return unreadable("bmp compression or depth not supported");
  }
  std::vector<std::array<std::uint8_t, 3>> colours;
  if (palette) {
    const std::size_t entry = layout->core ? 3 : 4;
    // A count of zero stands for the full palette, such as 256 colours for 8 bits. A larger count
    // is cut to that, because no index can reach further.
    std::size_t count = layout->colours_used != 0 ? layout->colours_used : (std::size_t{1} << bits);
    count = std::min(count, std::size_t{1} << bits);
    if (layout->header_end + count * entry > bytes.size()) return unreadable("bmp palette");
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = layout->header_end + i * entry;
      // Entries are stored as blue, green, red and are turned round here. The fourth byte of a
      // longer entry is not used.
      colours.push_back({static_cast<std::uint8_t>(bytes[at + 2]),
                         static_cast<std::uint8_t>(bytes[at + 1]),
                         static_cast<std::uint8_t>(bytes[at])});
    }
  }
  // Rows are padded to a multiple of four bytes. Three pixels of 24 bits are 72 bits, and (72 +
  // 31) / 32 is 3 words, so 12 bytes instead of 9.
  const std::uint64_t stride = (std::uint64_t{size.width} * bits + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap. Once both tests pass, the rows
  // read below lie inside the file.
  if (layout->data_offset > bytes.size() ||
      stride * size.height > bytes.size() - layout->data_offset) {
    return unreadable("bmp data");
  }
  DecodedImage out;
  out.width = size.width;
  out.height = size.height;
  out.channels = shifts[3] >= 0 ? 4 : 3;
  out.samples.resize(std::size_t{size.width} * size.height * out.channels);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    // The output runs from the top down, so with 10 rows stored bottom up, output row 0 comes from
    // stored row 9.
    const std::uint32_t source_row = layout->top_down ? y : size.height - 1 - y;
    const auto* row = reinterpret_cast<const std::uint8_t*>(bytes.data()) + layout->data_offset +
                      stride * source_row;
    std::uint8_t* target = &out.samples[std::size_t{y} * size.width * out.channels];
    for (std::uint32_t x = 0; x < size.width; ++x, target += out.channels) {
      if (palette) {
        const std::size_t bit = std::size_t{x} * bits;
        // The leftmost pixel sits in the highest bits of a byte. With 4 bits and x = 3, the pixel
        // starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, which is the lower half.
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // A palette may hold fewer colours than the depth allows, so an index can still point past
        // its end.
        if (index >= colours.size()) return unreadable("bmp palette index");
        std::copy(colours[index].begin(), colours[index].end(), target);
      } else if (bits == 24) {
        target[0] = row[x * 3 + 2];
        target[1] = row[x * 3 + 1];
        target[2] = row[x * 3];
      } else {
        // The four bytes are joined as a little-endian number, because the masks describe that
        // number. The top byte is widened to unsigned first, so that shifting it by 24 does not
        // reach the sign bit of an int.
        const std::uint32_t pixel = row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16) |
                                    (std::uint32_t{row[x * 4 + 3]} << 24);
        for (int c = 0; c < out.channels; ++c)
          target[c] = static_cast<std::uint8_t>(pixel >> shifts[c]);
      }
    }
  }
  return out;
}

// --- The box filter.

struct Span {
  std::uint32_t first = 0;
  std::vector<double> weights;  // for first, first + 1, ...
};

// The part of each source pixel that target pixel i covers, for i in [0, target).
std::vector<Span> spans(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> out(target);
  // From 5 pixels to 2 the scale is 2.5. Target 0 covers 0 to 2.5 with weights 1, 1, 0.5; target 1
  // starts in source pixel 2 with weights 0.5, 1, 1. A scale below 1 enlarges, and neighbouring
  // targets then share source pixels.
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double begin = i * scale;
    // Rounding could carry the last end slightly past the source, so it is capped.
    const double end = std::min(static_cast<double>(source), (i + 1) * scale);
    Span& span = out[i];
    span.first = std::min(static_cast<std::uint32_t>(begin), source - 1);
    for (std::uint32_t s = span.first; s < source && s < end; ++s) {
      const double covered = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
      if (covered > 0) {
        span.weights.push_back(covered);
      } else if (span.weights.empty()) {
        // A pixel without overlap before the first weight moves the start along, so that
        // weights[0] keeps belonging to `first`.
        ++span.first;
      }
    }
    // Keeps the list from being empty, since resize_samples divides by the sum of the weights.
    if (span.weights.empty()) span.weights.push_back(1.0);
  }
  return out;
}

// Averages each source row across first, then adds it to the output row in proportion to how much
// of it that row covers. Sample must match the bit depth, because the byte buffers are read and
// written as arrays of it.
template <class Sample>
void resize_samples(const DecodedImage& source, DecodedImage& out) {
  const auto columns = spans(source.width, out.width);
  const auto rows = spans(source.height, out.height);
  const int channels = source.channels;
  const auto* in = reinterpret_cast<const Sample*>(source.samples.data());
  auto* target = reinterpret_cast<Sample*>(out.samples.data());
  std::vector<double> line(std::size_t{out.width} * channels);
  std::vector<double> sum(line.size());
  for (std::uint32_t ty = 0; ty < out.height; ++ty) {
    std::fill(sum.begin(), sum.end(), 0.0);
    double row_total = 0;
    const Span& vertical = rows[ty];
    for (std::size_t r = 0; r < vertical.weights.size(); ++r) {
      const Sample* row = in + std::size_t{vertical.first + r} * source.width * channels;
      for (std::uint32_t tx = 0; tx < out.width; ++tx) {
        const Span& horizontal = columns[tx];
        for (int c = 0; c < channels; ++c) {
          double value = 0, total = 0;
          for (std::size_t k = 0; k < horizontal.weights.size(); ++k) {
            value += horizontal.weights[k] * row[std::size_t{horizontal.first + k} * channels + c];
            total += horizontal.weights[k];
          }
          // The weights add up to the scale rather than to 1, 2.5 in the case of 5 pixels to 2, so
          // the row's sum is divided by their total. The same is done for the rows with row_total.
          sum[std::size_t{tx} * channels + c] += vertical.weights[r] * value / total;
        }
      }
      row_total += vertical.weights[r];
    }
    Sample* out_row = target + std::size_t{ty} * out.width * channels;
    for (std::size_t i = 0; i < sum.size(); ++i) {
      // A weighted mean stays within the range of its samples, so after rounding to the nearest
      // value it fits the type again.
      out_row[i] = static_cast<Sample>(std::lround(sum[i] / row_total));
    }
  }
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::gif;
  // RIFF is a container that sound and video files use too, so the four letters at byte 8 have to
  // match as well.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageFormat::webp;
  }
  // Two letters are weak evidence: a text that starts with BM is also called a bitmap here, and
  // bmp_layout has to look closer.
  if (starts_with(bytes, "BM")) return ImageFormat::bmp;
  return std::nullopt;
}

// Judges by the name alone, without regard to ASCII case, so the decoder still has to confirm the
// answer.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
  const std::string extension = support::to_ascii_lower(path.extension().string());
  if (extension == ".png") return ImageFormat::png;
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") return ImageFormat::jpeg;
  if (extension == ".gif") return ImageFormat::gif;
  if (extension == ".webp") return ImageFormat::webp;
  if (extension == ".bmp") return ImageFormat::bmp;
  return std::nullopt;
}

// All spellings of the JPEG extension accepted above come back as the single form "jpg", and none
// of the results has a leading dot.
std::string_view image_format_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "png";
    case ImageFormat::jpeg:
      return "jpg";
    case ImageFormat::gif:
      return "gif";
    case ImageFormat::webp:
      return "webp";
    case ImageFormat::bmp:
      return "bmp";
  }
  return "";
}

support::Result<ImageSize> read_image_size(ImageFormat format, std::string_view bytes) {
  switch (format) {
    case ImageFormat::png: {
      // Filtered as in png_decode, so the size comes from the same chunks that would be decoded.
      const std::string essential = png_essential_chunks(bytes);
      PngImage png;
      return png_size(essential, png);
    }
    case ImageFormat::jpeg: {
      ImageSize size;
      if (tesselin_jpeg_size(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             &size.width, &size.height) != 0) {
        return unreadable("jpeg header");
      }
      return size;
    }
    case ImageFormat::gif:
      return gif_size(bytes);
    case ImageFormat::webp:
      return webp_size(bytes);
    case ImageFormat::bmp: {
      auto layout = bmp_layout(bytes);
      if (!layout) return std::unexpected(std::move(layout).error());
      return layout->size;
    }
  }
  return unreadable("format");
}

support::Result<DecodeCost> read_decode_cost(ImageFormat format, std::string_view bytes) {
  // The cost is the size of the decoded samples in bytes: 1000 by 500 at 4 bytes a pixel is
  // 2,000,000. The first factor is widened so that the product is formed in 64 bits.
  const auto cost = [](ImageSize size, std::uint64_t bytes_per_pixel) {
    return DecodeCost{size, std::uint64_t{size.width} * size.height * bytes_per_pixel};
  };
  switch (format) {
    case ImageFormat::png: {
      // The layout png_decode asks libpng for: the image's own, a palette expanded.
      const std::string essential = png_essential_chunks(bytes);
      PngImage png;
      auto size = png_size(essential, png);
      if (!size) return std::unexpected(std::move(size).error());
      const png_uint_32 layout =
          png.image.format & ~static_cast<png_uint_32>(PNG_FORMAT_FLAG_COLORMAP);
      // The pixel size includes the sample width, so 16-bit RGBA counts 8 bytes and 8-bit grey 1.
      return cost(*size, PNG_IMAGE_PIXEL_SIZE(layout));
    }
    case ImageFormat::webp: {
      auto size = webp_size(bytes);
      if (!size) return std::unexpected(std::move(size).error());
      WebPBitstreamFeatures features{};
      if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                          &features) != VP8_STATUS_OK) {
        return unreadable("webp header");
      }
      return cost(*size, features.has_alpha ? 4 : 3);
    }
    case ImageFormat::jpeg: {
      auto size = read_image_size(format, bytes);
      if (!size) return std::unexpected(std::move(size).error());
      // Three bytes a pixel are assumed here, whatever channel count the shim reports when it
      // decodes.
      return cost(*size, 3);
    }
    case ImageFormat::gif:
    case ImageFormat::bmp: {
      auto size = read_image_size(format, bytes);
      if (!size) return std::unexpected(std::move(size).error());
      // A GIF is decoded to RGBA, so 4 is exact. A BMP gives three or four channels, so for it 4
      // is the upper bound.
      return cost(*size, 4);
    }
  }
  return unreadable("format");
}

support::Result<DecodedImage> decode_image(ImageFormat format, std::string_view bytes,
                                           std::uint64_t max_pixels) {
  switch (format) {
    case ImageFormat::png:
      return png_decode(bytes, max_pixels);
    case ImageFormat::jpeg:
      return jpeg_decode(bytes, max_pixels);
    case ImageFormat::gif:
      return gif_decode(bytes, max_pixels);
    case ImageFormat::webp:
      return webp_decode(bytes, max_pixels);
    case ImageFormat::bmp:
      return bmp_decode(bytes, max_pixels);
  }
  return unreadable("format");
}

DecodedImage box_resize(const DecodedImage& source, std::uint32_t width, std::uint32_t height) {
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.channels = source.channels;
  out.bit_depth = source.bit_depth;
  // samples counts bytes, so 16-bit pictures need two for each sample: 256 by 256 RGBA takes
  // 524,288 bytes.
  out.samples.resize(std::size_t{width} * height * source.channels * (source.bit_depth / 8));
  if (source.bit_depth == 16) {
    resize_samples<std::uint16_t>(source, out);
  } else {
    resize_samples<std::uint8_t>(source, out);
  }
  return out;
}

support::Result<std::string> encode_png(const DecodedImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png_uint_32 format = 0;
  // The channel count is translated back into libpng's flags, the reverse of what png_decode does.
  // The linear flag makes libpng write a 16-bit file.
  if (image.channels == 2 || image.channels == 4) format |= PNG_FORMAT_FLAG_ALPHA;
  if (image.channels >= 3) format |= PNG_FORMAT_FLAG_COLOR;
  if (image.bit_depth == 16) format |= PNG_FORMAT_FLAG_LINEAR;
  png.format = format;
  png_alloc_size_t length = 0;
  // With no buffer, the first call only finds out the length, and the second call writes into a
  // string of that size.
  if (png_image_write_to_memory(&png, nullptr, &length, 0, image.samples.data(), 0, nullptr) == 0) {
    return support::fail("png_encode_failed", png.message);
  }
  std::string bytes(length, '\0');
  if (png_image_write_to_memory(&png, bytes.data(), &length, 0, image.samples.data(), 0, nullptr) ==
      0) {
    return support::fail("png_encode_failed", png.message);
  }
  // The second call sets length to the bytes it really wrote, so the string is cut to match.
  bytes.resize(length);
  return bytes;
}

DecodedImage to_eight_bits(const DecodedImage& image) {
  if (image.bit_depth != 16) return image;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  out.channels = image.channels;
  out.bit_depth = 8;
  const std::size_t channels = static_cast<std::size_t>(image.channels);
  const bool alpha = channels == 2 || channels == 4;
  const std::size_t colours = alpha ? channels - 1 : channels;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  out.samples.resize(pixels * channels);
  // `at` counts samples, not bytes. The value is copied out because the buffer is a vector of
  // bytes.
  const auto sample = [&image](std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, image.samples.data() + at * 2, 2);
    return value;
  };
  const auto byte = [](double unit) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255.0));
  };
  // The sRGB curve, with its straight piece near black. Half of the linear light becomes about
  // 0.735, so dark tones get more of the 256 steps.
  const auto srgb = [](double linear) {
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::size_t first = p * channels;
    const double a = alpha ? sample(first + colours) / 65535.0 : 1.0;
    for (std::size_t c = 0; c < colours; ++c) {
      const double premultiplied = sample(first + c) / 65535.0;
      // The division by alpha must come before the curve, because the colours were multiplied in
      // linear light. The cap at 1 covers a colour larger than its alpha, and a fully transparent
      // pixel becomes black without a division by zero.
      out.samples[first + c] = a <= 0.0 ? 0 : byte(srgb(std::min(1.0, premultiplied / a)));
    }
    // Alpha is a share, not an amount of light, so it is scaled to 8 bits without the curve.
    if (alpha) out.samples[first + colours] = byte(a);
  }
  return out;
}

}  // namespace tesselin::attachments

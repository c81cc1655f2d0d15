// The thumbnails of one attachment call and the decoders on hostile pictures, each against
// what the same work costs without the bound that now holds it, in the same run:
//   - 32 large 16-bit RGBA PNGs (4000 x 5000, a smooth gradient) in one call, within the
//     call's pixel budget and with no budget at all;
//   - a blank 4000 x 5000 progressive JPEG that repeats one scan 5,000 times, refused past
//     the decoder's scan limit, against libjpeg decoding it by itself and against one of 300
//     scans (what the limit still lets through);
//   - a PNG of 2,000 compressed text chunks, each inflating to 7.9 MB, whose size is read,
//     against libpng reading the same header by itself.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "attachments/file_attachments.h"
#include "attachments/image_codecs.h"
#include "attachments/testing/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace tesselin::attachments;

fs::path folder() {
  static const fs::path made = [] {
    const fs::path path = fs::temp_directory_path() / "tesselin-picture-bench";
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }();
  return made;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const std::vector<fs::path>& large_pngs() {
  static const std::vector<fs::path> paths = [] {
    DecodedImage image{4000, 5000, 4, 16, {}};
    image.samples.resize(std::size_t{4000} * 5000 * 8);
    auto* samples = reinterpret_cast<std::uint16_t*>(image.samples.data());
    for (std::uint32_t y = 0; y < 5000; ++y) {
      for (std::uint32_t x = 0; x < 4000; ++x) {
        std::uint16_t* pixel = samples + (std::size_t{y} * 4000 + x) * 4;
        pixel[0] = static_cast<std::uint16_t>(x * 16);
        pixel[1] = static_cast<std::uint16_t>(y * 13);
        pixel[2] = 30000;
        pixel[3] = 65535;
      }
    }
    const std::string bytes = for_testing::png_bytes(image);
    std::vector<fs::path> out;
    for (int i = 0; i < 32; ++i) {
      out.push_back(folder() / ("large-" + std::to_string(i) + ".png"));
      write(out.back(), bytes);
    }
    return out;
  }();
  return paths;
}

void thumbnails(benchmark::State& state, std::uint64_t budget) {
  const auto& paths = large_pngs();
  for (auto _ : state) {
    auto selection = resolve_attachment_paths("bench", paths);
    make_attachment_thumbnails(*selection, budget);
    int made = 0;
    for (const auto& record : selection->attachments) made += record.thumbnail ? 1 : 0;
    state.counters["thumbnails"] = made;
  }
}

void BM_ThirtyTwoLargePngsWithinTheCallBudget(benchmark::State& state) {
  thumbnails(state, kThumbnailPixelsPerCall);
}
void BM_ThirtyTwoLargePngsWithNoBudget(benchmark::State& state) {
  thumbnails(state, std::numeric_limits<std::uint64_t>::max());
}

void jpeg(benchmark::State& state, int extra_scans) {
  const std::string bytes =
      for_testing::progressive_jpeg_bytes(for_testing::grey_picture(4000, 5000, 0), extra_scans);
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    auto decoded = decode_image(ImageFormat::jpeg, bytes, kMaxThumbnailPixels);
    benchmark::DoNotOptimize(decoded);
  }
}

void BM_JpegRepeatingOneScan5000Times(benchmark::State& state) { jpeg(state, 5000); }
void BM_JpegOf300ScansAtTheLimit(benchmark::State& state) { jpeg(state, kMaxJpegScans - 6); }

// libjpeg by itself, with no limit on the scans: the cost the limit takes away.
void BM_JpegRepeatingOneScan5000TimesInLibjpegAlone(benchmark::State& state) {
  const std::string bytes =
      for_testing::progressive_jpeg_bytes(for_testing::grey_picture(4000, 5000, 0), 5000);
  for (auto _ : state) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    error.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<unsigned char> row(std::size_t{info.output_width} * info.output_components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW at = row.data();
      jpeg_read_scanlines(&info, &at, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
  }
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, std::uint32_t value) {
  for (int b = 3; b >= 0; --b) out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
}

const std::string& text_chunk_png() {
  static const std::string bomb = [] {
    const std::string plain = for_testing::png_bytes(for_testing::grey_picture(16, 16));
    // The IDAT of a PNG of 7.9 MB of zeros is a zlib stream of them: each chunk's text.
    DecodedImage zeros{2810, 2810, 1, 8, std::vector<std::uint8_t>(std::size_t{2810} * 2810, 0)};
    const std::string packed = for_testing::png_bytes(zeros);
    const std::size_t idat = packed.find("IDAT");
    const std::uint32_t length = (std::uint32_t{std::uint8_t(packed[idat - 4])} << 24) |
                                 (std::uint32_t{std::uint8_t(packed[idat - 3])} << 16) |
                                 (std::uint32_t{std::uint8_t(packed[idat - 2])} << 8) |
                                 std::uint8_t(packed[idat - 1]);
    const std::string stream = packed.substr(idat + 4, length);
    std::string chunks;
    for (int i = 0; i < 2000; ++i) {
      const std::string body = "zTXt" + ("k" + std::to_string(i)) + std::string("\0\0", 2) + stream;
      put_be32(chunks, static_cast<std::uint32_t>(body.size() - 4));
      chunks += body;
      put_be32(chunks, crc32_of(body));
    }
    return plain.substr(0, 33) + chunks + plain.substr(33);
  }();
  return bomb;
}

void BM_PngOf2000CompressedTextChunks(benchmark::State& state) {
  const std::string& bomb = text_chunk_png();
  state.counters["bytes"] = static_cast<double>(bomb.size());
  for (auto _ : state) {
    auto size = read_image_size(ImageFormat::png, bomb);
    if (!size) state.SkipWithError("the size was not read");
    benchmark::DoNotOptimize(size);
  }
}

// libpng's own reading of the same header: every text chunk inflated.
void BM_PngOf2000CompressedTextChunksInLibpngAlone(benchmark::State& state) {
  const std::string& bomb = text_chunk_png();
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, bomb.data(), bomb.size());
    png_image_free(&image);
  }
}

}  // namespace

BENCHMARK(BM_ThirtyTwoLargePngsWithinTheCallBudget)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ThirtyTwoLargePngsWithNoBudget)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JpegRepeatingOneScan5000Times)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JpegRepeatingOneScan5000TimesInLibjpegAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_JpegOf300ScansAtTheLimit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngOf2000CompressedTextChunks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngOf2000CompressedTextChunksInLibpngAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

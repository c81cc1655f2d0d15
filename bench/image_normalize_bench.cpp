// Normalizing a chosen picture to its 512 x 512 PNG, against decoding the same picture
// alone, in the same run: the time and the peak resident memory of each, each in a process
// of its own. The extreme shapes (a 16384 x 1 strip, a 1 x 16384 column) and a refused
// header show that the resampler's memory follows the kept square, not the scaled size.
//
//   image_normalize_bench                      every picture, both ways
//   image_normalize_bench --one <picture> <decode|normalize>   prints {"seconds","peakRssMB"}
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/image_codecs.h"
#include "attachments/local_image_store.h"
#include "child_measurement.h"

namespace {

using nlohmann::json;
using tesselin::bench::peak_rss_mb;
using tesselin::bench::run_child;
namespace attachments = tesselin::attachments;

constexpr int kRuns = 3;

attachments::DecodedImage gradient(std::uint32_t width, std::uint32_t height, int channels) {
  attachments::DecodedImage image{width, height, channels, 8, {}};
  image.samples.resize(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &image.samples[(std::size_t{y} * width + x) * channels];
      for (int c = 0; c < channels; ++c) {
        pixel[c] = static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c)) & 0xFF);
      }
    }
  }
  return image;
}

std::string png(const attachments::DecodedImage& image) {
  auto bytes = attachments::encode_png(image);
  return bytes ? *bytes : std::string();
}

// A PNG header claiming 100000 x 100000 RGBA, nothing behind it.
std::string huge_header() {
  std::string bytes = png(gradient(1, 1, 4));
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>(100000u >> (24 - 8 * i));
    bytes[20 + i] = static_cast<char>(100000u >> (24 - 8 * i));
  }
  return bytes;
}

struct Picture {
  const char* name;
  std::string (*make)();
};

const std::vector<Picture>& pictures() {
  static const std::vector<Picture> all{
      {"photo-4000x3000-rgb", [] { return png(gradient(4000, 3000, 3)); }},
      {"strip-16384x1-rgba", [] { return png(gradient(16384, 1, 4)); }},
      {"column-1x16384-rgba", [] { return png(gradient(1, 16384, 4)); }},
      {"square-8192x8192-grey", [] { return png(gradient(8192, 8192, 1)); }},
      {"header-100000x100000", [] { return huge_header(); }},
  };
  return all;
}

int run_one(const std::string& name, const std::string& way) {
  for (const Picture& picture : pictures()) {
    if (name != picture.name) continue;
    const std::string bytes = picture.make();
    // What making the input cost is not the measurement's.
    const double before = peak_rss_mb();
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      const auto started = std::chrono::steady_clock::now();
      if (way == "decode") {
        static_cast<void>(attachments::decode_image(attachments::ImageFormat::png, bytes,
                                                    std::uint64_t{1} << 28));
      } else {
        static_cast<void>(attachments::normalize_image_bytes(bytes));
      }
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::cout
        << json{{"seconds", best}, {"peakRssMB", peak_rss_mb()}, {"inputRssMB", before}}.dump()
        << '\n';
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return run_one(argv[2], argv[3]);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::printf("%-24s %22s %22s %8s\n", "picture", "decode s / peak MB", "normalize s / peak MB",
              "time x");
  for (const Picture& picture : pictures()) {
    const json decoded = run_child(self, {"--one", picture.name, "decode"});
    const json normalized = run_child(self, {"--one", picture.name, "normalize"});
    if (decoded.is_null() || normalized.is_null()) {
      std::printf("%-24s failed\n", picture.name);
      continue;
    }
    const double decode_s = decoded["seconds"].get<double>();
    const double normalize_s = normalized["seconds"].get<double>();
    std::printf("%-24s %10.3f / %9.1f %10.3f / %9.1f %8.2f\n", picture.name, decode_s,
                decoded["peakRssMB"].get<double>(), normalize_s,
                normalized["peakRssMB"].get<double>(), decode_s > 0 ? normalize_s / decode_s : 0);
  }
  return 0;
}

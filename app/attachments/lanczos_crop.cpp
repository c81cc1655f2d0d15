/*
 * Scales an image with a Lanczos filter until it covers a square and keeps the centred square of
 * that side. The geometry is settled first; from it come lists of weighted source samples for each
 * output column and row. Each source row in use is filtered across once and added into the output
 * rows it feeds, so only the kept part is computed. Sums stay in double precision and are rounded
 * once, when stored. Colour is weighted by alpha while it is filtered, so transparent pixels do
 * not bleed into their neighbours.
 */
#include "attachments/lanczos_crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

namespace tesselin::attachments {
namespace {

// Half the filter's width in samples, before any stretching.
constexpr double kRadius = 3.0;

double sinc(double x) {
  // The limit at zero, where the formula below would divide zero by zero.
  if (x == 0.0) return 1.0;
  const double angle = std::numbers::pi * x;
  return std::sin(angle) / angle;
}

// The weight is 1 at the centre and negative between 1 and 2, so a filtered value can fall outside
// the range of its inputs; store clamps it.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x >= kRadius) return 0.0;
  return sinc(x) * sinc(x / kRadius);
}

struct Tap {
  std::uint32_t index = 0;
  double weight = 0.0;
};
using Taps = std::vector<Tap>;

// The source samples, and their weights, behind `count` consecutive samples of the scaled
// line starting at `offset`. A sample's centre maps back by the ratio of the sizes; when
// the line shrinks, the filter is stretched by the same ratio so every source sample
// counts. Taps past an edge take the edge sample, and the weights of each output add to 1.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t scaled, std::uint32_t offset,
                           std::uint32_t count) {
  // With 100 samples scaled to 50, scale is 2 and support 6. Output 0 has its centre at 0.5 and
  // reaches from -5 to 6; positions -5 to 0 all fall on sample 0, which leaves 7 taps. When the
  // line grows, stretch stays 1 and the filter keeps its own width.
  const double scale = static_cast<double>(source) / scaled;
  const double stretch = std::max(1.0, scale);
  const double support = kRadius * stretch;
  const auto clamp_index = [source](std::int64_t at) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(at, 0, std::int64_t{source} - 1));
  };
  std::vector<Taps> out(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double centre = (static_cast<double>(offset) + i + 0.5) * scale - 0.5;
    const auto first = static_cast<std::int64_t>(std::ceil(centre - support));
    const auto last = static_cast<std::int64_t>(std::floor(centre + support));
    Taps& taps = out[i];
    double total = 0.0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double weight = lanczos3((static_cast<double>(s) - centre) / stretch);
      if (weight == 0.0) continue;
      const std::uint32_t at = clamp_index(s);
      // Clamped indices only repeat next to each other, at either edge.
      if (!taps.empty() && taps.back().index == at) {
        taps.back().weight += weight;
      } else {
        taps.push_back({at, weight});
      }
      total += weight;
    }
    // Falls back to the nearest sample, so no output is left without a tap. The crop reads the
    // front and back taps unchecked and depends on this.
    if (taps.empty() || total <= 0.0) {
      taps.assign(1, Tap{clamp_index(std::llround(centre)), 1.0});
      continue;
    }
    for (Tap& tap : taps) tap.weight /= total;
  }
  return out;
}

// Reads 8-bit or 16-bit samples through one call. It borrows the image's buffer, so the image must
// outlive it, and the index counts samples, not bytes.
class Samples {
 public:
  explicit Samples(const DecodedImage& image)
      : data_(image.samples.data()), wide_(image.bit_depth == 16) {}
  double at(std::size_t index) const {
    if (!wide_) return data_[index];
    std::uint16_t value = 0;
    // Copied bytewise because the byte buffer promises no alignment for a 16-bit read.
    std::memcpy(&value, data_ + index * 2, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  bool wide_;
};

void store(DecodedImage& image, std::size_t index, double value, double maximum) {
  // Clamped before the cast, since converting a double outside the integer type's range is
  // undefined.
  const double clamped = std::clamp(std::round(value), 0.0, maximum);
  if (image.bit_depth == 16) {
    const auto sample = static_cast<std::uint16_t>(clamped);
    std::memcpy(image.samples.data() + index * 2, &sample, sizeof sample);
  } else {
    image.samples[index] = static_cast<std::uint8_t>(clamped);
  }
}

}  // namespace

// The larger ratio makes both lines at least as long as the side. For 400 by 200 and side 100 the
// ratios are 0.25 and 0.5, so the scaled size is 200 by 100 and x is 50. Width and height must not
// be zero, as both are divisors.
CoverCrop cover_crop(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  const double ratio =
      std::max(static_cast<double>(side) / width, static_cast<double>(side) / height);
  const auto scaled = [ratio](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(length * ratio)));
  };
  CoverCrop crop{scaled(width), scaled(height), 0, 0};
  // Compared as products, so the choice never rests on a rounded quotient.
  if (std::uint64_t{side} * crop.scaled_height > std::uint64_t{crop.scaled_width} * side) {
    // An odd excess leaves its extra sample at the far end: 3 samples too many give an offset of
    // 1.
    crop.y = (crop.scaled_height - side) / 2;
  } else {
    crop.x = (crop.scaled_width - side) / 2;
  }
  return crop;
}

// `side` must be at least 1 and the source not empty, because the first and last taps are read
// without a check.
DecodedImage lanczos3_cover_crop(const DecodedImage& source, std::uint32_t side) {
  const CoverCrop crop = cover_crop(source.width, source.height, side);
  const std::vector<Taps> columns = taps_for(source.width, crop.scaled_width, crop.x, side);
  const std::vector<Taps> rows = taps_for(source.height, crop.scaled_height, crop.y, side);
  const int channels = source.channels;
  const std::size_t out_row = std::size_t{side} * channels;
  // 8-bit alpha is straight and is associated here; 16-bit samples come associated.
  const bool associate = (channels == 2 || channels == 4) && source.bit_depth == 8;
  const int alpha = channels - 1;
  const double maximum = source.bit_depth == 16 ? 65535.0 : 255.0;

  // Which output rows each needed source row feeds, so every source row is filtered
  // across once and then added into the rows that use it.
  const std::uint32_t first_row = rows.front().front().index;
  const std::uint32_t last_row = rows.back().back().index;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> feeds(last_row - first_row + 1);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (const Tap& tap : rows[y]) feeds[tap.index - first_row].emplace_back(y, tap.weight);
  }
  // Centres rise with the output position, so the first tap of the first output and the last tap
  // of the last one bound the range. `line` holds just these columns, hence the subtraction of
  // first_column below.
  const std::uint32_t first_column = columns.front().front().index;
  const std::uint32_t last_column = columns.back().back().index;

  const Samples samples(source);
  std::vector<double> sums(out_row * side, 0.0);
  std::vector<double> line(std::size_t{last_column - first_column + 1} * channels);
  std::vector<double> filtered(out_row);
  for (std::uint32_t r = first_row; r <= last_row; ++r) {
    const auto& feed = feeds[r - first_row];
    if (feed.empty()) continue;
    const std::size_t row_start = std::size_t{r} * source.width * channels;
    for (std::uint32_t x = first_column; x <= last_column; ++x) {
      const std::size_t at = row_start + std::size_t{x} * channels;
      double* pixel = &line[std::size_t{x - first_column} * channels];
      for (int c = 0; c < channels; ++c) pixel[c] = samples.at(at + c);
      if (associate) {
        // The loop stops before alpha, which keeps its own value. A colour of 200 at alpha 128
        // becomes about 100.4.
        for (int c = 0; c < alpha; ++c) pixel[c] *= pixel[alpha] / maximum;
      }
    }
    for (std::uint32_t x = 0; x < side; ++x) {
      double* out = &filtered[std::size_t{x} * channels];
      std::fill(out, out + channels, 0.0);
      for (const Tap& tap : columns[x]) {
        const double* pixel = &line[std::size_t{tap.index - first_column} * channels];
        for (int c = 0; c < channels; ++c) out[c] += tap.weight * pixel[c];
      }
    }
    // A source row usually reaches several output rows, each with its own weight.
    for (const auto& [y, weight] : feed) {
      double* target = &sums[y * out_row];
      for (std::size_t i = 0; i < out_row; ++i) target[i] += weight * filtered[i];
    }
  }

  DecodedImage out;
  out.width = side;
  out.height = side;
  out.channels = channels;
  out.bit_depth = source.bit_depth;
  out.samples.resize(out_row * side * (source.bit_depth / 8));
  for (std::size_t pixel = 0; pixel < std::size_t{side} * side; ++pixel) {
    const double* sum = &sums[pixel * channels];
    const std::size_t at = pixel * channels;
    // Samples not associated here are stored as summed, so 16-bit colour with alpha leaves
    // associated, as it came.
    if (!associate) {
      for (int c = 0; c < channels; ++c) store(out, at + c, sum[c], maximum);
      continue;
    }
    const double coverage = sum[alpha];
    for (int c = 0; c < alpha; ++c) {
      // Undoes the association with the filtered alpha: 100.4 at coverage 128 returns to about
      // 200. Negative weights can bring coverage to zero or below, and the colour is then 0
      // instead of a division by it.
      store(out, at + c, coverage > 0.0 ? sum[c] * maximum / coverage : 0.0, maximum);
    }
    store(out, at + alpha, coverage, maximum);
  }
  return out;
}

}  // namespace tesselin::attachments

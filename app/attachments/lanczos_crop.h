// A picture scaled to cover a square and cropped to its centre, with a Lanczos filter of
// radius 3 computed only over the source pixels behind the square that is kept.
#pragma once

#include <cstdint>

#include "attachments/image_codecs.h"

namespace tesselin::attachments {

// Where the kept square lies in the picture scaled to cover it: the scaled size (each side
// width or height times the larger of side / width and side / height, rounded half away
// from zero, at least 1) and the square's top-left corner, centred, an odd surplus left at
// the bottom or right.
struct CoverCrop {
  std::uint32_t scaled_width = 0;
  std::uint32_t scaled_height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
CoverCrop cover_crop(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// The side x side square of cover_crop, resampled with Lanczos3; channels and depth are
// kept. Memory grows with the square and the source's rows behind it, never with the
// scaled size, so a 16384 x 1 strip costs no more than a small picture. Colour is weighted
// by alpha (8-bit samples are straight, the decoder's 16-bit ones already associated), so
// transparent pixels lend no colour to their neighbours. The source must have at least one
// pixel and side must be at least 1.
DecodedImage lanczos3_cover_crop(const DecodedImage& source, std::uint32_t side);

}  // namespace tesselin::attachments

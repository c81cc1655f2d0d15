// Small pictures made in the tests, one encoder per format, so no binary fixture is kept.
#pragma once

#include <cstdint>
#include <string>

#include "attachments/image_codecs.h"

namespace tesselin::attachments::for_testing {

// An 8-bit RGB picture whose left half is red and right half blue.
DecodedImage two_colour_picture(std::uint32_t width, std::uint32_t height);
// A grey picture of one value, 8 bits.
DecodedImage grey_picture(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0);
// Samples of fixed pseudo-random noise, which no encoder can shrink: the largest a picture
// of its size, channels and depth can be.
DecodedImage noise_picture(std::uint32_t width, std::uint32_t height, int channels, int bit_depth);

std::string png_bytes(const DecodedImage& image);
std::string jpeg_bytes(const DecodedImage& rgb);
// A progressive JPEG of an 8-bit grey or RGB picture whose first AC scan is repeated
// `extra_scans` more times before its end, as a hostile file does to multiply the work.
std::string progressive_jpeg_bytes(const DecodedImage& image, int extra_scans = 0);
std::string gif_bytes(const DecodedImage& rgb);  // colours looked up in a four-entry palette
std::string webp_bytes(const DecodedImage& rgb);
std::string bmp_bytes(const DecodedImage& rgb);  // 24 bits, bottom-up

std::string picture_bytes(ImageFormat format, const DecodedImage& rgb);

}  // namespace tesselin::attachments::for_testing

// Writes the pictures the window tests attach, made by the same encoders as the unit
// tests' pictures, into the folder named by its one argument: a 16-bit PNG of noise (the
// largest thumbnail its size can give), a large JPEG and a GIF.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "attachments/testing/image_fixtures.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: picture_writer FOLDER\n");
    return 2;
  }
  using namespace tesselin::attachments::for_testing;
  const std::filesystem::path folder = argv[1];
  const bool written =
      write(folder / "deep colours.png", png_bytes(noise_picture(640, 480, 4, 16))) &&
      write(folder / "large photo.jpg", jpeg_bytes(noise_picture(4000, 3000, 3, 8))) &&
      write(folder / "small drawing.gif", gif_bytes(two_colour_picture(40, 30)));
  if (!written) {
    std::fprintf(stderr, "picture_writer: could not write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}

// Writes a picture the tests need but Node cannot make:
//   picture_fixture progressive-jpeg FILE WIDTH HEIGHT EXTRA_SCANS
// a blank grey progressive JPEG whose first AC scan is repeated EXTRA_SCANS more times.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "attachments/testing/image_fixtures.h"

int main(int argc, char** argv) {
  using namespace tesselin::attachments::for_testing;
  if (argc != 6 || std::string_view(argv[1]) != "progressive-jpeg") {
    std::fprintf(stderr, "usage: %s progressive-jpeg FILE WIDTH HEIGHT EXTRA_SCANS\n", argv[0]);
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const int scans = std::atoi(argv[5]);
  std::ofstream out(argv[2], std::ios::binary);
  out << progressive_jpeg_bytes(grey_picture(width, height, 0), scans);
  return out.good() ? 0 : 1;
}

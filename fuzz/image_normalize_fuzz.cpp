// A chosen picture's bytes to its normalized PNG, through the decoders behind it: it must
// never crash, hang or read out of bounds, a refusal is one of the user's sentences, and a
// picture it makes is one the stored-image check accepts as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "attachments/local_image_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesselin::attachments;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static_cast<void>(check_stored_image(bytes));
  const auto png = normalize_image_bytes(bytes);
  if (!png) {
    if (png.error().empty() || png.error().back() == ' ') std::abort();
    return 0;
  }
  if (png->size() > kMaxStoredImageBytes) std::abort();
  if (check_stored_image(*png) != StoredImageCheck::accepted) std::abort();
  return 0;
}

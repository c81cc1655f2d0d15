/*
 * Turns a picture into a square PNG in memory and, as separate steps, writes such bytes to disk or
 * judges them once they are read back. normalize_local_image vets and reads the file, then hands
 * its bytes to normalize_image_bytes, which recognises the format, prices the decoding from the
 * header, decodes, crops and encodes. The caller must pass that result on to
 * stage_and_publish_local_image, which looks at the path and not at what the bytes hold. No state
 * is kept between calls, and a failure comes back as a finished sentence, with the system's cause
 * appended where there is one.
 */
#include "attachments/local_image_store.h"

#include <system_error>
#include <utility>

#include "attachments/image_codecs.h"
#include "attachments/lanczos_crop.h"
#include "journeys/journey_store_files.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/base64.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

// The tests hold their own copies of these first five sentences, so a change of wording has to be
// made in both places.
constexpr std::string_view kChooseSmallImage =
    "Choose a PNG, JPEG, or WebP image no larger than 5 MiB.";
constexpr std::string_view kNotAnImage = "The selected file is not a supported image.";
constexpr std::string_view kOtherFormat = "Only PNG, JPEG, and WebP images are supported.";
constexpr std::string_view kUndecodable = "The selected image could not be safely decoded.";
constexpr std::string_view kBadDimensions =
    "The selected image dimensions are invalid or too large.";
constexpr std::string_view kTooLargeToStore =
    "The normalized image exceeds the local storage limit.";
constexpr std::size_t kMaxImageStorageIdLength = 80;
// A file name holds at most 255 bytes, and the picture's takes ".png" after the id.
constexpr std::size_t kMaxJourneyImageIdLength = 255 - 4;

using support::refuse;

// Plain ASCII ranges, independent of the locale; the bytes of a UTF-8 letter such as é fall
// outside both.
bool is_lower_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The header alone says what decoding would hold; nothing is allocated for a picture that
// would not fit the budget.
bool fits_decode_budget(ImageFormat format, std::string_view bytes, ImageSize& size) {
  auto cost = read_decode_cost(format, bytes);
  // size is set only on success, so a caller must not use it after false. 16384 x 16384 at four
  // bytes a pixel is 1 GiB, twice the budget.
  if (!cost || cost->sample_bytes > kImageDecodeBudgetBytes) return false;
  size = cost->size;
  return true;
}

}  // namespace

support::Result<std::string, std::string> normalize_image_bytes(std::string_view bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return refuse(kNotAnImage);
  // The sniffer also knows formats such as GIF and BMP; they get a sentence of their own instead
  // of being called no image.
  if (*format != ImageFormat::png && *format != ImageFormat::jpeg && *format != ImageFormat::webp) {
    return refuse(kOtherFormat);
  }
  ImageSize size;
  // The budget comes before the side limit, so a header of 100000 x 100000 is reported as
  // undecodable, while 16385 x 1 fits the budget and is reported for its dimensions.
  if (!fits_decode_budget(*format, bytes, size)) return refuse(kUndecodable);
  // Refused from the header, before the pixels are decoded only to be thrown away.
  if (size.width > kMaxChosenImageSide || size.height > kMaxChosenImageSide) {
    return refuse(kBadDimensions);
  }
  auto decoded = decode_image(*format, bytes, std::uint64_t{size.width} * size.height);
  if (!decoded) return refuse(kUndecodable);
  // The decoder's own sizes are checked as well as the header's: the crop needs at least one
  // pixel, and a side of zero has not been refused until here.
  if (decoded->width == 0 || decoded->height == 0 || decoded->width > kMaxChosenImageSide ||
      decoded->height > kMaxChosenImageSide) {
    return refuse(kBadDimensions);
  }
  const DecodedImage square = lanczos3_cover_crop(*decoded, kStoredImageSide);
  decoded.value().samples = {};
  auto png = encode_png(square);
  if (!png)
    return std::unexpected("Could not normalize the selected image: " + png.error().context);
  // check_stored_image applies the same limit on reading back. Four channels of 16 bits are 512 x
  // 512 x 8 = 2,097,152 bytes, the whole limit before PNG adds its own, so such a picture must
  // compress to fit.
  if (png->size() > kMaxStoredImageBytes) return refuse(kTooLargeToStore);
  return std::move(*png);
}

support::Result<std::string, std::string> normalize_local_image(const fs::path& source) {
  std::error_code error;
  const fs::file_status status = fs::status(source, error);
  if (error) return std::unexpected("Could not inspect the selected image: " + error.message());
  // The status is that of a link's target, so a link to a picture passes, while a folder, pipe or
  // device is refused before it is opened.
  if (status.type() != fs::file_type::regular) return refuse(kChooseSmallImage);
  const std::uintmax_t size = fs::file_size(source, error);
  if (error) return std::unexpected("Could not inspect the selected image: " + error.message());
  if (size == 0 || size > kMaxChosenImageBytes) return refuse(kChooseSmallImage);
  // The links on the way are followed once, here; the file itself is then read without
  // following one, within the same bound, so a swap since the check cannot grow the read.
  auto resolved = platform::canonical_path(source);
  if (!resolved) {
    return std::unexpected("Could not read the selected image: " +
                           journeys::file_error_text(resolved.error()));
  }
  auto bytes = platform::read_file_bounded(*resolved, kMaxChosenImageBytes);
  if (!bytes) {
    return std::unexpected("Could not read the selected image: " +
                           journeys::file_error_text(bytes.error()));
  }
  // The file may have been emptied since its size was taken.
  if (bytes->empty()) return refuse(kChooseSmallImage);
  return normalize_image_bytes(*bytes);
}

support::Result<void, std::string> stage_and_publish_local_image(const fs::path& target,
                                                                 std::string_view bytes) {
  // "avatar.png" has no parent and "folder/" has no file name; both are refused before a folder is
  // made.
  if (!target.has_parent_path() || !target.has_filename()) {
    return refuse("Local image storage has no parent directory.");
  }
  if (auto made = platform::ensure_folder_tree(target.parent_path()); !made) {
    return std::unexpected("Could not prepare local image storage: " +
                           journeys::file_error_text(made.error()));
  }
  platform::StagedWriteOptions options;
  options.replace_link = true;
  auto written = platform::write_file_staged_by_step(target, bytes, options);
  if (written) return {};
  const std::string cause = journeys::file_error_text(written.error().error);
  // The target and publish steps share the sentence after the switch. Without a default, a
  // compiler can warn when a step is added.
  switch (written.error().step) {
    case platform::StagedWriteStep::stage:
      return std::unexpected("Could not stage local image: " + cause);
    case platform::StagedWriteStep::write:
      return std::unexpected("Could not write local image: " + cause);
    case platform::StagedWriteStep::sync:
      return std::unexpected("Could not sync local image: " + cause);
    case platform::StagedWriteStep::target:
    case platform::StagedWriteStep::publish:
      break;
  }
  return std::unexpected("Could not publish local image: " + cause);
}

StoredImageCheck check_stored_image(std::string_view bytes) {
  if (bytes.size() > kMaxStoredImageBytes) return StoredImageCheck::invalid;
  // An empty answer compares unequal to png, so unrecognised bytes are invalid too.
  if (sniff_image_format(bytes) != ImageFormat::png) return StoredImageCheck::invalid;
  ImageSize size;
  if (!fits_decode_budget(ImageFormat::png, bytes, size)) return StoredImageCheck::undecodable;
  // A whole header may stand before data cut short, so the picture is decoded in full although
  // only its sides are used.
  auto decoded = decode_image(ImageFormat::png, bytes, std::uint64_t{size.width} * size.height);
  if (!decoded) return StoredImageCheck::undecodable;
  if (decoded->width != kStoredImageSide || decoded->height != kStoredImageSide) {
    return StoredImageCheck::wrong_dimensions;
  }
  return StoredImageCheck::accepted;
}

std::string png_data_url(std::string_view png) {
  return "data:image/png;base64," + support::base64_encode(png);
}

bool is_link(const fs::path& path) {
  return platform::inspect_entry(path) == platform::EntryKind::link;
}

bool is_image_storage_id(std::string_view id) {
  // Emptiness is tested first because front() and back() are undefined on an empty view.
  if (id.empty() || id.size() > kMaxImageStorageIdLength) return false;
  if (!is_lower_letter_or_digit(id.front()) || !is_lower_letter_or_digit(id.back())) return false;
  for (char c : id) {
    if (!is_lower_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_journey_image_id(std::string_view id) {
  return id.size() <= kMaxJourneyImageIdLength && shell::is_safe_identifier(id);
}

}  // namespace tesselin::attachments

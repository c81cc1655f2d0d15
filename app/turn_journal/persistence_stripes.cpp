/*
 * Picks the stripe for a Journey by running FNV-1a over its id and carrying that hash on over the
 * number's bytes.
 */
#include "turn_journal/persistence_stripes.h"

namespace tesselin::turn_journal {

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::size_t projection_stripe_index(std::string_view journey_id, std::uint64_t number) {
  char little_endian[8];
  // Shifting gives the same bytes on hosts of either byte order.
  for (int i = 0; i < 8; ++i) little_endian[i] = static_cast<char>((number >> (8 * i)) & 0xff);
  const std::uint64_t hash = fnv1a64(std::string_view(little_endian, 8), fnv1a64(journey_id));
  return static_cast<std::size_t>(hash % kProjectionStripes);
}

}  // namespace tesselin::turn_journal

// The bounds of a Pi session file, one for every reader: the transcripts, the turn evidence
// and the anchoring of a session to its Journey's folder all hold a session to the same size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesselin::shell {

// A session over this is refused before it is read through; a long-lived Journey's session
// reaches a few hundred MB.
inline constexpr std::uint64_t kPiSessionMaxBytes = 1ULL << 30;
// The header line is read no further than this.
inline constexpr std::size_t kPiSessionHeaderMaxBytes = 1u << 20;

}  // namespace tesselin::shell

// Authenticated encryption of small secrets at rest (AES-256-GCM) and random bytes for keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::support {

inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;

// Bytes from the system's cryptographic generator. "random_failed" when it cannot give them.
Result<std::string> random_bytes(std::size_t count);

// The nonce (fresh random bytes), the ciphertext and the tag, in that order. `aad` is bound
// to the box without being stored in it. The key must be kSealKeyBytes long (a panic
// otherwise). Errors: "random_failed", "seal_failed".
Result<std::string> seal_box(std::string_view key, std::string_view plaintext,
                             std::string_view aad);

// The plaintext of a box seal_box made with the same key and `aad`. "box_invalid" for a box
// that is too short, was made with another key or aad, or was altered in any byte.
Result<std::string> open_box(std::string_view key, std::string_view box, std::string_view aad);

// Overwrites the bytes of a string that held a secret, in a way the compiler cannot drop.
void wipe_secret(std::string& text);

}  // namespace tesselin::support

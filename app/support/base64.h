// Base64 with the standard alphabet and padding, and a decoder that accepts only canonical text.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::support {

std::string base64_encode(std::string_view bytes);

// Accepts exactly what base64_encode produces and nothing else, so one byte
// string has one text: refuses white space, characters outside the alphabet
// (including "-" and "_" of the URL alphabet), a length that is not a multiple of
// four, missing, extra or misplaced "=", and non-zero bits in the unused part of
// the last symbol. Error: "invalid_base64", context says what and where.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace tesselin::support

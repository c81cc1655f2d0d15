// Test helper: a whisper.cpp model file without weights. The real engine loads it (it takes
// a file without tensors for an empty model), runs it on any recording and prints nothing.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tesselin::voice::for_testing {

inline std::string weightless_model() {
  std::string bytes;
  const auto put = [&](std::int32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(0x67676d6c);  // "ggml"
  // Hyperparameters: an English vocabulary, the full audio context (the program asks for
  // up to 1,414 of it), the smallest state, one layer each, 80 mel bands, 16-bit floats.
  for (const std::int32_t value : {51864, 1500, 4, 1, 1, 8, 4, 1, 1, 80, 1}) put(value);
  put(80);   // mel bands
  put(201);  // FFT bins
  bytes.append(std::size_t{80} * 201 * 4, '\0');
  // Tokens 0 to 220, where 220 is the space; the engine adds the special ones itself.
  put(221);
  for (int token = 0; token <= 220; ++token) {
    const std::string text =
        token == 220 ? " " : std::string(1, static_cast<char>('!' + token % 90));
    put(static_cast<std::int32_t>(text.size()));
    bytes.append(text);
  }
  return bytes;
}

}  // namespace tesselin::voice::for_testing

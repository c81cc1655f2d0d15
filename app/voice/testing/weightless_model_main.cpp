// Writes the weightless whisper.cpp model to the file its one argument names (for the
// window tests, which serve it as the speech model).
#include <fstream>
#include <iostream>

#include "voice/testing/weightless_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: weightless_model FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  const std::string bytes = tesselin::voice::for_testing::weightless_model();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good() ? 0 : 1;
}

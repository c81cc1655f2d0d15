// Test helper: a minisign key pair made for the test run, whose secret half never leaves
// the test's temporary folder, and signatures made with it by minisign itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/testing/temp_folder.h"

namespace tesselin::platform::for_testing {

class SigningKey {
 public:
  // Makes the pair (without a password); throws when minisign is not installed.
  SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key's line ("RW…"), as the program's settings hold it.
  std::string public_key() const;
  // The text of the signature file minisign makes for `file`.
  std::string sign_file(const std::filesystem::path& file) const;
  // The same for bytes held in memory.
  std::string sign(std::string_view bytes) const;

 private:
  TempFolder folder_{"tesselin-signing-key"};
};

}  // namespace tesselin::platform::for_testing

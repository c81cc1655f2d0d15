#include "toolchain/openrouter_key.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// What the reader makes of a key file; the key itself never appears in a failure text.
std::string read(const fs::path& file) {
  auto key = read_openrouter_key_file(file);
  if (!key) return "error: " + key.error();
  return *key ? "key: " + **key : "none";
}

TEST(OpenRouterKeyFile, ReadsTheTrimmedKeyOrNothing) {
  TempFolder folder("openrouter-key");
  const fs::path file = folder / std::string(kOpenRouterKeyFileName);
  EXPECT_EQ(read(file), "none");
  write_text(file, "  \n\t ");
  EXPECT_EQ(read(file), "none");
  write_text(file, "\n sk-or-v1-abc \r\n");
  EXPECT_EQ(read(file), "key: sk-or-v1-abc");
  write_text(file, "\xff\xfe");
  EXPECT_EQ(read(file), "error: The key file could not be read (it is not UTF-8 text).");

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_TRUE(read(file).starts_with("error: The key file could not be read (")) << read(file);
  fs::remove(file);
  write_text(folder / "elsewhere", "sk-or-v1-linked");
  fs::create_symlink(folder / "elsewhere", file);
  EXPECT_TRUE(read(file).starts_with("error: The key file could not be read (")) << read(file);
}

}  // namespace
}  // namespace tesselin::toolchain

/*
 * Exercises the SHA-256 helpers by comparing them with known digests and with one another. The
 * one-shot digest is pinned to fixed answers first, and the streaming and file tests then use it
 * as their reference for generated data. File cases run in a fixture that gives each test its own
 * temporary directory and removes it afterwards. The hex validator is checked separately, with
 * near misses of a good digest.
 */
#include "support/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/check.h"

namespace tesselin::support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Bytes that differ at every position, so a chunk dropped, repeated or reordered
// changes the digest.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  // The fixed seed gives the same bytes on each run, and the unsigned arithmetic wraps modulo 2^32
  // by definition.
  std::uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator cycle quickly: the lowest
    // byte repeats every 256 steps, which would make all 64 KiB chunks identical and hide a
    // swapped one.
    c = static_cast<char>(state >> 24);
  }
  return out;
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The third input is 56 bytes long, so padding and length no longer fit its first 64-byte block.
  // The last one passes an explicit length of 3, without which the string would end at the NUL.
  const Case cases[] = {
      {"", kEmpty},
      {"abc", kAbc},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    // Cuts the million-byte input down to 20 characters in a failure message; substr accepts
    // shorter inputs as they are.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(to_lower_hex(sha256(std::as_bytes(std::span(c.input)))), c.hex);
    EXPECT_TRUE(is_lower_hex_sha256(sha256_hex(c.input)));
  }
}

TEST(Sha256, StreamingMatchesOneShotForEverySplit) {
  const std::string data = patterned(300);
  // A 55-byte tail is the longest that shares a block with the padding byte and the 8-byte length
  // (55 + 1 + 8 = 64); 56 spills over. 63, 64 and 65 straddle the block size itself.
  for (std::size_t first : {0, 1, 55, 56, 63, 64, 65, 128, 299, 300}) {
    for (std::size_t second : {0, 1, 64}) {
      // Skips pairs such as 299 + 64, where the last substr would start past the end and throw.
      // 299 + 1 stays and leaves an empty third piece.
      if (first + second > data.size()) continue;
      Sha256 hash;
      const std::string_view all(data);
      hash.update(all.substr(0, first));
      hash.update(std::as_bytes(std::span(all.substr(first, second))));
      hash.update(all.substr(first + second));
      EXPECT_EQ(hash.finish_hex(), sha256_hex(data)) << first << "+" << second;
    }
  }
}

TEST(Sha256, FinishStartsOverAndMovedFromIsAPanic) {
  Sha256 hash;
  hash.update("ab");
  hash.update("c");
  EXPECT_EQ(hash.finish_hex(), kAbc);
  // No update came in between, so the empty digest shows that finishing also reset the state.
  EXPECT_EQ(hash.finish_hex(), kEmpty);
  hash.update("abc");
  Sha256 moved = std::move(hash);
  EXPECT_EQ(moved.finish_hex(), kAbc);
  EXPECT_THROW(hash.update("x"), Panic);  // NOLINT(bugprone-use-after-move)
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tesselin-digest-" + std::to_string(random()));
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller hashes it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return path;
  }

  fs::path dir_;
};

TEST_F(Sha256File, DigestsFilesLargerThanOneChunkAndEmptyOnes) {
  // Sizes around the 64 KiB read chunk, where an off-by-one in the loop shows.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{3 * 65536 + 7}}) {
    // The largest size, 3 * 65536 + 7, makes three full chunks and a 7-byte tail.
    const std::string bytes = size == 3 ? std::string("abc") : patterned(size);
    const auto hex = sha256_file_hex(write("f" + std::to_string(size), bytes));
    ASSERT_TRUE(hex.has_value()) << hex.error().context;
    EXPECT_EQ(*hex, sha256_hex(bytes)) << size;
  }
}

TEST_F(Sha256File, ErrorsCarryThePathAndTheSystemReason) {
  const auto missing = sha256_file_hex(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "file_open_failed");
  EXPECT_THAT(missing.error().context, ::testing::HasSubstr((dir_ / "missing").string()));
  EXPECT_THAT(missing.error().context, ::testing::HasSubstr("No such file or directory"));

  const auto folder = sha256_file_hex(dir_);
  ASSERT_FALSE(folder.has_value());
  // Some systems refuse to open a directory, others open it and fail on the first read, so both
  // codes are accepted.
  EXPECT_THAT(folder.error().code, ::testing::AnyOf("file_open_failed", "file_read_failed"));
  EXPECT_THAT(folder.error().context, ::testing::HasSubstr("Is a directory"));
}

TEST(IsLowerHexSha256, AcceptsOnlySixtyFourLowercaseHexDigits) {
  const std::string good(kAbc);
  EXPECT_TRUE(is_lower_hex_sha256(good));
  EXPECT_TRUE(is_lower_hex_sha256(std::string(64, '0')));
  // The last four entries are still 64 characters long, so a length check alone would let them
  // through.
  const std::string bad[] = {
      "",
      good.substr(0, 63),
      good + "0",
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
      good.substr(0, 63) + "g",
      " " + good.substr(1),
      good.substr(0, 63) + "\n",
      good.substr(0, 32) + std::string(1, '\0') + good.substr(33),
  };
  for (const std::string& text : bad) EXPECT_FALSE(is_lower_hex_sha256(text)) << text;
}

}  // namespace
}  // namespace tesselin::support

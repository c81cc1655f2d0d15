/*
 * Checks that a box opens with the key and aad it was sealed with, and that a different key, a
 * different aad, a flipped bit or a shortened box gives "box_invalid".
 */
#include "support/sealed_box.h"

#include <gtest/gtest.h>

namespace tesselin::support {
namespace {

const std::string kKey(kSealKeyBytes, 'k');

TEST(SealedBox, OpensWhatItSealedAndNothingElse) {
  auto box = seal_box(kKey, "sk-or-v1-secret", "purpose");
  ASSERT_TRUE(box) << box.error().context;
  // The text has 15 characters, so the box is 12 + 15 + 16 = 43 bytes.
  EXPECT_EQ(box->size(), kSealNonceBytes + 15 + kSealTagBytes);
  EXPECT_EQ(box->find("sk-or-v1-secret"), std::string::npos);
  EXPECT_EQ(open_box(kKey, *box, "purpose").value_or("(failed)"), "sk-or-v1-secret");

  // Two boxes of the same text differ: each has a nonce of its own.
  EXPECT_NE(*box, seal_box(kKey, "sk-or-v1-secret", "purpose").value_or(""));

  struct Case {
    const char* label;
    std::string key;
    std::string box;
    std::string aad;
  };
  const std::string other_key(kSealKeyBytes, 'o');
  // One position in each part: the first nonce byte, the first ciphertext byte (12) and the last
  // tag byte (42).
  for (std::size_t at : {std::size_t{0}, kSealNonceBytes, box->size() - 1}) {
    std::string altered = *box;
    altered[at] = static_cast<char>(altered[at] ^ 1);
    EXPECT_EQ(open_box(kKey, altered, "purpose").error().code, "box_invalid") << at;
  }
  // The first two cases fail at the tag comparison. Both cuts leave 27 bytes, one under the
  // minimum, so the length check refuses them.
  const Case cases[] = {
      {"another key", other_key, *box, "purpose"},
      {"another aad", kKey, *box, "other"},
      {"cut short", kKey, box->substr(0, kSealNonceBytes + kSealTagBytes - 1), "purpose"},
      {"tag removed", kKey, box->substr(0, box->size() - kSealTagBytes), "purpose"},
  };
  for (const auto& c : cases) {
    auto opened = open_box(c.key, c.box, c.aad);
    ASSERT_FALSE(opened) << c.label;
    EXPECT_EQ(opened.error().code, "box_invalid") << c.label;
  }
}

TEST(SealedBox, AnEmptyTextSealsToo) {
  auto box = seal_box(kKey, "", "");
  // This box is 28 bytes, the shortest open_box accepts.
  ASSERT_TRUE(box);
  EXPECT_EQ(open_box(kKey, *box, "").value_or("(failed)"), "");
}

}  // namespace
}  // namespace tesselin::support

/*
 * Runs fixed minisign keys and signatures through the whole path: parse the key, parse the
 * signature, stream the file, finish. One test covers combinations that must be accepted; the
 * other feeds altered or mismatched inputs and names the error code expected for each. The
 * signatures are constants made over kFile, so changing its bytes means replacing them as well.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tesselin::support {
namespace {

// Made by minisign 0.11 itself ("minisign -G -W", then "minisign -S" over kFile), so the
// check is held to what the real tool writes.
constexpr std::string_view kFile = "release archive bytes\n";
constexpr std::string_view kKeyLine = "RWQ2iMaSG0jo6TSnKRq1SfQbVdv0hh0ryyIckLNnK7it3aOrs5WigAb0";
// Does not begin with RW, so the parser decodes it as a whole key file; it holds the same key as
// kKeyLine.
constexpr std::string_view kKeyFileBase64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTlFODQ4MUI5MkM2ODgzNgpSV1EyaU1hU0cwam"
    "82VFNuS1JxMVNmUWJWZHYwaGgwcnl5SWNrTE5uSzdpdDNhT3JzNVdpZ0FiMAo=";
// Its key id differs from kKeyLine's, which the minisign_wrong_key case depends on.
constexpr std::string_view kOtherKeyLine =
    "RWTb7vhtGVi33gAcfzI9JdNCfRcixfMbaSLQa45/OZt1DsMxRWH89hmx";
// Adjacent literals join, so a line ends just where \n stands: the signature spans two literals
// but is one of the four lines.
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ2iMaSG0jo6fSvaKVjuK+pYvgTWRk/bIrPN8bCSooQJ3k+Lz+mE6xvHAbtpXXYUMbytJFyHqCvb575FdEVU5KMVNHb"
    "irrVYAI=\n"
    "trusted comment: tesselin 0.4.0-alpha.42 linux-x64\n"
    "Hoh+Q5PLuWBOZSGRONmoDfPqZ8hXVy1nbt4DbUvlCks0aG4UmdxxsxBl6lodOdBvnpIiYwFEb3sbR98CHnBuAw==\n";
// The same file signed by the other key, with minisign's default trusted comment (tabs).
constexpr std::string_view kOtherSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTb7vhtGVi33jar+a4Lkz5qYtKxynQwGRWQH1rrb4iQrDd1httKV1ygu1Rv1LUyZgF+8WXD8Bg/8zdnuOmkZf1D8FQo"
    "M9a4rQc=\n"
    "trusted comment: timestamp:1798409836\tfile:f\thashed\n"
    "L/6sWQMF7510w+Q635VC1qSqAtFTdOnd3NvS9gAV6D2DN9RLJi5+30jqYQsfgjC9DU3HyvniMMgt/+UwNawPCg==\n";
// "minisign -S -l": the legacy kind, over the whole file.
constexpr std::string_view kLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWQ2iMaSG0jo6S5/UJU5FeQ4yLk1WKaW8H03kFKswtii3ya+MTxGoIWIjb12gvQSERNKRy2T/DY7sTOrDXxyQef1UER8"
    "YtTGXwM=\n"
    "trusted comment: timestamp:1798409836\tfile:f\n"
    "/qs1GJv57D10SZXfTrEs8vzrDMYpmWd8tEj+eCEXLz2ncZc1V9zI2Nnb8qcONLefSecs3Vz/ZLSyjytdkCMQDA==\n";

// Errors surface in the order key, signature, file, so an input with several faults reports the
// first of them.
Status verify(std::string_view key_text, std::string_view signature_text, std::string_view file) {
  auto key = parse_minisign_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  // kFile's 22 bytes go in as four pieces of 5 and one of 2, as substr stops at the end.
  MinisignVerifier verifier(*key, *signature);
  // In pieces, as a download hands them over.
  for (std::size_t at = 0; at < file.size(); at += 5) verifier.update(file.substr(at, 5));
  return verifier.finish();
}

// Changes the first occurrence; `from` has to be present, or find gives npos and replace throws
// std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

TEST(Minisign, TheRealToolsSignatureChecksUnderEitherFormOfTheKey) {
  EXPECT_TRUE(verify(kKeyLine, kSignature, kFile));
  EXPECT_TRUE(verify(kKeyFileBase64, kSignature, kFile));
  // The trailing newline is trimmed before the parser looks at the first characters or decodes.
  EXPECT_TRUE(verify(std::string(kKeyLine) + "\n", kSignature, kFile));
  // This signature's trusted comment holds tabs, so it also shows that they pass the
  // control-character test and are signed as they stand.
  EXPECT_TRUE(verify(kOtherKeyLine, kOtherSignature, kFile));
  auto signature = parse_minisign_signature(kSignature);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->trusted_comment, "tesselin 0.4.0-alpha.42 linux-x64");
}

TEST(Minisign, WhatWasNotSignedFails) {
  // Owned strings, because several fields come from temporaries that a view would outlive.
  struct Case {
    std::string name;
    std::string key;
    std::string signature;
    std::string file;
    std::string code;
  };
  std::string flipped(kFile);
  // Turns the e at index 3 (0x65) into d (0x64), leaving the length as it was.
  flipped[3] ^= 1;
  const Case cases[] = {
      {"a byte of the file", std::string(kKeyLine), std::string(kSignature), flipped,
       "minisign_bad_signature"},
      {"the file cut short", std::string(kKeyLine), std::string(kSignature),
       std::string(kFile.substr(0, 10)), "minisign_bad_signature"},
      {"another key's signature", std::string(kKeyLine), std::string(kOtherSignature),
       std::string(kFile), "minisign_wrong_key"},
      {"the trusted comment changed", std::string(kKeyLine),
       replaced(kSignature, "alpha.42", "alpha.43"), std::string(kFile), "minisign_bad_signature"},
      // The other key's id with this key's signature: the id alone proves nothing.
      {"a signature under another key's id", std::string(kOtherKeyLine),
       replaced(kSignature, "RUQ2iMaSG0jo6f", "RUTb7vhtGVi33j"), std::string(kFile),
       "minisign_bad_signature"},
      {"the legacy kind", std::string(kKeyLine), std::string(kLegacySignature), std::string(kFile),
       "minisign_signature_invalid"},
      {"three lines", std::string(kKeyLine),
       std::string(kSignature.substr(0, kSignature.rfind("trusted comment"))), std::string(kFile),
       "minisign_signature_invalid"},
      {"no trusted comment prefix", std::string(kKeyLine),
       replaced(kSignature, "trusted comment: ", "comment: "), std::string(kFile),
       "minisign_signature_invalid"},
      {"a line that is not Base64", std::string(kKeyLine), replaced(kSignature, "RUQ2", "RUQ-"),
       std::string(kFile), "minisign_signature_invalid"},
      {"a key that is not one", "RWQ2iMaSG0jo6TSn", std::string(kSignature), std::string(kFile),
       "minisign_key_invalid"},
      {"a key file of one line", "dW50cnVzdGVkIGNvbW1lbnQ6IHg=", std::string(kSignature),
       std::string(kFile), "minisign_key_invalid"},
  };
  for (const Case& c : cases) {
    auto result = verify(c.key, c.signature, c.file);
    // Ends the test on an unexpected success, since error() must not be read from a Result that
    // holds a value.
    ASSERT_FALSE(result) << c.name;
    // The context is left out of the comparison, so its wording may change freely.
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace tesselin::support

/*
 * Tests the embedded table against the folder it was built from, and the lookup of page requests
 * against the table. The first test compares names and bytes in both directions; later ones use
 * embedded_file as the reference for what a request should return. The asset names are not written
 * down here, so the tests pick a script or style sheet by its extension through key_ending.
 */
#include "desktop/embedded_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/digest.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// The folder the build embedded, beside the table it generated.
const fs::path kDist = fs::path(TESSELIN_TEST_BIN_DIR) / ".." / ".." / "web-dist";

// Binary mode keeps line endings as they are on disk, which a byte comparison needs. A file that
// cannot be opened reads as empty.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the first match in table order. Without one it records a failure and returns an empty
// string, and the calling test goes on with that.
std::string key_ending(std::string_view extension) {
  for (const EmbeddedFile& file : embedded_file_table()) {
    if (file.key.starts_with("/assets/") && file.key.ends_with(extension)) {
      return std::string(file.key);
    }
  }
  ADD_FAILURE() << "no " << extension << " file in the table";
  return {};
}

TEST(EmbeddedFiles, TableHoldsEveryBuiltFileByteForByte) {
  // Stops here with the path in the message; the directory iterator would otherwise throw on a
  // missing folder.
  ASSERT_TRUE(fs::is_directory(kDist)) << kDist;
  std::vector<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string writes forward slashes on Windows too, as the keys have them:
    // assets\index-Ab12.js becomes "/assets/index-Ab12.js".
    const std::string key = "/" + entry.path().lexically_relative(kDist).generic_string();
    built.push_back(key);
    const auto bytes = embedded_file(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not the contents of two
    // whole files.
    EXPECT_TRUE(*bytes == read(entry.path())) << key;
  }
  // Directory iteration has no fixed order, so this side is sorted. The table's keys are
  // deliberately compared as they come: equality then also proves the table sorted, which the
  // binary search in the lookup relies on.
  std::ranges::sort(built);

  std::vector<std::string> keys;
  for (const EmbeddedFile& file : embedded_file_table()) {
    keys.emplace_back(file.key);
    // Compression may add at most 15 bytes: a file of 100 bytes may be stored in 115 but not in
    // 116.
    EXPECT_LT(file.size, file.plain_size + 16) << file.key;
  }
  // The loop over the folder finds files the table lacks; this also finds table entries that have
  // no file.
  EXPECT_EQ(keys, built);
  EXPECT_THAT(keys, testing::Contains("/index.html"));
}

TEST(EmbeddedFiles, KeysMatchExactly) {
  const std::string script = key_ending(".js");
  EXPECT_TRUE(embedded_file(script).has_value());
  std::string upper = script;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  // Each of these is close to a real key. The script without its last letter matters most: the
  // binary search stops at a longer key, and only the equality test after it rejects the match.
  // "index.html" without its slash is refused here, although serve_embedded_asset accepts it.
  for (const std::string& near :
       {upper, script.substr(1), script + "/", "/" + script, script.substr(0, script.size() - 1),
        std::string("/Index.html"), std::string("index.html"), std::string()}) {
    EXPECT_FALSE(embedded_file(near).has_value()) << near;
  }
}

TEST(EmbeddedFiles, ScriptHashNamesTheServedScript) {
  const std::string script = key_ending(".js");
  const auto table = embedded_file_table();
  const auto it = std::ranges::find(table, script, &EmbeddedFile::key);
  ASSERT_NE(it, table.end());
  // The digest is taken over the decompressed script, since a browser hashes the text it receives.
  // The 32 is the length of a SHA-256 digest in bytes.
  const std::string digest = support::base64_encode(std::string_view(
      reinterpret_cast<const char*>(support::sha256(*embedded_file(script)).data()), 32));
  EXPECT_EQ(it->script_hash, "'sha256-" + digest + "'");
  // 32 bytes make 44 Base64 characters; with 8 for the opening quote and "sha256-" and 1 for the
  // closing quote that is 53.
  EXPECT_EQ(it->script_hash.size(), 53u);
  EXPECT_EQ(std::ranges::find(table, "/index.html", &EmbeddedFile::key)->script_hash, "");
}

TEST(EmbeddedFiles, EntryPageLoadsOnlyTheBuiltScriptAndStyleSheet) {
  const std::string page = *embedded_file("/index.html");
  // The expected name comes from the table, so a page that refers to a script from another build
  // fails here.
  EXPECT_THAT(page, testing::HasSubstr("<script type=\"module\" crossorigin src=\"" +
                                       key_ending(".js") + "\"></script>"));
  EXPECT_THAT(page, testing::HasSubstr("href=\"" + key_ending(".css") + "\""));
  EXPECT_THAT(page, testing::HasSubstr("<div id=\"root\"></div>"));
  // One script element and no inline style: the policy would refuse anything else.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  // Under style-src 'self' a browser refuses style elements and style attributes alike, so both
  // are looked for.
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
}

struct ServeCase {
  std::string request;
  std::string served;  // the key whose bytes come back
};

TEST(EmbeddedFiles, ServingFindsTheFileOrTheEntryPage) {
  const std::string script = key_ending(".js");
  const std::string style = key_ending(".css");
  // Cuts the three characters of ".js", to build a name with a broken escape further down.
  const std::string stem = script.substr(0, script.size() - 3);
  std::string escaped = script;
  // "%69" is the letter i, so "/assets/index-Ab12.js" is requested as "/assets/%69ndex-Ab12.js".
  // This needs a script whose name begins with "index"; for another name, replace would throw.
  escaped.replace(escaped.find("/index"), 6, "/%69ndex");
  // "%2F" shows the order of steps: the trailing slash is cut before decoding, so the decoded "/"
  // survives. The lookup then tries "/", "/.html" and "//index.html" in vain and ends at
  // "/index.html".
  const std::vector<ServeCase> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index", "/index.html"},  // the key with ".html"
      {script, script},
      {script + "/", script},  // trailing "/" dropped
      {escaped, script},       // percent-escapes decoded
      {"%2F", "/index.html"},  // decodes to "/", which names nothing
      {style, style},
      {"/no/such/file.js", "/index.html"},
      {"/persona-medals/unknown.png", "/index.html"},
      {"/ASSETS" + script.substr(7), "/index.html"},  // case counts
      {"/assets/../index.html", "/index.html"},       // never leaves the table
      {stem + "%ZZ.js", "/index.html"},               // a bad escape stays as it is
      {"/%C3%28", "/index.html"},                     // not UTF-8: becomes U+FFFD
  };
  for (const ServeCase& c : cases) {
    const auto asset = serve_embedded_asset(c.request);
    // An ASSERT, because the lines below dereference the asset.
    ASSERT_TRUE(asset.has_value()) << c.request;
    EXPECT_TRUE(asset->bytes == *embedded_file(c.served)) << c.request << " -> " << c.served;
    EXPECT_EQ(asset->content_security_policy, kContentSecurityPolicy) << c.request;
  }
}

TEST(EmbeddedFiles, ContentTypeFollowsTheServedFile) {
  EXPECT_EQ(serve_embedded_asset("/")->content_type, "text/html");
  EXPECT_EQ(serve_embedded_asset(key_ending(".js"))->content_type, "text/javascript");
  EXPECT_EQ(serve_embedded_asset(key_ending(".css"))->content_type, "text/css");
  // A missing image yields the entry page, and it is served as what it is.
  EXPECT_EQ(serve_embedded_asset("/persona-medals/stoic-x.png")->content_type, "text/html");
  // Requests every key in the table, but checks the type of images only; a build without images
  // passes with nothing compared.
  for (const EmbeddedFile& file : embedded_file_table()) {
    const std::string type = serve_embedded_asset(file.key)->content_type;
    if (file.key.ends_with(".svg")) {
      EXPECT_EQ(type, "image/svg+xml");
    } else if (file.key.ends_with(".png")) {
      EXPECT_EQ(type, "image/png");
    }
  }
}

}  // namespace
}  // namespace tesselin::desktop

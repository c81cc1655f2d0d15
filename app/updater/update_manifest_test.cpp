/*
 * Tests the manifest parser, the filling in of the address template, and the settings file that
 * test builds read. Parser cases built from valid_manifest change one thing in it, so a refusal
 * can be put down to that change. The settings test works on a real file in a temporary folder and
 * goes through three stages: no file, a valid file, then a row of broken ones written over it.
 */
#include "updater/update_manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "updater/update_settings.h"

namespace tesselin::updater {
namespace {

// Holds each field the parser knows plus "release_reading", which it does not, so that the raw
// text can be shown to keep unknown keys. Tests change their own copy.
nlohmann::json valid_manifest() {
  return {{"version", "0.4.0-alpha.42"},
          {"url", "https://updates.example/tesselin/0.4.0-alpha.42/release.tar.zst"},
          {"size", 1234},
          {"signature", "untrusted comment: x\n"},
          {"notes", "Fixes."},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"release_reading", {{"title", "A title"}}}};
}

TEST(UpdateManifest, ReadsTheFieldsAndKeepsTheRestAsTheServerWroteIt) {
  auto manifest = parse_update_manifest(valid_manifest().dump());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "0.4.0-alpha.42");
  EXPECT_EQ(manifest->size, 1234u);
  EXPECT_EQ(manifest->notes, "Fixes.");
  EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
  // Parsed again instead of compared as text, since the parser writes the document anew and only
  // the content has to match.
  EXPECT_EQ(nlohmann::json::parse(manifest->raw_json)["release_reading"]["title"], "A title");
  // Notes and the date are the server's to leave out.
  nlohmann::json bare = valid_manifest();
  bare.erase("notes");
  bare.erase("pub_date");
  EXPECT_TRUE(parse_update_manifest(bare.dump()));
}

TEST(UpdateManifest, RefusesWhatIsNotAManifestOrNamesAPlainAddress) {
  struct Case {
    std::string what;
    std::string text;
    std::string code;
  };
  // Gives the text of a valid manifest with one key replaced, or removed when the value is the
  // discarded marker. A JSON null could not serve as that marker, because null is a value a
  // manifest can hold.
  const auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json manifest = valid_manifest();
    if (value.is_discarded()) {
      manifest.erase(key);
    } else {
      manifest[key] = std::move(value);
    }
    return manifest.dump();
  };
  const nlohmann::json missing(nlohmann::json::value_t::discarded);
  // The padding goes in just before the closing brace, so the text stays well-formed JSON with an
  // unknown key, which alone would be ignored. Only its length, more than kUpdateManifestMaxBytes,
  // is left as a reason to refuse it.
  std::string over = valid_manifest().dump();
  over.insert(over.size() - 1,
              ",\"padding\":\"" + std::string(kUpdateManifestMaxBytes, 'x') + "\"");
  // The error code matters as much as the refusal: an address that is not acceptable has a code of
  // its own, and the other faults share "update_manifest_invalid". The size past the bound is
  // 4,294,967,297, one more than 4 GiB.
  const Case cases[] = {
      {"not JSON", "<html>Bad gateway</html>", "update_manifest_invalid"},
      {"JSON but not an object", "[1,2]", "update_manifest_invalid"},
      {"a duplicate key", R"({"version":"1.0.0","version":"2.0.0"})", "update_manifest_invalid"},
      {"over its bound", over, "update_manifest_invalid"},
      {"no version", with("version", missing), "update_manifest_invalid"},
      {"a version that is not one", with("version", "v0.4.1"), "update_manifest_invalid"},
      {"a size of nothing", with("size", 0), "update_manifest_invalid"},
      {"a size that is text", with("size", "1234"), "update_manifest_invalid"},
      {"a size past the bound", with("size", kUpdateArchiveMaxBytes + 1),
       "update_manifest_invalid"},
      {"no signature", with("signature", missing), "update_manifest_invalid"},
      {"an http address", with("url", "http://updates.example/release.tar.zst"),
       "update_manifest_not_https"},
      {"an address with a password", with("url", "https://a:b@updates.example/r.tar.zst"),
       "update_manifest_not_https"},
      {"a file address", with("url", "file:///etc/passwd"), "update_manifest_not_https"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_update_manifest(c.text);
    // The name of the case is printed on failure, as the loop's line number is the same for each.
    ASSERT_FALSE(manifest) << c.what;
    EXPECT_EQ(manifest.error().code, c.code) << c.what;
  }
}

// What is downloaded is the address as the URL Standard reads it: the spaces around it and
// the line breaks and tabs inside it are gone, so a client that reads the text otherwise
// never fetches from somewhere else, and an address that is not https stays refused.
TEST(UpdateManifest, AnAddressWithSpacesOrLineBreaksIsDownloadedAsTheStandardReadsIt) {
  const std::string clean = "https://updates.example/tesselin/release.tar.zst";
  // Spaces and line breaks at the ends, and a line break or tab inside the host or the path, must
  // all come out as the same clean address.
  for (const std::string& written : std::vector<std::string>{
           " " + clean, clean + "\n", "https://updates.exa\nmple/tesselin/release.tar.zst",
           "https://updates.example/tesselin/rel\tease.tar.zst",
           "\r\n https://updates.example/tesselin/release.tar.zst"}) {
    nlohmann::json document = valid_manifest();
    document["url"] = written;
    auto manifest = parse_update_manifest(document.dump());
    ASSERT_TRUE(manifest) << written;
    EXPECT_EQ(manifest->url, clean) << written;
  }
  // The scheme is judged after the parser's cleaning: "ht", a line break and "tp" join up to http
  // and are refused for that.
  for (const std::string& written :
       std::vector<std::string>{" http://updates.example/r.tar.zst",
                                "ht\ntp://updates.example/r.tar.zst", "\nfile:///etc/passwd"}) {
    nlohmann::json document = valid_manifest();
    document["url"] = written;
    auto manifest = parse_update_manifest(document.dump());
    ASSERT_FALSE(manifest) << written;
    EXPECT_EQ(manifest.error().code, "update_manifest_not_https") << written;
  }
  // The endpoint gets the same cleaning as the archive's address, here with a space in front and a
  // line break behind the placeholder.
  EXPECT_EQ(*manifest_address(" https://u.example/{{target}}\n", "linux-x64", "1.0.0"),
            "https://u.example/linux-x64");
}

TEST(UpdateManifest, TheAddressFillsTheTemplateAndMustBeHttps) {
  EXPECT_EQ(
      *manifest_address("https://u.example/tesselin/{{target}}/{{current_version}}/latest.json",
                        "linux-x64", "0.4.0-alpha.41"),
      "https://u.example/tesselin/linux-x64/0.4.0-alpha.41/latest.json");
  // The template is filled in correctly here, so the scheme alone causes the refusal.
  EXPECT_EQ(manifest_address("http://u.example/{{target}}", "linux-x64", "1.0.0").error().code,
            "update_endpoint_invalid");
}

TEST(UpdateSettings, TheTestsFileChangesOnlyWhatItNames) {
  platform::for_testing::TempFolder temp;
  // The built-in values differ from those the file will name, so each check below can tell which
  // side a setting came from.
  UpdateSettings built_in;
  built_in.server = "https://maker.example";
  built_in.public_key = "RWQmaker";
  built_in.authorities.pem = "-----BEGIN CERTIFICATE-----";
  auto settings = read_update_settings_for_testing(temp.path(), built_in);
  ASSERT_TRUE(settings);
  // Without a file the built-in server is used, and both placeholders stay in the endpoint, to be
  // filled in later by manifest_address.
  EXPECT_EQ(settings->release_manifest_endpoint(),
            "https://maker.example/tesselin/{{target}}/{{current_version}}/latest.json");
  EXPECT_FALSE(settings->authorities.file);
  EXPECT_FALSE(update_settings_file_present(temp.path()));

  // Names a server, a CA file and one policy number, and leaves out the key and the other policy
  // numbers, which must then keep their built-in values.
  platform::for_testing::write_text(
      temp / "update-settings.json",
      R"({"schemaVersion":"1.0.0","server":"https://127.0.0.1:4000","caFile":"/tmp/ca.pem",
          "downloadPolicy":{"floorWindowSeconds":2}})");
  EXPECT_TRUE(update_settings_file_present(temp.path()));
  settings = read_update_settings_for_testing(temp.path(), built_in);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->server, "https://127.0.0.1:4000");
  EXPECT_EQ(settings->public_key, "RWQmaker");
  EXPECT_EQ(settings->authorities.file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(settings->download_policy.floor_window, std::chrono::seconds(2));
  // The policy is merged number by number: naming the window must not reset the rate beside it.
  EXPECT_EQ(settings->download_policy.floor_bytes_per_second,
            built_in.download_policy.floor_bytes_per_second);

  // Each text breaks one rule: a server of the wrong type, over http, with a path, with a leading
  // space or with a user; a relative CA path; a policy number of zero; an unknown key in the
  // policy or at the top; no schema version; no JSON at all.
  for (const char* text : {
           R"({"schemaVersion":"1.0.0","server":5})",
           R"({"schemaVersion":"1.0.0","server":"http://127.0.0.1:4000"})",
           R"({"schemaVersion":"1.0.0","server":"https://127.0.0.1:4000/tesselin"})",
           R"({"schemaVersion":"1.0.0","server":" https://127.0.0.1:4000"})",
           R"({"schemaVersion":"1.0.0","server":"https://me@127.0.0.1"})",
           R"({"schemaVersion":"1.0.0","caFile":"ca.pem"})",
           R"({"schemaVersion":"1.0.0","downloadPolicy":{"floorWindowSeconds":0}})",
           R"({"schemaVersion":"1.0.0","downloadPolicy":{"window":2}})",
           R"({"schemaVersion":"1.0.0","endpoint":"https://127.0.0.1/{{target}}"})",
           R"({"server":"https://127.0.0.1"})",
           "not json",
       }) {
    platform::for_testing::write_text(temp / "update-settings.json", text);
    auto refused = read_update_settings_for_testing(temp.path(), built_in);
    ASSERT_FALSE(refused) << text;
    // The message is the same for each broken file, so it does not tell which rule was broken.
    EXPECT_EQ(refused.error(), kUpdateSettingsInvalid);
  }
}

}  // namespace
}  // namespace tesselin::updater

/*
 * Builds the address a manifest is asked at and turns the bytes answered there into a checked
 * UpdateManifest. Both jobs pass their address through https_address, so what they hand on is a
 * serialized https address. Parsing checks the length first, then the JSON, the fields, the
 * version, the size and text bounds, and last the archive's address. The first check that fails
 * ends it with an error, so a caller never gets a half-checked manifest.
 */
#include "updater/update_manifest.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/url.h"

namespace tesselin::updater {
namespace {

constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr std::size_t kMaxNotesBytes = 200'000;

// The search goes on behind the inserted text, so a replacement that itself holds the placeholder
// is not filled in again. The text looked for must not be empty: it would be found again after
// each insertion and the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The address as the URL Standard serializes it when it is an https one without
// credentials. The parser drops surrounding spaces and removes tabs and line breaks inside,
// so what is downloaded is the serialization, never the text as written, which a client
// would read otherwise.
std::optional<std::string> https_address(std::string_view text) {
  auto url = support::parse_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return std::move(url->href);
}

}  // namespace

support::Result<std::string> manifest_address(std::string_view endpoint, std::string_view target,
                                              std::string_view current_version) {
  std::string address = replace_all(std::string(endpoint), "{{target}}", target);
  address = replace_all(std::move(address), "{{current_version}}", current_version);
  // Checked only once both values are in, because they become part of the address that is parsed.
  auto normal = https_address(address);
  if (!normal) return support::fail("update_endpoint_invalid", address);
  return std::move(*normal);
}

support::Result<UpdateManifest> parse_update_manifest(std::string_view bytes) {
  if (bytes.size() > kUpdateManifestMaxBytes) {
    return support::fail("update_manifest_invalid", "over its bound");
  }
  auto document = support::parse_json_strict(bytes);
  if (!document) return support::fail("update_manifest_invalid", document.error().code);
  UpdateManifest manifest;
  if (auto read = support::read_record(
          *document, support::UnknownKeys::ignore, support::required("version", manifest.version),
          support::required("url", manifest.url), support::required("size", manifest.size),
          support::required("signature", manifest.signature),
          support::optional("notes", manifest.notes),
          support::optional("pub_date", manifest.pub_date));
      !read) {
    return support::fail("update_manifest_invalid", read.error().code + " " + read.error().context);
  }
  auto semver = support::parse_semver(manifest.version);
  if (!semver) return support::fail("update_manifest_invalid", "version");
  manifest.semver = std::move(*semver);
  if (manifest.size == 0 || manifest.size > kUpdateArchiveMaxBytes) {
    return support::fail("update_manifest_invalid", "size");
  }
  // These bounds count bytes, not characters, and are inclusive: a signature of 4096 bytes passes
  // and one of 4097 fails.
  if (manifest.signature.size() > kMaxSignatureBytes ||
      (manifest.notes && manifest.notes->size() > kMaxNotesBytes) ||
      (manifest.pub_date && manifest.pub_date->size() > 64)) {
    return support::fail("update_manifest_invalid", "a text over its bound");
  }
  auto url = https_address(manifest.url);
  if (!url) return support::fail("update_manifest_not_https", manifest.url);
  manifest.url = std::move(*url);
  // Written from the parsed document, so unknown keys survive but the server's spacing does not.
  // Its "url" is still the server's text, while manifest.url above is the serialized one.
  manifest.raw_json = support::write_json_compact(*document);
  return manifest;
}

}  // namespace tesselin::updater

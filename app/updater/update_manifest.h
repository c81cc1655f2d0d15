// The release manifest the update server answers for this build's target and version,
// read strictly, and the address it is asked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"
#include "support/semver.h"

namespace tesselin::updater {

// The longest manifest read: room for a release reading of 50,000 characters with its
// notes, and no more.
inline constexpr std::size_t kUpdateManifestMaxBytes = 1 << 20;
// The largest release archive the program downloads.
inline constexpr std::uint64_t kUpdateArchiveMaxBytes = std::uint64_t{4} << 30;

struct UpdateManifest {
  std::string version;
  support::SemVer semver;
  // The archive of this target's release: an https address, its exact size and the
  // minisign signature file's text.
  std::string url;
  std::uint64_t size = 0;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The manifest as the server wrote it, for what the page reads of it (the release
  // reading); nothing in it is trusted.
  std::string raw_json;
};

// The endpoint with "{{target}}" and "{{current_version}}" filled in. Fails with
// "update_endpoint_invalid" unless the result is an https address.
support::Result<std::string> manifest_address(std::string_view endpoint, std::string_view target,
                                              std::string_view current_version);

// Reads {"version", "url", "size", "signature", "notes"?, "pub_date"?, ...}; other keys are
// the server's and are kept in raw_json only. Errors:
//   update_manifest_invalid    not JSON, over kUpdateManifestMaxBytes, a field missing or of
//                              the wrong kind, a version that is not one, a size of 0 or
//                              over kUpdateArchiveMaxBytes
//   update_manifest_not_https  the archive's address is not an https address
support::Result<UpdateManifest> parse_update_manifest(std::string_view bytes);

}  // namespace tesselin::updater

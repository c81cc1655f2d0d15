/*
 * Installs a newer release beside the running one and makes it current by switching one link.
 * locate_install derives the layout from the running program's folder, and install_update then
 * carries one release through download, signature check, unpacking, identity check and publishing.
 * The work happens inside the versions folder under hidden temporary names, and the "current" link
 * is touched only by the last step. Guards on the stack delete partial results on every early
 * return, so the order in which they are made and released matters. After a restart,
 * settle_after_start clears whatever is not the running version, including remains of an install
 * that was cut short.
 */
#include "updater/release_install.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/https_download.h"
#include "platform/release_files.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/minisign.h"

namespace tesselin::updater {
namespace {

namespace fs = std::filesystem;

// Both temporary names live in the versions folder and share one random suffix per install. If the
// process dies before its guards run, settle_after_start still removes them, because they differ
// from the running version's name.
constexpr std::string_view kDownloadPrefix = ".download-";
constexpr std::string_view kStagingPrefix = ".staging-";
// What a release may hold unpacked: the program and its runtime with room to grow.
constexpr platform::UnpackLimits kUnpackLimits{.max_total_bytes = std::uint64_t{8} << 30,
                                               .max_entries = 100'000};

support::Error error(std::string code, std::string context = {}) {
  return support::Error{std::move(code), std::move(context)};
}

// The disk's own account of what is missing: what the step needs and what is free now.
support::Error no_space(const fs::path& folder, std::uint64_t needed) {
  auto free = platform::free_space(folder);
  return error("update_no_space",
               "needed=" + std::to_string(needed) + " free=" + std::to_string(free ? *free : 0));
}

// Fails with update_no_space when `folder`'s file system has less than `needed` left.
support::Status ensure_space(const fs::path& folder, std::uint64_t needed) {
  // Free space that cannot be read does not stop the install here; a disk that fills up later is
  // reported by the step that hits it.
  auto free = platform::free_space(folder);
  if (free && *free < needed) return std::unexpected(no_space(folder, needed));
  return {};
}

// A file error of the platform, as the install reports it; a full disk says what the step
// needed.
support::Error file_error(const support::Error& from, const fs::path& folder,
                          std::uint64_t needed) {
  // Callers pass 0 as `needed` for steps such as renames, where no byte count is known.
  if (from.code == "file_no_space") return no_space(folder, needed);
  return error("update_io", from.code + " " + from.context);
}

// Gives 16 hex digits from 8 random bytes, high half first: the byte 0xa7 becomes "a7". Empty when
// the platform yields no random bytes.
std::optional<std::string> random_suffix() {
  const auto bytes = platform::random_bytes(8);
  if (!bytes) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : *bytes) {
    out += kDigits[(static_cast<unsigned char>(byte) >> 4) & 0xf];
    out += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  return out;
}

// Removes what it names when it goes, unless kept.
class Leftover {
 public:
  explicit Leftover(fs::path path) : path_(std::move(path)) {}
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;
  // The result of the removal is dropped because a destructor has no way to report it. An empty
  // path means the folder was kept or handed on.
  ~Leftover() {
    if (!path_.empty()) (void)platform::remove_folder_tree(path_);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Maps transfer failures to the install's own codes. The size limit given to the download is the
// manifest's size, so a body that is too large counts as a size mismatch. A full disk is
// recognised by the start of the context rather than by the code, so that test has to come before
// the general update_io.
support::Error download_error(const support::Error& from, const fs::path& folder,
                              std::uint64_t needed) {
  if (from.code == "https_no_answer" || from.code == "https_refused") {
    return error("update_unreachable", from.context);
  }
  if (from.code == "https_status") return error("update_status", from.context);
  if (from.code == "https_interrupted") return error("update_interrupted", from.context);
  if (from.code == "https_too_slow") return error("update_too_slow", from.context);
  if (from.code == "https_deadline") return error("update_deadline", from.context);
  if (from.code == "https_cancelled") return error("update_cancelled", from.context);
  if (from.code == "https_too_large") return error("update_size_mismatch", from.context);
  if (from.context.starts_with("no_space: ")) return no_space(folder, needed);
  return error("update_io", from.code + " " + from.context);
}

// Feeds the file to the verifier in pieces of 256 KiB, so a large archive is never held in memory
// whole. Nothing is decided until finish(), which must come after the last piece.
support::Status verify_archive(const fs::path& archive, const support::MinisignPublicKey& key,
                               const support::MinisignSignature& signature) {
  support::MinisignVerifier verifier(key, signature);
  if (auto read = platform::read_file_chunked(
          archive, 256 * 1024, [&](std::string_view piece) { verifier.update(piece); });
      !read) {
    return std::unexpected(error("update_io", read.error().code + " " + read.error().context));
  }
  if (auto checked = verifier.finish(); !checked) {
    const bool wrong_key = checked.error().code == "minisign_wrong_key";
    return std::unexpected(
        error(wrong_key ? "update_wrong_key" : "update_bad_signature", checked.error().context));
  }
  return {};
}

// The signature covers the archive's bytes, while the version and target asked for come from the
// request. Comparing them with the record inside the archive stops a correctly signed release from
// being installed under another name: a manifest for 2.1.0 whose archive records 2.0.0 fails here.
support::Status check_staged_release(const fs::path& staged, const InstallRequest& request) {
  auto record = read_release_record(staged / kReleaseRecordName);
  if (!record) return std::unexpected(error("update_release_mismatch", "no release record"));
  if (record->version != request.manifest.version || record->target != request.target) {
    return std::unexpected(error("update_release_mismatch", "the archive holds " + record->version +
                                                                " for " + record->target));
  }
  if (!platform::is_plain_file(staged / kProgramFileName)) {
    return std::unexpected(error("update_release_mismatch", "no program"));
  }
  return {};
}

}  // namespace

// For /opt/app/versions/1.2.0 the root is /opt/app and the running name is 1.2.0. The path must
// not end in a separator: parent_path would then only strip the separator, and the folder name
// compared would be 1.2.0.
support::Result<InstallLayout> locate_install(const fs::path& program_folder) {
  const fs::path versions = program_folder.parent_path();
  if (versions.filename() != kVersionsFolderName) {
    return support::fail("update_not_installed", program_folder.string());
  }
  InstallLayout layout;
  layout.root = versions.parent_path();
  layout.versions = versions;
  layout.current_link = layout.root / kCurrentLinkName;
  layout.running_name = program_folder.filename().string();
  // "current" must be a link into versions/, whichever version it names now.
  auto target = platform::read_link(layout.current_link);
  // The link has to be relative, such as versions/1.2.0, which is the form install_update writes.
  // An absolute target has a longer parent path and is refused.
  if (!target || target->parent_path() != kVersionsFolderName) {
    return support::fail("update_not_installed", layout.current_link.string());
  }
  return layout;
}

// Strict on purpose: at most 4096 bytes are accepted, unknown keys are refused, and the schema
// version and product must match exactly. Adding a field to the record therefore makes this reader
// reject it until it is taught the field.
support::Result<ReleaseRecord> read_release_record(const fs::path& file) {
  auto text = platform::read_file_bounded(file, 4096);
  if (!text) return support::fail("update_release_invalid", text.error().code);
  auto document = support::parse_json_strict(*text);
  if (!document) return support::fail("update_release_invalid", document.error().code);
  std::string schema_version;
  std::string product;
  ReleaseRecord record;
  if (!support::read_record(*document, support::UnknownKeys::refuse,
                            support::required("schemaVersion", schema_version),
                            support::required("product", product),
                            support::required("version", record.version),
                            support::required("target", record.target)) ||
      schema_version != "1.0.0" || product != kReleaseProduct) {
    return support::fail("update_release_invalid", file.string());
  }
  return record;
}

support::Status install_update(const InstallLayout& layout, const InstallRequest& request) {
  const UpdateManifest& manifest = request.manifest;
  auto running = support::parse_semver(request.running_version);
  // An equal version is refused as well as an older one, so this path neither reinstalls nor
  // downgrades. A running version that does not parse gives the same error.
  if (!running || support::compare_precedence(manifest.semver, *running) <= 0) {
    return support::fail("update_not_newer", manifest.version);
  }
  // Key and signature are parsed before anything is fetched, so a malformed one costs no download
  // and leaves no folder behind.
  auto key = support::parse_minisign_public_key(request.public_key);
  if (!key) return support::fail("update_key_invalid", key.error().context);
  auto signature = support::parse_minisign_signature(manifest.signature);
  if (!signature) return support::fail("update_signature_invalid", signature.error().context);
  const auto suffix = random_suffix();
  if (!suffix) return support::fail("update_io", "no random bytes");

  // 1. The archive, downloaded beside the versions so each later step is a rename.
  if (auto room = ensure_space(layout.versions, manifest.size); !room) return room;
  // Never kept, so the archive goes with its folder on success as well as on failure.
  Leftover download(layout.versions / (std::string(kDownloadPrefix) + *suffix));
  if (auto made = platform::ensure_private_folder(download.path()); !made) {
    return std::unexpected(file_error(made.error(), layout.versions, manifest.size));
  }
  const fs::path archive = download.path() / "release.tar";
  if (request.on_progress) request.on_progress({InstallProgress::Kind::started, manifest.size});
  platform::HttpsDownloadRequest get;
  get.url = manifest.url;
  get.max_bytes = manifest.size;
  get.policy = request.policy;
  get.authorities = request.authorities;
  get.cancel = request.cancel;
  get.connect_to_for_testing = request.connect_to_for_testing;
  std::uint64_t reported = 0;
  // The download reports running totals, while the caller receives increments: totals of 1000 and
  // then 1500 are passed on as 1000 and 500. A total that has not grown is not reported.
  get.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
    if (request.on_progress && received > reported) {
      request.on_progress({InstallProgress::Kind::progress, received - reported});
      reported = received;
    }
  };
  auto downloaded = platform::https_download_to_file(get, archive);
  if (!downloaded) {
    return std::unexpected(download_error(downloaded.error(), layout.versions, manifest.size));
  }
  // max_bytes only bounds the body from above; this catches one that ended short.
  if (downloaded->received != manifest.size) {
    return support::fail("update_size_mismatch", std::to_string(downloaded->received) + " bytes");
  }
  // Sent before the signature check and unpacking, so it means the download is complete, not that
  // the update is installed.
  if (request.on_progress) request.on_progress({InstallProgress::Kind::finished, 0});

  // 2. Nothing of the archive is read as an archive before its signature checks.
  if (auto verified = verify_archive(archive, *key, *signature); !verified) return verified;

  // 3. Staged beside the running version, and checked to be the release named. What it
  // unpacks to must fit beside the archive before anything is written.
  auto measure = platform::measure_release_archive(archive, kUnpackLimits);
  if (!measure) {
    const std::string& code = measure.error().code;
    if (code == "archive_invalid" || code == "archive_too_large") {
      return support::fail("update_archive_invalid", measure.error().context);
    }
    return std::unexpected(error("update_io", code + " " + measure.error().context));
  }
  // The archive is already on disk at this point, so the free space read here leaves it out and
  // only the unpacked size has to fit.
  if (auto room = ensure_space(layout.versions, measure->total_bytes); !room) return room;
  Leftover staging(layout.versions / (std::string(kStagingPrefix) + *suffix));
  if (auto unpacked = platform::unpack_release_archive(archive, staging.path(), kUnpackLimits);
      !unpacked) {
    const std::string& code = unpacked.error().code;
    if (code == "archive_invalid" || code == "archive_refused" || code == "archive_too_large") {
      return support::fail("update_archive_invalid", unpacked.error().context);
    }
    return std::unexpected(file_error(unpacked.error(), layout.versions, measure->total_bytes));
  }
  if (auto checked = check_staged_release(staging.path(), request); !checked) return checked;

  // 4. Published under its version's name: an earlier attempt that never switched may have
  // left that folder, and it was never run.
  const fs::path published = layout.versions / manifest.version;
  // Has to come before the removal below, which would otherwise delete the folder the program is
  // running from. It can match despite the version check above when the folder's name differs from
  // running_version.
  if (manifest.version == layout.running_name) {
    return support::fail("update_release_mismatch", "the running version's own folder");
  }
  if (auto removed = platform::remove_folder_tree(published); !removed) {
    return std::unexpected(file_error(removed.error(), layout.versions, 0));
  }
  // The target was just removed, so a folder that has appeared there since makes this fail instead
  // of being overwritten.
  if (auto moved = platform::rename_no_replace(staging.path(), published); !moved) {
    return std::unexpected(file_error(moved.error(), layout.versions, 0));
  }
  // The staged tree now lives under its published name, so cleanup passes from the staging guard
  // to a new one that holds until the link is switched.
  staging.keep();
  Leftover unswitched(published);
  // Flushes the renamed entry before the link names it, so that a power cut does not leave
  // "current" pointing at a folder that was never recorded.
  if (auto synced = platform::sync_folder(layout.versions); !synced) {
    return std::unexpected(file_error(synced.error(), layout.versions, 0));
  }

  // 5. The one rename that switches.
  if (auto switched = platform::switch_link(layout.current_link,
                                            fs::path(kVersionsFolderName) / manifest.version);
      !switched) {
    return std::unexpected(file_error(switched.error(), layout.versions, 0));
  }
  // Without this the guard would delete the version that "current" now names.
  unswitched.keep();
  return {};
}

// Does nothing unless "current" names the running version: after an update but before the restart,
// the other folder is the new release and must stay. Everything else in the versions folder goes,
// temporary folders included, so it must not run while install_update is working there.
void settle_after_start(const InstallLayout& layout) {
  auto target = platform::read_link(layout.current_link);
  if (!target || target->filename() != layout.running_name) return;
  std::error_code failed;
  // Paths are gathered first so that the folder is not changed while it is being iterated.
  std::vector<fs::path> others;
  for (const auto& entry : fs::directory_iterator(layout.versions, failed)) {
    if (entry.path().filename() != layout.running_name) others.push_back(entry.path());
  }
  // What cannot go now is tried again at the next start.
  for (const fs::path& other : others) (void)platform::remove_folder_tree(other);
}

}  // namespace tesselin::updater

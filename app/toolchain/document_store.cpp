/*
 * Loads and saves one text document per store, with the file name, size limit, message names and
 * validator taken from the caller's DocumentStore. Both directions classify each path through
 * look_at, without following a link at the path itself, and turn that classification into a result
 * or a message. Loading checks the folder, the file, its size, the bounded read, UTF-8 and finally
 * the validator. Saving starts with the validator, then checks the folder, the existing target and
 * the staged name before it writes. No state is kept between calls, so each call looks at the disk
 * afresh.
 */
#include "toolchain/document_store.h"

#include <system_error>
#include <utility>

#include "platform/files.h"
#include "support/unicode.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

enum class Kind { missing, regular, folder, unsafe, error };

// Kind defaults to error, so a default-made value can't pass for a missing or usable path.
struct Looked {
  Kind kind = Kind::error;
  std::string error;  // the system's text, for Kind::error
};

// The entry itself, never what a link there points at. Only a path that is really not
// there (nor its parent) counts as missing; any other failure to look is an error.
Looked look_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // This test must precede the error test: the library may report not_found and set the error code
  // as well. In the other order a document that was never saved would come back as a failure.
  if (status.type() == fs::file_type::not_found) return {Kind::missing, {}};
  if (error) return {Kind::error, error.message()};
  switch (status.type()) {
    case fs::file_type::regular:
      return {Kind::regular, {}};
    case fs::file_type::directory:
      return {Kind::folder, {}};
    // Links land here, as do sockets, pipes and devices, because symlink_status describes the link
    // and not its target.
    default:
      return {Kind::unsafe, {}};
  }
}

// Gives load and save one way to return a message, though their success types differ.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The folder check: nothing when the folder is a real folder (or missing, when that is
// allowed), else the message.
std::optional<std::string> check_folder(const fs::path& folder, const DocumentStore& store,
                                        bool must_exist) {
  const Looked looked = look_at(folder);
  switch (looked.kind) {
    case Kind::folder:
      return std::nullopt;
    case Kind::missing:
      if (!must_exist) return std::nullopt;
      return std::string(store.name) + " directory does not exist.";
    case Kind::error:
      return "Could not inspect " + std::string(store.lower_name) + " directory: " + looked.error;
    // Takes in a regular file standing where the folder should be, as well as links and special
    // files.
    default:
      return std::string(store.name) + " directory is unsafe.";
  }
}

}  // namespace

support::Result<std::optional<std::string>, std::string> load_store_document(
    const fs::path& folder, const DocumentStore& store) {
  const std::string name(store.name);
  const std::string lower(store.lower_name);
  // A missing folder passes here with must_exist false; the look at the file then reports missing
  // too, and the load ends with an empty optional.
  if (auto refused = check_folder(folder, store, false)) return failure(std::move(*refused));
  const fs::path file = folder / store.file_name;
  const Looked looked = look_at(file);
  switch (looked.kind) {
    case Kind::missing:
      return std::optional<std::string>();
    case Kind::error:
      return failure("Could not inspect " + lower + ": " + looked.error);
    case Kind::regular:
      break;
    default:
      return failure(name + " path is not a safe regular file.");
  }
  std::error_code size_error;
  const auto size = fs::file_size(file, size_error);
  if (size_error) return failure("Could not inspect " + lower + ": " + size_error.message());
  // A file of exactly max_bytes still passes. This check refuses an oversized file before any of
  // it is read.
  if (size > store.max_bytes) return failure(name + " exceed the storage limit.");

  // The limit is given again because the file may change after its size was taken. For the same
  // reason the codes below cover a file that has grown or vanished since, with the same message as
  // above for one that is too large.
  auto text = platform::read_file_bounded(file, store.max_bytes);
  if (!text) {
    const std::string& code = text.error().code;
    if (code == "file_too_large") return failure(name + " exceed the storage limit.");
    if (code == "file_missing") return failure("Could not load " + lower + ": it disappeared");
    if (code == "file_io") return failure("Could not load " + lower + ": " + text.error().context);
    return failure(name + " path is not a safe regular file.");
  }
  // Comes before the validator, so that on loading the validator is handed nothing but well-formed
  // UTF-8.
  if (!support::is_valid_utf8(*text)) {
    return failure("Could not load " + lower + ": the file is not UTF-8 text");
  }
  if (auto valid = store.validate(*text); !valid) return failure(std::move(valid).error());
  return std::optional<std::string>(std::move(*text));
}

support::Result<void, std::string> save_store_document(const fs::path& folder,
                                                       const DocumentStore& store,
                                                       std::string_view text) {
  if (auto valid = store.validate(text); !valid) return valid;
  const std::string name(store.name);
  const std::string lower(store.lower_name);

  // Creation is tried for a missing folder alone. A link whose target is gone counts as unsafe,
  // not missing, so it skips this step and is refused by the check below.
  if (look_at(folder).kind == Kind::missing) {
    if (auto made = platform::ensure_folder_tree(folder); !made) {
      return failure("Could not create " + lower + " directory: " + made.error().context);
    }
  }
  // Looks at the folder a second time, now with must_exist true, so a folder just made passes the
  // same test as one that was already there.
  if (auto refused = check_folder(folder, store, true)) return failure(std::move(*refused));

  const fs::path target = folder / store.file_name;
  const Looked target_looked = look_at(target);
  switch (target_looked.kind) {
    case Kind::missing:
      break;
    case Kind::error:
      return failure("Could not inspect " + lower + " target: " + target_looked.error);
    case Kind::regular: {
      // A document this program cannot read may still be the user's: it is not replaced
      // unseen. Its content does not matter; an invalid one is replaced by a valid one.
      auto readable = platform::read_file_bounded(target, store.max_bytes);
      // Other read failures let the save go on: a target over max_bytes, for example, can still be
      // replaced by a valid document.
      if (!readable && readable.error().code == "file_io") {
        return failure("Could not inspect " + lower + " target: " + readable.error().context);
      }
      break;
    }
    default:
      return failure(name + " target is not a safe regular file.");
  }

  // For a file_name of "a.json" this is "a.json.tmp". The same string is given to the writer
  // below, so the path checked here is the path it stages to.
  const std::string staged_name = std::string(store.file_name) + ".tmp";
  const Looked staged = look_at(folder / staged_name);
  switch (staged.kind) {
    case Kind::missing:
    case Kind::regular:  // left by an interrupted save; the staged write replaces it
      break;
    case Kind::error:
      return failure("Could not inspect staged " + lower + ": " + staged.error);
    default:
      return failure("Staged " + lower + " path is unsafe.");
  }

  platform::StagedWriteOptions options;
  options.temporary_name = staged_name;
  if (auto written = platform::write_file_staged(target, text, options); !written) {
    return failure("Could not publish " + lower + ": " + written.error().context);
  }
  return {};
}

}  // namespace tesselin::toolchain

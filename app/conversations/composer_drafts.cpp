/*
 * Checks the page's composer document and carries it to and from disk. Load and save both look at
 * the file through examine(), which sorts it into absent, valid, unusable or unreadable; both set
 * an unusable entry aside and leave an unreadable one where it is. The same check_composer_drafts
 * judges a payload before it is written and a file after it is read. Nothing is remembered between
 * calls, so the home's folder is resolved and the file examined afresh each time, and failures
 * come back as sentences.
 */
#include "conversations/composer_drafts.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "platform/set_aside.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

using support::is_rfc3339;
using support::refuse;

namespace {

constexpr std::size_t kMaxComposers = 256;
constexpr std::size_t kMaxKeyBytes = 640;
// Counted in Unicode scalars, not bytes. The same limit holds for a single draft and for a whole
// queue once joined.
constexpr std::size_t kMaxTextScalars = 51'200;
constexpr std::size_t kMaxQueuedMessages = 20;
// Queued messages are sent as one text, joined by a blank line.
constexpr std::size_t kQueueSeparatorScalars = 2;

constexpr std::string_view kTooLarge = "Composer draft storage exceeds its size limit.";
constexpr std::string_view kMalformed = "Composer draft storage is malformed.";
constexpr std::string_view kInvalidShape = "Composer draft storage has an invalid shape.";
constexpr std::string_view kInvalidMetadata = "Composer draft storage has invalid metadata.";
constexpr std::string_view kInvalidEntries = "Composer draft storage has invalid entries.";
constexpr std::string_view kInvalidDraft = "Composer draft storage has an invalid draft.";
constexpr std::string_view kInvalidQueue = "Composer draft storage has an invalid queue.";
constexpr std::string_view kInvalidQueuedMessage =
    "Composer draft storage has an invalid queued message.";
constexpr std::string_view kVersion10 = "1.0.0";
constexpr std::string_view kVersion11 = "1.1.0";

// The system's words from a platform error, without the path it puts in front of them.
std::string system_text(const support::Error& error) {
  // Cuts at the last ": ", so "/data/composer-drafts.json: Permission denied" becomes "Permission
  // denied" even if the path holds a colon and space itself. With no separator the whole context
  // is used, and with no context the code.
  const auto separator = error.context.rfind(": ");
  if (separator != std::string::npos) return error.context.substr(separator + 2);
  return error.context.empty() ? error.code : error.context;
}

// The length is in bytes and is tested first, so an overlong key never reaches the identifier
// check.
bool is_composer_key(std::string_view key) {
  return key.size() <= kMaxKeyBytes && shell::validate_journey_id(key).has_value();
}

// An empty text is refused, so a composer with nothing typed has to be left out of the object
// instead.
bool is_draft(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && support::count_scalars(text) <= kMaxTextScalars;
}

// An empty array is refused here, which also keeps size() - 1 below from wrapping round.
bool is_queue(const json& value) {
  if (!value.is_array() || value.empty() || value.size() > kMaxQueuedMessages) return false;
  // Starts with the separators, because the limit is on the text as sent: 20 messages need 19
  // separators, 38 scalars, which leaves 51,162 for the messages.
  std::size_t joined = kQueueSeparatorScalars * (value.size() - 1);
  for (const json& item : value) {
    if (!item.is_string()) return false;
    const auto& text = item.get_ref<const std::string&>();
    // Trimming only decides whether a message is blank; its white space still counts towards the
    // total.
    if (support::trim_white_space(text).empty()) return false;
    joined += support::count_scalars(text);
  }
  return joined <= kMaxTextScalars;
}

// Moves whatever is at `path` aside, never over anything. The page is told the sentence of
// why the file could not be used either way; a failure to move it is kept from the save by
// the save's own look at the file.
void set_aside(const fs::path& path) { static_cast<void>(platform::set_aside(path)); }

// What is stored at the path, as the load and the save need to know it.
struct Stored {
  // Unusable means the entry was seen and found wrong, so it may be moved aside. Unreadable means
  // its content is unknown, so it must be neither moved nor replaced.
  enum class Kind { absent, valid, unusable, unreadable } kind = Kind::absent;
  std::string text;      // valid: the document
  std::string sentence;  // unusable, unreadable: why
};

// Only looks and never changes the disk; the callers decide what to do with the answer. A file
// counts as valid only after passing the entry type, size, UTF-8 and document checks in that
// order.
Stored examine(const fs::path& path) {
  const auto unusable = [](std::string sentence) {
    return Stored{.kind = Stored::Kind::unusable, .text = {}, .sentence = std::move(sentence)};
  };
  const auto unreadable = [](std::string sentence) {
    return Stored{.kind = Stored::Kind::unreadable, .text = {}, .sentence = std::move(sentence)};
  };
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::missing:
      return {};
    case platform::EntryKind::error: {
      std::error_code error;
      // EntryKind carries no reason, so the entry is asked for again just to get the system's
      // words. The second look may succeed, hence the fallback sentence.
      static_cast<void>(fs::symlink_status(path, error));
      return unreadable(
          "Could not inspect Composer draft storage: " +
          (error ? error.message() : std::string("the entry could not be inspected")));
    }
    case platform::EntryKind::folder:
    case platform::EntryKind::link:
    case platform::EntryKind::other:
      return unusable(std::string(kComposerDraftsNotBounded));
    case platform::EntryKind::regular_file:
      break;
  }
  auto text = platform::read_file_bounded(path, kComposerDraftsMaxBytes);
  if (!text) {
    const std::string& code = text.error().code;
    // The file can change between the look above and this read, so a file gone by now is still
    // absent, and one that became a link or folder is still unusable.
    if (code == "file_missing") return {};
    if (code == "file_too_large" || code == "file_is_link" || code == "file_is_folder" ||
        code == "file_not_regular") {
      return unusable(std::string(kComposerDraftsNotBounded));
    }
    return unreadable("Could not load Composer drafts: " + system_text(text.error()));
  }
  // Tested before the document checks, so that bad encoding gets its own sentence rather than the
  // one for malformed JSON.
  if (!support::is_valid_utf8(*text)) {
    return unusable("Could not load Composer drafts: the file is not UTF-8 text.");
  }
  if (auto checked = check_composer_drafts(*text); !checked) {
    return unusable(std::move(checked.error()));
  }
  return Stored{.kind = Stored::Kind::valid, .text = std::move(*text), .sentence = {}};
}

}  // namespace

// The order of the tests is part of the result, since the first failure picks the sentence. Moving
// one changes what the page is told about a document with several faults.
support::Result<void, std::string> check_composer_drafts(std::string_view text) {
  if (text.size() > kComposerDraftsMaxBytes) return refuse(kTooLarge);
  // The stored text is kept as sent, so a lone surrogate read as U+FFFD is enough.
  auto parsed = support::parse_page_json(text);
  if (!parsed) return refuse(kMalformed);
  const json& document = *parsed;

  if (!document.is_object()) return refuse(kInvalidShape);
  const auto version = document.find("schemaVersion");
  // A missing or non-string version matches nothing, so it ends as invalid metadata or, if the
  // member count is wrong too, as an invalid shape.
  const auto is_version = [&](std::string_view wanted) {
    return version != document.end() && version->is_string() &&
           version->get_ref<const std::string&>() == wanted;
  };
  const bool queued_version = is_version(kVersion11);
  // Version 1.1.0 has `queued` as a fourth member; others must have three. As the expected members
  // are each looked up below, the exact count also rules out unknown ones. An unknown version with
  // four members is therefore refused for its shape, and with three for its metadata.
  if (document.size() != (queued_version ? 4U : 3U)) return refuse(kInvalidShape);

  if (!queued_version && !is_version(kVersion10)) {
    return refuse(kInvalidMetadata);
  }
  const auto saved_at = document.find("savedAt");
  if (saved_at == document.end() || !saved_at->is_string() ||
      !is_rfc3339(saved_at->get_ref<const std::string&>())) {
    return refuse(kInvalidMetadata);
  }

  const auto drafts = document.find("drafts");
  // `drafts` may be empty but must be there, even when only queues are waiting.
  if (drafts == document.end() || !drafts->is_object() || drafts->size() > kMaxComposers) {
    return refuse(kInvalidEntries);
  }
  // nlohmann's objects iterate in ascending order of their names.
  for (const auto& [key, value] : drafts->items()) {
    if (!is_composer_key(key) || !is_draft(value)) return refuse(kInvalidDraft);
  }

  if (queued_version) {
    const auto queued = document.find("queued");
    // Unlike `drafts`, `queued` may not be empty: a document without waiting messages has to use
    // version 1.0.0.
    if (queued == document.end() || !queued->is_object() || queued->empty() ||
        queued->size() > kMaxComposers) {
      return refuse(kInvalidQueue);
    }
    for (const auto& [key, value] : queued->items()) {
      if (!is_composer_key(key) || !is_queue(value)) return refuse(kInvalidQueuedMessage);
    }
  }
  return {};
}

// Only works out the path: the file need not exist, and a home that cannot be resolved is an error
// rather than an absent document.
support::Result<fs::path, std::string> composer_drafts_path(const fs::path& app_data_root) {
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected("Could not resolve app data directory: " + home_data.error());
  }
  return *home_data / kComposerDraftsFileName;
}

support::Result<std::optional<std::string>, std::string> load_composer_drafts(
    const fs::path& app_data_root) {
  auto path = composer_drafts_path(app_data_root);
  if (!path) return std::unexpected(std::move(path.error()));
  Stored stored = examine(*path);
  switch (stored.kind) {
    case Stored::Kind::absent:
      return std::optional<std::string>();
    case Stored::Kind::valid:
      return std::optional<std::string>(std::move(stored.text));
    case Stored::Kind::unusable:
      // The page gets the sentence whether or not the move worked. Once it has, the next load
      // finds no file and answers nothing.
      set_aside(*path);
      return std::unexpected(std::move(stored.sentence));
    // Left in place, since the trouble may pass and the document may be sound.
    case Stored::Kind::unreadable:
      break;
  }
  return std::unexpected(std::move(stored.sentence));
}

support::Result<void, std::string> save_composer_drafts(const fs::path& app_data_root,
                                                        std::string_view payload) {
  // The payload is judged before the disk is touched, so a refused save leaves the stored document
  // as it was.
  if (auto checked = check_composer_drafts(payload); !checked) return checked;
  auto path = composer_drafts_path(app_data_root);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!path->has_parent_path()) return refuse("Composer draft path has no parent.");
  // The first save for a home may find no folder yet; a load creates none and just answers that
  // nothing is stored.
  if (auto made = platform::ensure_folder_tree(path->parent_path()); !made) {
    return std::unexpected("Could not create Composer draft directory: " +
                           system_text(made.error()));
  }

  // A valid document needs no handling here: its text is dropped and the staged write replaces it.
  Stored stored = examine(*path);
  if (stored.kind == Stored::Kind::unreadable) return std::unexpected(std::move(stored.sentence));
  if (stored.kind == Stored::Kind::unusable) {
    // Here a failed move ends the save, unlike in a load, because going on would write over the
    // very document that was to be kept.
    if (auto moved = platform::set_aside(*path); !moved) {
      return std::unexpected("Could not set aside Composer draft storage: " +
                             system_text(moved.error()));
    }
  }

  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kComposerDraftsFileName) + ".tmp";
  if (auto written = platform::write_file_staged(*path, payload, options); !written) {
    // Picks the sentence by the path the error begins with. The colon matters: the temporary name
    // also starts with the target's path, but there ".tmp" follows, so its errors count as
    // staging. A folder in the target's place counts as a failure to publish.
    const bool renaming = written.error().context.starts_with(path->string() + ":") ||
                          written.error().code == "file_is_folder";
    return std::unexpected(std::string(renaming ? "Could not publish Composer drafts: "
                                                : "Could not stage Composer drafts: ") +
                           system_text(written.error()));
  }
  return {};
}

}  // namespace tesselin::conversations

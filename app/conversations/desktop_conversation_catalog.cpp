/*
 * Reads the catalog of desktop conversations of one Journey, checks it, and turns a catalog back
 * into text for saving. A read goes from the kind of the file entry through a bounded read and a
 * strict parse to the checks of the header, each entry, its generations and their receipts. A
 * wrong header refuses the whole catalog, while a broken entry is set aside as raw JSON with its
 * reason. The document handed out then holds just the accepted entries, in step with their checked
 * views. The text for a save puts the set-aside entries back, so the catalog from the read has to
 * be passed along to it.
 */
#include "conversations/desktop_conversation_catalog.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "conversations/conversation_title.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/semver.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;
using support::optional;
using support::read_record;
using support::required;
using support::UnknownKeys;

using support::is_rfc3339;
using support::refuse;

namespace {

constexpr std::string_view kReceiptSchemaVersion = "1.0.0";
constexpr std::string_view kReceiptMode = "ostrel";
constexpr std::string_view kReceiptCommandAuthority = "installed";
// Serves two rules: the availability an entry must have, and the status of its active generation.
constexpr std::string_view kReady = "ready";
constexpr std::string_view kInactive = "inactive";
constexpr std::uint64_t kSourceMessageLimitMin = 10;
constexpr std::uint64_t kSourceMessageLimitMax = 100;

// The system's words from a platform error, without the path it puts in front of them.
std::string system_text(const support::Error& error, const fs::path& path) {
  // With the path "/a/b" and the context "/a/b: Permission denied", what is left is "Permission
  // denied". A context without that prefix falls through to the cases below.
  const std::string prefix = path.string() + ": ";
  if (error.context.starts_with(prefix)) return error.context.substr(prefix.size());
  if (error.code == "file_missing") {
    return std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  // The code stands in for an empty context, so the sentence built around this text does not end
  // in nothing.
  return error.context.empty() ? error.code : error.context;
}

// Why the entry at `path` could not be looked at; inspect_entry only says that it could not.
std::string inspect_failure_text(const fs::path& path) {
  // This looks a second time just to get the reason, without following a link. If the entry can be
  // looked at by now, there is no system text and the fixed sentence is used.
  std::error_code error;
  static_cast<void>(fs::symlink_status(path, error));
  return error ? error.message() : std::string("the entry could not be inspected");
}

// Drops the validator's own error text, since a bad id is reported through the reason for its
// whole entry.
bool is_pi_session_id(std::string_view id) { return shell::validate_pi_session_id(id).has_value(); }

// The value of `key` when it has the type T; anything else (absent, null, another type)
// counts as not there. The source rule defines presence this way.
template <class T>
std::optional<T> present_as(const json& object, std::string_view key) {
  std::optional<T> value;
  if (!read_record(object, UnknownKeys::ignore, optional(key, value))) return std::nullopt;
  return value;
}

// Either no source, or a valid source id with a limit of 10 to 100 messages.
bool source_rule_holds(const json& entry, DesktopConversationEntry& out) {
  // Because a wrong type counts as absent, a valid id with the limit "20" as a string is half a
  // source and fails below, while two values of the wrong type amount to no source and pass.
  out.source_conversation_id = present_as<std::string>(entry, "sourceConversationId");
  out.source_message_limit = present_as<std::uint64_t>(entry, "sourceMessageLimit");
  if (!out.source_conversation_id && !out.source_message_limit) return true;
  if (!out.source_conversation_id || !out.source_message_limit) return false;
  return is_pi_session_id(*out.source_conversation_id) &&
         *out.source_message_limit >= kSourceMessageLimitMin &&
         *out.source_message_limit <= kSourceMessageLimitMax;
}

struct EntryFields {
  std::string kind;
  std::string journey_id;
  std::string availability;
  json authority;
  std::vector<json> generations;
};

// The entry's own checks, in the order the messages are chosen by; the generations are
// only checked to be an array of 1 to 100 here.
bool read_entry(const json& entry, std::string_view journey_id, DesktopConversationEntry& out,
                std::vector<json>& generations) {
  // Fills `out` while checking, so after a false answer it may hold part of an entry; the caller
  // then drops it.
  EntryFields fields;
  if (!read_record(
          entry, UnknownKeys::ignore, required("kind", fields.kind),
          required("journeyId", fields.journey_id), required("title", out.title),
          required("availability", fields.availability), required("authority", fields.authority),
          required("conversationId", out.conversation_id), required("threadId", out.thread_id))) {
    return false;
  }
  if (fields.kind != kDesktopConversationKind || fields.journey_id != journey_id) return false;
  // Trimming serves only the test for emptiness. The length is counted on the title as stored, so
  // surrounding spaces use up part of the limit, and it is counted in Unicode scalars, not bytes.
  if (support::trim_white_space(out.title).empty() ||
      support::count_scalars(out.title) > kConversationTitleMaxScalars) {
    return false;
  }
  if (fields.availability != kReady) return false;
  // The authority is a nested record, read only once the outer fields hold. The generations go to
  // the caller as raw JSON, as checking them needs the finished entry.
  if (!read_record(fields.authority, UnknownKeys::ignore,
                   required("activeGeneration", out.active_generation),
                   required("runtimeChannel", out.runtime_channel),
                   required("generations", generations))) {
    return false;
  }
  // Generations are numbered from 1, so 0 could not name one. A number past the last generation is
  // not caught here but by the count of ready ones in check_entry.
  if (out.active_generation < 1) return false;
  if (generations.empty() || generations.size() > kDesktopConversationMaxGenerations) return false;
  if (!is_known_runtime_channel(out.runtime_channel)) return false;
  if (!source_rule_holds(entry, out)) return false;
  return is_pi_session_id(out.conversation_id) && is_pi_session_id(out.thread_id);
}

// Values needed for checking a generation that are not kept in its view.
struct GenerationFields {
  std::string activated_at;
  json receipt;
};

// What a receipt states about its activation. Nothing here is kept: every field is compared with
// the entry, the generation or a fixed value, so a receipt belonging to something else is noticed.
struct ReceiptFields {
  std::string schema_version;
  std::string journey_id;
  std::string thread_id;
  std::uint64_t generation = 0;
  std::string pi_session_id;
  std::string ostrel_conversation_id;
  std::string mode;
  std::string command_authority;
  std::string runtime_channel;
  std::string activated_at;
};

// One generation at `position` of an entry, with its activation receipt.
bool read_generation(const json& value, std::size_t position, std::string_view journey_id,
                     const DesktopConversationEntry& entry, DesktopConversationGeneration& out) {
  GenerationFields fields;
  if (!read_record(value, UnknownKeys::ignore, required("generation", out.generation),
                   required("status", out.status), required("piSessionFile", out.pi_session_file),
                   required("piSessionId", out.pi_session_id),
                   required("ostrelConversationId", out.ostrel_conversation_id),
                   required("activatedAt", fields.activated_at),
                   required("activationReceipt", fields.receipt))) {
    return false;
  }
  // The number must match the place in the array: index 0 holds generation 1, index 1 generation
  // 2. This rules out gaps, duplicates and reordering without a separate check.
  if (out.generation != position + 1) return false;
  const bool active = out.generation == entry.active_generation;
  // The status follows from the entry's active generation. With 2 active out of three, the
  // statuses must read inactive, ready, inactive.
  if (out.status != (active ? kReady : kInactive)) return false;
  if (out.pi_session_file.empty()) return false;
  if (!is_pi_session_id(out.pi_session_id) || !is_pi_session_id(out.ostrel_conversation_id)) {
    return false;
  }

  ReceiptFields receipt;
  if (!read_record(
          fields.receipt, UnknownKeys::ignore, required("schemaVersion", receipt.schema_version),
          required("journeyId", receipt.journey_id), required("threadId", receipt.thread_id),
          required("generation", receipt.generation),
          required("piSessionId", receipt.pi_session_id),
          required("ostrelConversationId", receipt.ostrel_conversation_id),
          required("mode", receipt.mode), required("commandAuthority", receipt.command_authority),
          required("runtimeChannel", receipt.runtime_channel),
          required("activatedAt", receipt.activated_at))) {
    return false;
  }
  // The thread comes from the entry, not the generation, so a receipt copied from another
  // conversation of the same Journey fails here.
  if (receipt.journey_id != journey_id || receipt.thread_id != entry.thread_id) return false;
  if (receipt.ostrel_conversation_id != out.ostrel_conversation_id ||
      receipt.generation != out.generation || receipt.pi_session_id != out.pi_session_id) {
    return false;
  }
  if (receipt.schema_version != kReceiptSchemaVersion || receipt.mode != kReceiptMode ||
      receipt.command_authority != kReceiptCommandAuthority) {
    return false;
  }
  // Each generation's receipt is compared with the one channel of the entry, so an entry cannot
  // mix generations activated in different channels.
  if (receipt.runtime_channel != entry.runtime_channel) return false;
  // The two times are compared as text, so the same instant written with "Z" in one and "+00:00"
  // in the other does not match. Once they are equal, checking the format of one covers both.
  if (receipt.activated_at != fields.activated_at || !is_rfc3339(receipt.activated_at)) {
    return false;
  }
  // Only a generation that is no longer active needs a closing time; on the active one the field
  // is not looked at.
  if (!active) {
    std::string closed_at;
    if (!read_record(value, UnknownKeys::ignore, required("closedAt", closed_at)) ||
        !is_rfc3339(closed_at)) {
      return false;
    }
  }
  return true;
}

// The first two lists run in step: entries[i] is the checked view of the document's entry at
// positions[i]. Whoever shortens one must shorten the other. Positions, also those of the entries
// left out, count from 0 in the file as it was read.
struct CheckedEntries {
  std::vector<DesktopConversationEntry> entries;
  std::vector<std::size_t> positions;
  std::vector<LeftOutCatalogEntry> left_out;
};

// The entry's sentence when it breaks a rule, else nothing; `out` is the checked view.
std::optional<std::string_view> check_entry(const json& value, std::string_view journey_id,
                                            std::unordered_set<std::string>& conversation_ids,
                                            std::unordered_set<std::string>& thread_ids,
                                            DesktopConversationEntry& out) {
  // Stays raw until read_entry has accepted the entry, as each generation is checked against the
  // entry's thread, channel and active number.
  std::vector<json> generations;
  // An id already taken by an accepted entry makes this one incomplete, so of two entries sharing
  // a conversation or thread id the first stays. The ids are looked up only after read_entry has
  // filled them in.
  if (!read_entry(value, journey_id, out, generations) ||
      conversation_ids.contains(out.conversation_id) || thread_ids.contains(out.thread_id)) {
    return kCatalogEntryIncomplete;
  }
  // read_generation lets just the active number be ready, so this count ends at 1 or 0. With
  // active generation 4 and three generations, all three pass as inactive, the count stays 0 and
  // the entry gets its own reason below.
  std::size_t ready = 0;
  out.generations.reserve(generations.size());
  for (std::size_t position = 0; position < generations.size(); ++position) {
    DesktopConversationGeneration generation;
    if (!read_generation(generations[position], position, journey_id, out, generation)) {
      return kCatalogGenerationInvalid;
    }
    if (generation.status == kReady) ++ready;
    out.generations.push_back(std::move(generation));
  }
  if (ready != 1) return kCatalogActiveGenerationInvalid;
  // The ids are claimed only after every check has passed, so a broken entry does not block a
  // later sound one with the same id.
  conversation_ids.insert(out.conversation_id);
  thread_ids.insert(out.thread_id);
  return std::nullopt;
}

support::Result<CheckedEntries, std::string> check_catalog(const json& document,
                                                           std::string_view journey_id) {
  std::string schema_version;
  std::string document_journey_id;
  // These are copies of the document's entries. Moving them into `left_out` below leaves the
  // document whole, which the later steps rely on, since they look entries up by position.
  std::vector<json> entries;
  // Another schema version refuses the whole catalog, a newer one included;
  // is_newer_desktop_conversation_catalog can tell that case apart from the text.
  if (!read_record(document, UnknownKeys::ignore, required("schemaVersion", schema_version),
                   required("journeyId", document_journey_id), required("entries", entries)) ||
      schema_version != kDesktopConversationCatalogSchemaVersion ||
      document_journey_id != journey_id) {
    return refuse(kCatalogJourneyAuthorityInvalid);
  }

  // One entry that breaks a rule costs only that entry: the others are still listed, and
  // the file keeps it for whoever can repair it.
  CheckedEntries checked;
  checked.entries.reserve(entries.size());
  std::unordered_set<std::string> conversation_ids;
  std::unordered_set<std::string> thread_ids;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    DesktopConversationEntry entry;
    // Past the bound on entries nothing more is taken in; the file keeps the rest.
    if (checked.entries.size() == kDesktopConversationCatalogMaxEntries) {
      checked.left_out.push_back(
          {position, std::string(kCatalogTooLarge), std::move(entries[position])});
      continue;
    }
    if (auto broken =
            check_entry(entries[position], journey_id, conversation_ids, thread_ids, entry)) {
      // The checks took the entry by constant reference and copied what they needed, so what is
      // moved here is still the complete stored entry.
      checked.left_out.push_back({position, std::string(*broken), std::move(entries[position])});
      continue;
    }
    checked.entries.push_back(std::move(entry));
    checked.positions.push_back(position);
  }
  return checked;
}

// The pretty text of the document with only the entries at `positions`.
std::uint64_t kept_text_size(const json& document, const std::vector<std::size_t>& positions) {
  // Works on a copy and writes the whole text for each measurement, which is why the caller keeps
  // the number of calls low.
  json kept = document;
  json& entries = kept["entries"];
  json only = json::array();
  for (const std::size_t position : positions) only.push_back(entries[position]);
  entries = std::move(only);
  return support::write_json_pretty(kept).size();
}

// A catalog over its 1 MiB bound: the entries taken in are those, in order, whose text fits
// the bound; the later ones are left out as past it. Halving finds the cut in a few writes.
void keep_within_bound(const json& document, CheckedEntries& checked) {
  // `fits` is a number of leading entries taken to fit and `above` one taken not to. Starting
  // `above` one past the count lets the search end with all of them kept. With five entries of
  // which three fit, it tries 3, which fits, then 4, which does not, and stops at 3. This works
  // because each added entry only makes the text longer.
  std::size_t fits = 0;
  std::size_t above = checked.positions.size() + 1;
  while (above - fits > 1) {
    const std::size_t middle = fits + (above - fits) / 2;
    const std::vector<std::size_t> first(
        checked.positions.begin(), checked.positions.begin() + static_cast<std::ptrdiff_t>(middle));
    if (kept_text_size(document, first) <= kDesktopConversationCatalogMaxBytes) {
      fits = middle;
    } else {
      above = middle;
    }
  }
  // The raw entries come from the document, as the checked views do not hold everything that was
  // stored. The document must therefore still have all its entries when this runs.
  for (std::size_t at = fits; at < checked.positions.size(); ++at) {
    const std::size_t position = checked.positions[at];
    checked.left_out.push_back(
        {position, std::string(kCatalogTooLarge), document.at("entries").at(position)});
  }
  // Both lists are cut to the same length to stay in step.
  checked.positions.resize(fits);
  checked.entries.resize(fits);
  // Entries found broken earlier may lie after the cut: with 4 already left out and 3 and 5 added
  // now, sorting restores 3, 4, 5. Positions are distinct, so equal elements do not arise.
  std::sort(checked.left_out.begin(), checked.left_out.end(),
            [](const LeftOutCatalogEntry& a, const LeftOutCatalogEntry& b) {
              return a.position < b.position;
            });
}

}  // namespace

bool is_known_runtime_channel(std::string_view channel) {
  return channel == "development" || channel == "user";
}

// The document already has the header that check_catalog asks for, so a catalog started from it
// can be written and read back for the same Journey.
DesktopConversationCatalog empty_desktop_conversation_catalog(std::string_view journey_id) {
  return DesktopConversationCatalog{
      .document = json{{"schemaVersion", kDesktopConversationCatalogSchemaVersion},
                       {"journeyId", journey_id},
                       {"entries", json::array()}},
      .entries = {},
      .left_out = {}};
}

support::Result<fs::path, std::string> desktop_conversation_catalog_path(
    const fs::path& app_data_root, std::string_view journey_id) {
  // The id becomes a folder name below, so it is validated first and the validated value is what
  // goes into the path.
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected("Could not resolve app data directory: " + home_data.error());
  }
  return *home_data / kConversationSpacesFolderName / *id / kDesktopConversationCatalogFileName;
}

support::Result<DesktopConversationCatalog, std::string> read_desktop_conversation_catalog(
    const fs::path& path, std::string_view journey_id) {
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::missing:
      // A Journey without a catalog file is a normal start, not an error; nothing is written here.
      return empty_desktop_conversation_catalog(journey_id);
    case platform::EntryKind::error:
      return std::unexpected("Could not inspect Desktop Conversation catalog: " +
                             inspect_failure_text(path));
    // A link is refused like a folder, whatever it points to, so the catalog is read only from a
    // regular file at this very path.
    case platform::EntryKind::folder:
    case platform::EntryKind::link:
    case platform::EntryKind::other:
      return refuse(kCatalogStorageInvalid);
    case platform::EntryKind::regular_file:
      break;
  }

  // The ceiling on reading is separate from the catalog's own bound: past the ceiling the file is
  // refused whole, while a text within it but over the bound is still read and cut to the entries
  // that fit.
  auto text = platform::read_file_bounded(path, kDesktopConversationCatalogReadCeiling);
  if (!text) {
    const std::string& code = text.error().code;
    if (code == "file_too_large") return refuse(kCatalogTooLarge);
    // Something took the file's place since it was inspected.
    if (code == "file_is_link" || code == "file_is_folder" || code == "file_not_regular") {
      return refuse(kCatalogStorageInvalid);
    }
    return std::unexpected("Could not read Desktop Conversation catalog: " +
                           system_text(text.error(), path));
  }

  auto document = support::parse_json_strict(*text);
  if (!document) return refuse(kCatalogInvalid);
  auto checked = check_catalog(*document, journey_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Must come before the entries are replaced below, because it finds them by their positions in
  // the file. The size tested is that of the stored text, whereas the cut measures the rewritten
  // text of accepted entries, so a file that is large through its spacing or its broken entries
  // may lose nothing more.
  if (text->size() > kDesktopConversationCatalogMaxBytes) keep_within_bound(*document, *checked);
  if (!checked->left_out.empty()) {
    // From here the document lists the same entries as the checked views, in the same order. Those
    // left out live on only in `left_out`.
    json& entries = (*document)["entries"];
    json kept = json::array();
    // Each position occurs once, so no entry is moved from twice. The new array is assigned after
    // the loop, as the old one is still being read in it.
    for (const std::size_t position : checked->positions)
      kept.push_back(std::move(entries[position]));
    entries = std::move(kept);
    for (const auto& left : checked->left_out) {
      std::fprintf(stderr, "conversations: entry %zu of the catalog of %s is left out: %s\n",
                   left.position, std::string(journey_id).c_str(), left.reason.c_str());
    }
  }
  return DesktopConversationCatalog{.document = std::move(*document),
                                    .entries = std::move(checked->entries),
                                    .left_out = std::move(checked->left_out),
                                    .stored_bytes = text->size()};
}

// Adds the accepted entries to those left out, so the count covers what the file holds, not only
// what is listed. A document that is no object, or has no entries array, adds 0.
std::size_t catalog_entry_count(const DesktopConversationCatalog& catalog) {
  const auto entries =
      catalog.document.is_object() ? catalog.document.find("entries") : catalog.document.end();
  const std::size_t read =
      entries != catalog.document.end() && entries->is_array() ? entries->size() : 0;
  return read + catalog.left_out.size();
}

// `document` is the new content, while `catalog` supplies the entries left out at the read and the
// size the file had then. An empty answer means the text is too large, so a caller must check for
// it before writing.
std::string desktop_conversation_catalog_text(const DesktopConversationCatalog& catalog,
                                              const json& document) {
  std::string text;
  if (catalog.left_out.empty()) {
    text = support::write_json_pretty(document);
  } else {
    // The entries left out go to the end: a file with A, a broken entry and C is written as A, C
    // and then the broken one. Its position is therefore different at the next read.
    json whole = document;
    json& entries = whole["entries"];
    // Missing entries, or entries of another type, become an empty array first, as push_back needs
    // an array or null.
    if (!entries.is_array()) entries = json::array();
    for (const auto& left : catalog.left_out) entries.push_back(left.entry);
    text = support::write_json_pretty(whole);
  }
  // A file that was already over the bound may be written again up to its former size: one read at
  // 1.5 MiB may be saved at 1.5 MiB but not larger. With the plain bound alone, even a change that
  // shrinks it a little would be refused.
  if (text.size() > std::max(kDesktopConversationCatalogMaxBytes, catalog.stored_bytes)) return {};
  return text;
}

json left_out_catalog_entries_report(const DesktopConversationCatalog& catalog) {
  json report = json::array();
  for (const auto& left : catalog.left_out) {
    const auto id = left.entry.is_object() ? left.entry.find("conversationId") : left.entry.end();
    // A broken entry may lack its id or have one that is not a string; null then stands in the
    // report, and the position still identifies it.
    report.push_back(
        {{"position", left.position},
         {"conversationId", id != left.entry.end() && id->is_string() ? *id : json(nullptr)},
         {"reason", left.reason}});
  }
  return report;
}

bool is_newer_desktop_conversation_catalog(std::string_view text) {
  auto document = support::parse_json_strict(text);
  if (!document || !document->is_object()) return false;
  const auto version = document->find("schemaVersion");
  if (version == document->end() || !version->is_string()) return false;
  // Versions are compared by semantic precedence, not as text, so 1.10.0 counts as newer than
  // 1.9.0. Text that does not parse, or a version that is missing or malformed, answers false.
  auto read = support::parse_semver(version->get<std::string>());
  auto known = support::parse_semver(kDesktopConversationCatalogSchemaVersion);
  return read && known && support::compare_precedence(*read, *known) > 0;
}

// Joins the path and the read; an error from either step is passed on unchanged.
support::Result<DesktopConversationCatalog, std::string> read_journey_desktop_conversation_catalog(
    const fs::path& app_data_root, std::string_view journey_id) {
  auto path = desktop_conversation_catalog_path(app_data_root, journey_id);
  if (!path) return std::unexpected(std::move(path).error());
  return read_desktop_conversation_catalog(*path, journey_id);
}

}  // namespace tesselin::conversations

// What the three Desktop Conversation lifecycle operations share: their operation records'
// reading and writing beside the catalog, the catalog's publish, and the making of a
// generation (a Pi session and its companion conversation). Internal to this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conversations/desktop_conversation_catalog.h"
#include "conversations/desktop_conversation_lifecycle.h"
#include "journeys/journey_provisioning_state.h"
#include "journeys/journey_thread_lifecycle.h"
#include "support/result.h"

namespace tesselin::conversations::lifecycle {

inline constexpr std::string_view kSchemaVersion = "1.0.0";
inline constexpr std::string_view kReserved = "reserved";
inline constexpr std::string_view kProvisioned = "provisioned";
inline constexpr std::size_t kNameMaxScalars = 160;
inline constexpr const char* kMiddleDot = " \u00b7 ";

using Text = support::Result<void, std::string>;

// Nanoseconds since 1970 (0 before it), from the services' clock when they have one.
std::uint64_t now_nanos(const DesktopConversationServices& services);
// RFC 3339 in UTC with milliseconds, for a time in nanoseconds since 1970.
std::string time_text(std::uint64_t nanos);
void reached(const DesktopConversationServices& services, std::string_view step);

bool is_pi_session_id(std::string_view id);
// A non-empty string member of at most 160 characters.
bool name_fits(const nlohmann::json& object, std::string_view key);
// The time stamp of an id that `mint` (an id minter, given the stamp) made, when it is in
// that very form: the stamp written as this program writes one (decimal, no sign, no
// leading zero). For the ids read back from an operation record.
std::optional<std::uint64_t> minted_stamp(std::string_view id,
                                          const std::function<std::string(std::uint64_t)>& mint);

// True when the file is gone, whether this call or an earlier one removed it.
bool remove_file(const std::filesystem::path& path);

support::Result<std::filesystem::path, std::string> home_data_dir(
    const DesktopConversationServices& services);
// "pi-sessions" in the per-home data folder, where every conversation's sessions lie.
support::Result<std::filesystem::path, std::string> session_folder(
    const DesktopConversationServices& services);
// A session file this program recorded: directly in the session folder, named ".jsonl".
bool lies_in_session_folder(std::string_view file, const std::filesystem::path& folder);

// The operation record `file_name` beside the Journey's catalog.
support::Result<std::filesystem::path, std::string> record_path(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view file_name);

struct RecordTexts {
  std::string_view inspect;
  std::string_view storage;
  std::string_view read;
  std::string_view malformed;
};

// The record at `path`, nothing when there is none. A record that is there but cannot be
// read is its failure, never taken for a missing one.
support::Result<std::optional<nlohmann::json>, std::string> read_pending(
    const std::filesystem::path& path, std::uint64_t max_bytes, const RecordTexts& texts);

struct WriteTexts {
  std::string_view create;
  std::string_view serialize;
  std::string_view publish;
  // A record larger than its reader takes: never written, or it could not be read back.
  std::string_view too_large;
};

Text write_pending(const DesktopConversationServices& services, const std::filesystem::path& path,
                   const nlohmann::json& record, std::uint64_t max_bytes, const WriteTexts& texts);

// The document's "entries", or a null value when it has none.
nlohmann::json& entries_of(nlohmann::json& document);
// The entry's "authority"/"generations" when it is an array.
const nlohmann::json* generations_of(const nlohmann::json& entry);

// Publishes the catalog's (changed) document whole, with the entries its read left out; a
// catalog past the reader's bound could never be read again, so such a change is refused as
// a failed publish.
bool publish_catalog(const DesktopConversationServices& services, const std::filesystem::path& path,
                     const DesktopConversationCatalog& catalog);

Text inspect_companion_conversation(const DesktopConversationServices& services,
                                    std::string_view journey_id, std::string_view id);

// The members a record in phase "provisioned" adds (its Pi session, the session's file
// directly in `sessions`, its companion conversation), each in the form one is made with.
bool provisioned_members_fit(const nlohmann::json& record, const std::filesystem::path& sessions);

// Makes the generation a record in phase "reserved" names (nothing to do for one that is
// "provisioned" already): the Pi session it requested
// ("requestedPiSessionId", named "piSessionName"), refused with `diverged` when Pi made
// another, then its companion conversation ("ostrelName", asked for with the session file,
// so the same file always gives the same one). The record, moved to "provisioned" with
// both, is written through `write`. The steps are the kill switch's, for a caller that
// has them.
Text provision_reserved(const DesktopConversationServices& services, std::string_view journey_id,
                        nlohmann::json& record, const std::filesystem::path& sessions,
                        std::string_view diverged,
                        const std::function<Text(const nlohmann::json&)>& write,
                        std::optional<std::string_view> session_step = std::nullopt,
                        std::optional<std::string_view> companion_step = std::nullopt);

// A provisioned record's generation as Pi and the companion hold it: the session file with
// that session's header, and the companion conversation.
Text verify_provisioned(const DesktopConversationServices& services, std::string_view journey_id,
                        const nlohmann::json& record);

// A record in phase "reserved" as it will be once provisioned, with the longest session file
// and companion conversation id a generation is given: what a change of the catalog is
// measured with before anything is made.
void make_provisional(nlohmann::json& record, const std::filesystem::path& sessions);

// Under the Journey's stripe: the catalog read again, changed by `change` (which answers
// what the caller gets), and published whole, else `publish_failure`. With `settled`, the
// operation record there is removed under the same stripe, else `settle_failure`.
support::Result<nlohmann::json, std::string> change_catalog(
    const DesktopConversationServices& services, std::string_view journey_id,
    const std::filesystem::path& catalog_path,
    const std::function<support::Result<nlohmann::json, std::string>(DesktopConversationCatalog&)>&
        change,
    std::string_view publish_failure, const std::filesystem::path* settled = nullptr,
    std::string_view settle_failure = {}, std::optional<std::string_view> published_step = {});

// An operation record of a creation or a reset as its recovery starts from it: checked by
// `check`, of this build's runtime channel (else `other_channel`), with the catalog it
// changes as it is now.
struct PendingOperation {
  std::filesystem::path path;
  nlohmann::json record;
  std::filesystem::path sessions;
  std::filesystem::path catalog_path;
  DesktopConversationCatalog catalog;
};
support::Result<std::optional<PendingOperation>, std::string> open_pending_operation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view file_name, std::uint64_t max_bytes, const RecordTexts& texts,
    const std::function<Text(const nlohmann::json&, const std::filesystem::path&)>& check,
    std::string_view other_channel);

// The catalog's generation `generation` of the thread, ready from `at`: the session and the
// companion conversation a provisioned record names, and the receipt of its activation.
nlohmann::json ready_generation(std::string_view journey_id, std::string_view thread_id,
                                std::uint64_t generation, const nlohmann::json& record,
                                std::string_view at);

support::Result<journeys::JourneyLifecycleReservation, std::string> reserve(
    const DesktopConversationServices& services, std::string_view journey_id);

}  // namespace tesselin::conversations::lifecycle

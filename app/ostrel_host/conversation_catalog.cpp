/*
 * Turns catalog verbs into requests to the host of the bound home and checks each answer before
 * anything of it reaches the result object. Loading and renaming validate their input first and
 * then hand it on as command-line style flags to the same verb runner that takes raw arguments. A
 * listing passes row by row through one reader with a shared set of seen ids, so a single bad or
 * repeated row fails the whole listing. The other verbs succeed only when the answer names the
 * requested conversation and Journey.
 */
#include "ostrel_host/conversation_catalog.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/identifiers.h"
#include "support/check.h"
#include "support/unicode.h"

namespace tesselin::ostrel_host {
namespace {

using nlohmann::json;
using Outcome = support::Result<json, std::string>;

// Counted in Unicode scalars after normalization, not in bytes: 160 two-byte letters take 320
// bytes and still fit.
constexpr std::size_t kTitleMaxScalars = 160;
constexpr std::uint64_t kLimitMax = 100;

// An std::unexpected converts to a Result of whatever value type, so each function here can return
// it directly. The sentence names no cause.
std::unexpected<std::string> rejected() {
  return std::unexpected(std::string(kOstrelConversationCatalogFailure));
}

// Compared by range so that the locale plays no part and a negative char is simply refused;
// std::isalnum would need a cast to unsigned char first.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value after the first occurrence of `flag` that has an element after it.
std::optional<std::string_view> flag_value(const std::vector<std::string>& args,
                                           std::string_view flag) {
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty list. The returned
  // view points into args, which must outlive it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

// An optional "+" and decimal digits only, within 64 bits, from 1 to 100.
std::optional<std::uint64_t> parse_limit(std::string_view text) {
  // std::from_chars accepts no "+", so one is removed here. A second one, as in "++5", fails the
  // digit test, and "+" alone leaves nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "99999999999999999999" is above the 64-bit maximum and sets
  // the error. Leading zeros are fine, so "+007" gives 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kLimitMax) return std::nullopt;
  return value;
}

// A missing key or another type counts as unequal. The type test must come before get_ref, which
// throws when the value is not a string.
bool is_string_equal(const json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// The answer of inspect, rename and rebind names the requested conversation (and, for
// rename and rebind, the requested Journey).
bool names_conversation(const json& answer, std::string_view journey_id,
                        std::string_view conversation_id) {
  return answer.is_object() && is_string_equal(answer, "journeyId", journey_id) &&
         is_string_equal(answer, "conversationId", conversation_id);
}

// "operation" carries the verb as the caller wrote it, such as "rebind-journey", not the name of
// the host method.
json result_frame(std::string_view verb, std::string_view journey_id) {
  return json{
      {"schemaVersion", "1.0.0"}, {"operation", verb}, {"status", "ok"}, {"journeyId", journey_id}};
}

// Expects the lead byte of valid UTF-8: 0xE2 gives 3. A continuation byte would be taken for a
// two-byte lead, so the text has to be made valid beforehand.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Takes exactly one sequence and strips the marker bits of each byte. For E2 80 83 that is 0x2 <<
// 12, 0x00 << 6 and 0x03, together U+2003, a wide blank.
char32_t decode_scalar(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  switch (bytes.size()) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Every run of White_Space becomes one blank and none is left at either end. Text that is
// not UTF-8 is first made so, as the title will later be shown.
std::string normalize_title(std::string_view raw) {
  const std::string text = support::to_valid_utf8_lossy(raw);
  std::string normalized;
  // A blank is owed, not written, until the next visible scalar arrives, so blanks at the end
  // vanish. "  Rome \t trip " becomes "Rome trip".
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[at]));
    const std::string_view scalar = std::string_view(text).substr(at, length);
    at += length;
    if (support::is_white_space(decode_scalar(scalar))) {
      // Stays false while nothing has been written, which drops blanks at the start.
      pending_blank = !normalized.empty();
      continue;
    }
    if (pending_blank) normalized.push_back(' ');
    pending_blank = false;
    normalized.append(scalar);
  }
  return normalized;
}

}  // namespace

bool is_ostrel_conversation_id(std::string_view id) {
  // The length test comes first, so front() is not reached for an empty id. "conv-0001" passes
  // with 9 bytes; ".conv-0001" fails on its first character.
  if (id.size() < 8 || id.size() > 256 || !is_ascii_alnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Strict about the id and the message count, which fail the row, and lenient about title, start
// time and persona, which fall back or are left out.
support::Result<json, std::string> read_ostrel_conversation_catalog_row(
    const json& row, std::set<std::string>& seen_ids) {
  if (!row.is_object()) return rejected();
  const auto id = row.find("conversationId");
  if (id == row.end() || !id->is_string()) return rejected();
  const std::string& conversation_id = id->get_ref<const std::string&>();
  if (!is_ostrel_conversation_id(conversation_id)) return rejected();
  // The id is recorded before the count is checked, so a row that fails below still leaves its id
  // in the set.
  if (!seen_ids.insert(conversation_id).second) return rejected();

  // An integer of 0 or more as JSON wrote it: the reader keeps 3.0 a float and -1 (or -0)
  // signed.
  const auto count = row.find("messageCount");
  if (count == row.end() || !count->is_number_unsigned()) return rejected();

  json entry = {{"kind", "ostrel_history"},
                {"conversationId", conversation_id},
                {"messageCount", *count},
                {"availability", "available_in_ostrel"}};
  const auto title = row.find("title");
  const bool titled =
      title != row.end() && title->is_string() && !title->get_ref<const std::string&>().empty();
  // A missing, empty or non-string title gets the placeholder. A title made only of blanks is
  // kept, as nothing is trimmed here.
  entry["title"] = titled ? *title : json("Untitled conversation");
  const auto started = row.find("startedAt");
  // Copied with whatever type the row gives it; null when the row has none.
  entry["updatedAt"] = started != row.end() ? *started : json(nullptr);
  const auto persona = row.find("persona");
  if (persona != row.end() && persona->is_string() &&
      !persona->get_ref<const std::string&>().empty()) {
    // Without a usable persona the key is absent, not null, so readers must test for it.
    entry["persona"] = *persona;
  }
  return entry;
}

Outcome run_ostrel_conversation_catalog_operation(const HostAccess& host, std::string_view verb,
                                                  std::string_view journey_id,
                                                  const std::vector<std::string>& args) {
  if (verb == "catalog") {
    const auto limit_text = flag_value(args, "--limit");
    if (!limit_text) return rejected();
    const auto limit = parse_limit(*limit_text);
    if (!limit) return rejected();
    const json params = {{"request", {{"journeyId", journey_id}, {"limit", *limit}}}};
    auto answer = call_ostrel_host_on_bound_home(host, "listJourneyConversations", params);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->is_array()) return rejected();
    json entries = json::array();
    // New for each listing, so ids repeat only within one answer and a second listing may name
    // them again.
    std::set<std::string> seen_ids;
    for (const json& row : *answer) {
      auto entry = read_ostrel_conversation_catalog_row(row, seen_ids);
      // The first bad row ends the listing; entries already read are dropped, not returned as a
      // partial list.
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
    json result = result_frame(verb, journey_id);
    result["entries"] = std::move(entries);
    return result;
  }

  // Past this test only three verbs are left, which is why the last block handles "rebind-journey"
  // without naming it.
  if (verb != "inspect" && verb != "rename" && verb != "rebind-journey") return rejected();
  const auto conversation_id = flag_value(args, "--conversation-id");
  if (!conversation_id || !is_ostrel_conversation_id(*conversation_id)) return rejected();
  // Filled from the request before the call. This is sound because each verb below returns it only
  // after the answer has named the same ids.
  json result = result_frame(verb, journey_id);
  result["conversationId"] = *conversation_id;

  if (verb == "inspect") {
    const json params = {{"request", {{"conversationId", *conversation_id}}}};
    auto answer = call_ostrel_host_on_bound_home(host, "inspectConversation", params);
    // The request carries only the conversation id, so this comparison is what notices a
    // conversation that belongs to another Journey. The test of answer must stay first: reading
    // the value of a failed result is undefined.
    if (!answer || !names_conversation(*answer, journey_id, *conversation_id)) return rejected();
    return result;
  }

  if (verb == "rename") {
    const auto title = flag_value(args, "--title");
    // Only the presence of the flag is tested; trimming and the length limit belong to
    // rename_ostrel_conversation.
    if (!title) return rejected();
    const json params = {
        {"request",
         {{"conversationId", *conversation_id}, {"journeyId", journey_id}, {"title", *title}}}};
    auto answer = call_ostrel_host_on_bound_home(host, "renameConversation", params);
    if (!answer || !names_conversation(*answer, journey_id, *conversation_id)) return rejected();
    const auto renamed = answer->find("title");
    if (renamed == answer->end() || !renamed->is_string()) return rejected();
    // Taken from the answer, not from the flag, so the caller sees the title the host reports.
    result["title"] = *renamed;
    return result;
  }

  const json params = {
      {"request", {{"conversationId", *conversation_id}, {"journeyId", journey_id}}}};
  auto answer = call_ostrel_host_on_bound_home(host, "rebindConversationJourney", params);
  if (!answer || !names_conversation(*answer, journey_id, *conversation_id)) return rejected();
  const auto rebound = answer->find("rebound");
  // Must be a JSON boolean; 1 or "true" is refused. False is still a successful result and is
  // passed on.
  if (rebound == answer->end() || !rebound->is_boolean()) return rejected();
  result["rebound"] = *rebound;
  const auto previous = answer->find("previousJourneyId");
  result["previousJourneyId"] = previous != answer->end() ? *previous : json(nullptr);
  return result;
}

Outcome load_ostrel_conversation_catalog(const HostAccess& host, std::string_view journey_id,
                                         std::uint64_t limit) {
  // Checked here although the flag is parsed again later, because only this check answers a
  // sentence about the limit.
  if (limit < 1 || limit > kLimitMax) {
    return std::unexpected(std::string("Ostrel conversation catalog limit is invalid."));
  }
  auto journey = shell::validate_journey_id(journey_id);
  if (!journey) return std::unexpected(std::move(journey.error()));
  // The number travels as text: 25 becomes "25" and is read back by parse_limit.
  return run_ostrel_conversation_catalog_operation(host, "catalog", *journey,
                                                   {"--limit", std::to_string(limit)});
}

Outcome rename_ostrel_conversation(const HostAccess& host, std::string_view journey_id,
                                   std::string_view conversation_id, std::string_view title,
                                   const OstrelConversationTitleCheck& title_check) {
  auto conversation = shell::validate_pi_session_id(conversation_id);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  const std::string normalized = normalize_title(title);
  // Measured after normalization, so 150 visible letters amid surplus blanks still pass, while a
  // title of blanks alone becomes empty and is refused.
  if (normalized.empty() || support::count_scalars(normalized) > kTitleMaxScalars) {
    return std::unexpected(std::string("Ostrel conversation title is invalid."));
  }
  // Calling an empty std::function throws std::bad_function_call, so this has to come before the
  // call.
  TESSELIN_CHECK(static_cast<bool>(title_check));
  // The check gets the Journey id as the caller gave it, since that is validated only afterwards,
  // but the normalized title, the same text that is sent to the host.
  auto unique = title_check(journey_id, normalized, *conversation);
  if (!unique) return std::unexpected(std::move(unique.error()));
  auto journey = shell::validate_journey_id(journey_id);
  if (!journey) return std::unexpected(std::move(journey.error()));
  // Each value is its own element of the list, so blanks in the title need no quoting.
  return run_ostrel_conversation_catalog_operation(
      host, "rename", *journey, {"--conversation-id", *conversation, "--title", normalized});
}

Outcome open_ostrel_conversation_in_terminal() {
  return std::unexpected(std::string("Terminal recall") + " is not available in Tesselin yet.");
}

}  // namespace tesselin::ostrel_host

#include "transcripts/pi_session_leaf.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/prompt_envelope.h"
#include "transcripts/session_branch_scan.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

json string_or_null(const json& object, std::string_view key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? *member : json();
}

// What a tail window gives: the leaf line, no leaf at all, or the need for a larger one.
struct TailLine {
  enum Kind { line, none, grow } kind = none;
  std::string_view text;
};

TailLine leaf_line_in(std::string_view tail, bool covers_file) {
  if (trim_ascii_end(tail).empty()) return {TailLine::none, {}};
  const std::size_t last_lf = tail.rfind('\n');
  // A line that began before the window may be longer than it: only a larger one tells.
  if (last_lf == std::string_view::npos && !covers_file) return {TailLine::grow, {}};
  // A last line without LF that does not parse is still being written.
  const std::string_view last = last_lf == std::string_view::npos ? tail : tail.substr(last_lf + 1);
  if (!trim_ascii_end(last).empty() && !parse_pi_session_leaf(last)) {
    if (last_lf == std::string_view::npos) return {TailLine::none, {}};
    tail = tail.substr(0, last_lf);
  }
  tail = trim_ascii_end(tail);
  if (tail.empty()) return {TailLine::none, {}};
  const std::size_t lf = tail.rfind('\n');
  if (lf != std::string_view::npos) return {TailLine::line, tail.substr(lf + 1)};
  if (covers_file) return {TailLine::line, tail};
  return {TailLine::grow, {}};
}

}  // namespace

support::Result<json, std::string> parse_pi_session_leaf(std::string_view line) {
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto value = support::parse_json_strict(line, options);
  if (!value) return refuse(kPiSessionInvalid);
  if (!value->is_object()) {
    return json{{"entryId", nullptr},
                {"entryType", "unknown"},
                {"role", nullptr},
                {"stopReason", nullptr},
                {"timestamp", nullptr}};
  }
  const json type = string_or_null(*value, "type");
  if (type == "session") return nullptr;
  json role;
  json stop_reason;
  if (const auto message = value->find("message");
      message != value->end() && message->is_object()) {
    role = string_or_null(*message, "role");
    stop_reason = string_or_null(*message, "stopReason");
  }
  return json{{"entryId", string_or_null(*value, "id")},
              {"entryType", type.is_string() ? type : json("unknown")},
              {"role", std::move(role)},
              {"stopReason", std::move(stop_reason)},
              {"timestamp", string_or_null(*value, "timestamp")}};
}

support::Result<json, std::string> inspect_pi_session_leaf(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file) {
  switch (platform::inspect_entry(session_file)) {
    case platform::EntryKind::regular_file:
      break;
    case platform::EntryKind::folder:
    case platform::EntryKind::link:
    case platform::EntryKind::other:
      return refuse(kLeafNotPlainFile);
    case platform::EntryKind::missing:
    case platform::EntryKind::error:
      return refuse(kLeafUnavailable);
  }
  auto identity = file.identity();
  if (!identity) return refuse(kLeafUnavailable);
  // What Pi appends after this moment is not looked at.
  const std::uint64_t size = identity->size;
  if (size == 0) return nullptr;
  std::string tail;
  for (std::size_t window = kLeafFirstWindow;; window *= 2) {
    const std::uint64_t start = size > window ? size - window : 0;
    if (auto moved = file.seek_to(start); !moved) return std::unexpected(moved.error().context);
    tail.resize(size - start);
    std::size_t held = 0;
    while (held < tail.size()) {
      auto got = file.read(tail.data() + held, tail.size() - held);
      if (!got) return std::unexpected(got.error().context);
      if (*got == 0) break;
      held += *got;
    }
    tail.resize(held);
    const TailLine found = leaf_line_in(tail, start == 0);
    if (found.kind == TailLine::none) return nullptr;
    if (found.kind == TailLine::line) return parse_pi_session_leaf(found.text);
    if (window >= kLeafLastWindow) return refuse(kLeafLineBound);
  }
}

support::Result<json, std::string> load_dedicated_pi_user_entries(platform::ReadOnlyFile& file) {
  struct UserEntry {
    std::uint32_t number = 0;
    std::string id;
    std::string text;
    std::string recorded_at;
  };
  std::vector<UserEntry> users;
  if (!file.seek_to(0)) return refuse(kPiSessionUnreadable);
  SessionLines lines(file, kPiSessionMaxBytes, kPiSessionMaxLineBytes);
  // Only the turns' texts are read.
  SessionLineWants wants;
  wants.message_text_of_turns_only = true;
  auto scan = scan_session_branch(
      lines, wants,
      [&](const SessionLineFields& fields, const SessionLinePlace&, std::uint32_t number) {
        if (!fields.message_is_object || fields.role != "user") return;
        if (support::trim_white_space(fields.message_text).empty()) return;
        users.push_back(UserEntry{number, std::string(*fields.id),
                                  parse_prompt_envelope(fields.message_text).request,
                                  std::string(fields.timestamp.value_or(""))});
      });
  if (!scan) return std::unexpected(std::move(scan).error());
  std::unordered_map<std::uint32_t, std::size_t> user_at;
  for (std::size_t at = 0; at < users.size(); ++at) user_at.emplace(users[at].number, at);
  json answer = json::array();
  for (const std::uint32_t number : scan->branch) {
    const auto found = user_at.find(number);
    if (found == user_at.end()) continue;
    UserEntry& user = users[found->second];
    answer.push_back(json{{"userEntryId", std::move(user.id)},
                          {"userText", std::move(user.text)},
                          {"recordedAt", std::move(user.recorded_at)}});
  }
  return answer;
}

}  // namespace tesselin::transcripts

/*
 * Turns JSON into turn correlations and run authorities, and decides whether the two agree. Two
 * key tables fix the field numbers; the object decoder finds the number by key, the array decoder
 * takes the position, and both hand the element to the same setter, so the two forms follow the
 * same type rules. Decoding looks at form alone: blank or disagreeing strings get through and are
 * refused by the check functions, which a caller runs on the decoded record. The encoder writes a
 * correlation back as an object the reader accepts.
 */
#include "turn_journal/run_authority.h"

#include <array>
#include <bitset>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/identifiers.h"
#include "support/check.h"
#include "support/json_writer.h"

namespace tesselin::turn_journal {
namespace {

using nlohmann::json;
using support::Result;
using support::Status;

// A key's position is its field number, which the setter's cases, the optional-field test and the
// array form all rely on. Moving or inserting a key means changing those too.
constexpr std::array<std::string_view, kTurnCorrelationFields> kCorrelationKeys = {
    "schemaVersion",
    "journeyId",
    "threadId",
    "harnessConversationId",
    "piSessionId",
    "generation",
    "activationReceiptActivatedAt",
    "turnId",
    "runId",
    "harnessUserMessageId",
    "harnessAssistantMessageId",
    "ostrelConversationId"};

// Numbered apart from the correlation: generation is field 7 here and field 5 there, so a number
// means nothing without its table.
constexpr std::array<std::string_view, kRunAuthorityFields> kAuthorityKeys = {
    "schemaVersion",
    "correlation",
    "journeyId",
    "runId",
    "turnId",
    "threadId",
    "harnessConversationId",
    "generation",
    "piSessionId",
    "piSessionFile",
    "ostrelConversationId",
    "activationReceiptActivatedAt",
    "harnessUserMessageId",
    "harnessAssistantMessageId"};

// The correlation's optional members, by field number.
constexpr bool is_optional_correlation_field(std::size_t field) {
  // Covers absence from an object only. That null is accepted for threadId,
  // activationReceiptActivatedAt and ostrelConversationId comes from the setter using
  // read_optional_string for the same three, so both places must change together.
  return field == 2 || field == 6 || field == 11;
}

template <std::size_t N>
std::optional<std::size_t> match_key(const std::array<std::string_view, N>& keys,
                                     std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

Status read_string(const json& value, std::string_view key, std::string& target) {
  if (!value.is_string()) return support::fail("json_wrong_type", std::string(key));
  target = value.get_ref<const std::string&>();
  return {};
}

// Null empties the target, the same state an absent key leaves, so later code cannot tell the two
// apart.
Status read_optional_string(const json& value, std::string_view key,
                            std::optional<std::string>& target) {
  if (value.is_null()) {
    target.reset();
    return {};
  }
  if (!value.is_string()) return support::fail("json_wrong_type", std::string(key));
  target = value.get_ref<const std::string&>();
  return {};
}

// Whole numbers only: a value the reader holds as floating point (1.0, 1e3, beyond 64
// bits) is refused along with negatives.
Status read_generation(const json& value, std::string_view key, std::uint64_t& target) {
  // The JSON library keeps signed and unsigned integers apart. Parsed non-negative numbers arrive
  // as unsigned, while a plain int stored from C++ is held as signed and goes through the second
  // branch, where 3 passes and -1 falls through to the error.
  if (value.is_number_unsigned()) {
    target = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    target = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return {};
  }
  return support::fail("json_wrong_type", std::string(key));
}

Status set_correlation_field(TurnCorrelation& c, std::size_t field, const json& value) {
  const std::string_view key = kCorrelationKeys[field];
  switch (field) {
    case 0:
      return read_string(value, key, c.schema_version);
    case 1:
      return read_string(value, key, c.journey_id);
    case 2:
      return read_optional_string(value, key, c.thread_id);
    case 3:
      return read_string(value, key, c.harness_conversation_id);
    case 4:
      return read_string(value, key, c.pi_session_id);
    case 5:
      return read_generation(value, key, c.generation);
    case 6:
      return read_optional_string(value, key, c.activation_receipt_activated_at);
    case 7:
      return read_string(value, key, c.turn_id);
    case 8:
      return read_string(value, key, c.run_id);
    case 9:
      return read_string(value, key, c.harness_user_message_id);
    case 10:
      return read_string(value, key, c.harness_assistant_message_id);
    case 11:
      return read_optional_string(value, key, c.ostrel_conversation_id);
  }
  // The decoders pass numbers below the table's size, so this is reached only if a key joins the
  // table without a case of its own.
  support::panic("correlation field out of range");
}

Status set_authority_field(RunAuthority& a, std::size_t field, const json& value) {
  const std::string_view key = kAuthorityKeys[field];
  switch (field) {
    case 0:
      return read_string(value, key, a.schema_version);
    case 1: {
      if (value.is_null()) return support::fail("json_wrong_type", "correlation");
      auto correlation = read_turn_correlation(value);
      if (!correlation) {
        support::Error error = std::move(correlation.error());
        // Builds the path to the inner field: a missing turnId is reported as correlation.turnId,
        // while a correlation that is a plain string brings no inner context and is reported as
        // correlation.
        error.context = error.context.empty() ? "correlation" : "correlation." + error.context;
        return std::unexpected(std::move(error));
      }
      a.correlation = std::move(*correlation);
      return {};
    }
    case 2:
      return read_string(value, key, a.journey_id);
    case 3:
      return read_string(value, key, a.run_id);
    case 4:
      return read_string(value, key, a.turn_id);
    case 5:
      return read_string(value, key, a.thread_id);
    case 6:
      return read_string(value, key, a.harness_conversation_id);
    case 7:
      return read_generation(value, key, a.generation);
    case 8:
      return read_string(value, key, a.pi_session_id);
    case 9:
      return read_string(value, key, a.pi_session_file);
    case 10:
      return read_string(value, key, a.ostrel_conversation_id);
    case 11:
      return read_string(value, key, a.activation_receipt_activated_at);
    case 12:
      return read_string(value, key, a.harness_user_message_id);
    case 13:
      return read_string(value, key, a.harness_assistant_message_id);
  }
  support::panic("run authority field out of range");
}

template <class Record, std::size_t N, class Set, class IsOptional>
Result<Record> decode_object(const json& object, const std::array<std::string_view, N>& keys,
                             Set set, IsOptional is_optional) {
  if (!object.is_object()) return support::fail("json_not_object");
  Record record{};
  std::bitset<N> seen;
  for (const auto& [key, value] : object.items()) {
    const auto field = match_key(keys, key);
    // Unknown keys are skipped, so a misspelt one surfaces as the proper key missing: JourneyId in
    // place of journeyId ends in json_missing_key.
    if (!field) continue;
    if (seen.test(*field)) return support::fail("json_duplicate_key", std::string(key));
    if (Status s = set(record, *field, value); !s) return std::unexpected(std::move(s.error()));
    seen.set(*field);
  }
  // Runs after the present values have been read, so a wrong type is reported ahead of a missing
  // key. Of several missing keys the lowest field number is named: an empty object gives
  // schemaVersion.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen.test(i) && !is_optional(i)) {
      return support::fail("json_missing_key", std::string(keys[i]));
    }
  }
  return record;
}

template <class Record, std::size_t N, class Set>
Result<Record> decode_array(const json& array, const std::array<std::string_view, N>& keys,
                            Set set) {
  if (!array.is_array()) return support::fail("json_wrong_type");
  Record record{};
  for (std::size_t i = 0; i < N; ++i) {
    // Position is the only link between element and field, so even an optional field needs its
    // place, filled with null. A correlation of 11 elements fails, although an object may omit
    // ostrelConversationId.
    if (i >= array.size()) return support::fail("json_missing_key", std::string(keys[i]));
    if (Status s = set(record, i, array[i]); !s) return std::unexpected(std::move(s.error()));
  }
  // Checked last, so a wrong type among the first N elements is reported before the length. The
  // context is the index of the first surplus element: [12] for a correlation, [14] for an
  // authority.
  if (array.size() > N) {
    return support::fail("json_too_many_elements", "[" + std::to_string(N) + "]");
  }
  return record;
}

// The empty string is blank too, since the search finds nothing in it. Only ASCII white space
// counts.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text.has_value() && !is_blank(*text);
}

}  // namespace

std::optional<std::size_t> match_turn_correlation_key(std::string_view key) {
  return match_key(kCorrelationKeys, key);
}

std::optional<std::size_t> match_run_authority_key(std::string_view key) {
  return match_key(kAuthorityKeys, key);
}

Result<TurnCorrelation> deserialize_turn_correlation_object(const json& object) {
  return decode_object<TurnCorrelation>(object, kCorrelationKeys, set_correlation_field,
                                        is_optional_correlation_field);
}

Result<TurnCorrelation> deserialize_turn_correlation_array(const json& array) {
  return decode_array<TurnCorrelation>(array, kCorrelationKeys, set_correlation_field);
}

Result<RunAuthority> deserialize_run_authority_object(const json& object) {
  return decode_object<RunAuthority>(object, kAuthorityKeys, set_authority_field,
                                     [](std::size_t) { return false; });
}

Result<RunAuthority> deserialize_run_authority_array(const json& array) {
  return decode_array<RunAuthority>(array, kAuthorityKeys, set_authority_field);
}

Result<TurnCorrelation> read_turn_correlation(const json& value) {
  if (value.is_object()) return deserialize_turn_correlation_object(value);
  if (value.is_array()) return deserialize_turn_correlation_array(value);
  return support::fail("json_wrong_type");
}

Result<RunAuthority> read_run_authority(const json& value) {
  if (value.is_object()) return deserialize_run_authority_object(value);
  if (value.is_array()) return deserialize_run_authority_array(value);
  return support::fail("json_wrong_type");
}

// Test the outer result first, then the inner optional: an error means a malformed value, an empty
// optional means no argument. An empty object is malformed, not absent.
Result<std::optional<RunAuthority>> read_optional_run_authority(const json* value) {
  if (value == nullptr || value->is_null()) return std::optional<RunAuthority>();
  auto authority = read_run_authority(*value);
  if (!authority) return std::unexpected(std::move(authority.error()));
  return std::optional<RunAuthority>(std::move(*authority));
}

std::string encode_turn_correlation(const TurnCorrelation& c) {
  // ordered_json keeps insertion order where plain json would sort keys by name, so the order of
  // the assignments below is the order of the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = c.schema_version;
  out["journeyId"] = c.journey_id;
  if (c.thread_id) out["threadId"] = *c.thread_id;
  out["harnessConversationId"] = c.harness_conversation_id;
  out["piSessionId"] = c.pi_session_id;
  out["generation"] = c.generation;
  if (c.activation_receipt_activated_at) {
    out["activationReceiptActivatedAt"] = *c.activation_receipt_activated_at;
  }
  out["turnId"] = c.turn_id;
  out["runId"] = c.run_id;
  out["harnessUserMessageId"] = c.harness_user_message_id;
  out["harnessAssistantMessageId"] = c.harness_assistant_message_id;
  if (c.ostrel_conversation_id) out["ostrelConversationId"] = *c.ostrel_conversation_id;
  return support::write_json_compact(out);
}

support::Result<void, std::string> check_turn_correlation_authority(const TurnCorrelation& c) {
  // The three members that the decoder lets go missing are required here. journey_id and
  // pi_session_id are left out of this test because the validators below judge them and supply
  // their own error text.
  const bool complete =
      c.schema_version == kTurnCorrelationSchemaVersion && !is_blank(c.harness_conversation_id) &&
      !is_blank(c.turn_id) && !is_blank(c.run_id) && !is_blank(c.harness_user_message_id) &&
      !is_blank(c.harness_assistant_message_id) && present_and_not_blank(c.thread_id) &&
      present_and_not_blank(c.activation_receipt_activated_at) &&
      present_and_not_blank(c.ostrel_conversation_id);
  if (!complete) {
    return std::unexpected(
        std::string("Turn correlation does not match the active Journey/Pi authority."));
  }
  if (auto id = shell::validate_journey_id(c.journey_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  if (auto id = shell::validate_pi_session_id(c.pi_session_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  return {};
}

// The identity fields are first proved equal to their copies in the correlation, so the content
// check at the end, run on the correlation alone, holds for both records.
support::Result<void, std::string> check_run_authority_correlation(const RunAuthority& a) {
  const TurnCorrelation& c = a.correlation;
  // An empty optional does not equal any string, so a correlation without thread_id fails here as
  // a mismatch, before the completeness check is reached. pi_session_file has no copy to compare
  // with and only has to be non-blank.
  const bool matches =
      a.schema_version == kRunAuthoritySchemaVersion && a.journey_id == c.journey_id &&
      a.run_id == c.run_id && a.turn_id == c.turn_id && c.thread_id == a.thread_id &&
      a.harness_conversation_id == c.harness_conversation_id && a.generation == c.generation &&
      a.pi_session_id == c.pi_session_id && c.ostrel_conversation_id == a.ostrel_conversation_id &&
      c.activation_receipt_activated_at == a.activation_receipt_activated_at &&
      a.harness_user_message_id == c.harness_user_message_id &&
      a.harness_assistant_message_id == c.harness_assistant_message_id &&
      !is_blank(a.pi_session_file);
  if (!matches) {
    return std::unexpected(std::string("Run authority does not match its turn correlation."));
  }
  return check_turn_correlation_authority(c);
}

}  // namespace tesselin::turn_journal

// The authority of one Pi run and the turn correlation it carries: readers, checks, env text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::turn_journal {

inline constexpr std::string_view kTurnCorrelationSchemaVersion = "0.2.0";
inline constexpr std::string_view kRunAuthoritySchemaVersion = "0.1.0";
inline constexpr std::string_view kTurnCorrelationEnvVar = "TESSELIN_TURN_CORRELATION_V1";

// The identity of one turn as the front end, Pi and the companion share it. Strings are
// kept exactly as received.
struct TurnCorrelation {
  std::string schema_version;
  std::string journey_id;
  std::optional<std::string> thread_id;
  std::string harness_conversation_id;
  std::string pi_session_id;
  std::uint64_t generation = 0;
  std::optional<std::string> activation_receipt_activated_at;
  std::string turn_id;
  std::string run_id;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;
  std::optional<std::string> ostrel_conversation_id;

  friend bool operator==(const TurnCorrelation&, const TurnCorrelation&) = default;
};

// One Pi run with everything checked before it may touch a Journey's files.
struct RunAuthority {
  std::string schema_version;
  TurnCorrelation correlation;
  std::string journey_id;
  std::string run_id;
  std::string turn_id;
  std::string thread_id;
  std::string harness_conversation_id;
  std::uint64_t generation = 0;
  std::string pi_session_id;
  std::string pi_session_file;
  std::string ostrel_conversation_id;
  std::string activation_receipt_activated_at;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;

  friend bool operator==(const RunAuthority&, const RunAuthority&) = default;
};

inline constexpr std::size_t kTurnCorrelationFields = 12;
inline constexpr std::size_t kRunAuthorityFields = 14;

// Key text to field number in declared order; none for a key the record does not define
// (matching is exact: case-sensitive, no trimming).
std::optional<std::size_t> match_turn_correlation_key(std::string_view key);
std::optional<std::size_t> match_run_authority_key(std::string_view key);

// Form-only decoders: keys, JSON types and presence. Errors (context: the field's key or
// position): json_not_object / json_wrong_type for the value's kind, json_missing_key,
// json_duplicate_key, json_too_many_elements.
support::Result<TurnCorrelation> deserialize_turn_correlation_object(const nlohmann::json& object);
support::Result<TurnCorrelation> deserialize_turn_correlation_array(const nlohmann::json& array);
support::Result<RunAuthority> deserialize_run_authority_object(const nlohmann::json& object);
support::Result<RunAuthority> deserialize_run_authority_array(const nlohmann::json& array);

// An object goes to the object decoder, an array to the array decoder; anything else fails.
support::Result<TurnCorrelation> read_turn_correlation(const nlohmann::json& value);
support::Result<RunAuthority> read_run_authority(const nlohmann::json& value);
// For an optional argument: absent (nullptr) or null gives none.
support::Result<std::optional<RunAuthority>> read_optional_run_authority(
    const nlohmann::json* value);

// Compact JSON, keys in declared order, absent optionals left out.
std::string encode_turn_correlation(const TurnCorrelation& correlation);

// Content checks; the failure is the sentence for the user.
support::Result<void, std::string> check_turn_correlation_authority(
    const TurnCorrelation& correlation);
support::Result<void, std::string> check_run_authority_correlation(const RunAuthority& authority);

}  // namespace tesselin::turn_journal

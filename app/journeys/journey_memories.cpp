/*
 * Asks the host for a Journey's memories and cuts the answer down to a fixed set of fields. The id
 * is validated first, and the validated form is used both for the request and for checking the
 * answer. An answer that is wrong as a whole is an error, while a single unusable memory is simply
 * dropped.
 */
#include "journeys/journey_memories.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_host/journey_operations.h"
#include "shell/identifiers.h"

namespace tesselin::journeys {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The pointer leads into the object passed in, so it is good only while that object lives
// unchanged. A missing key and a value that is not a string both give null.
const std::string* text_at(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Missing, wrongly typed and empty values all become JSON null, so readers have one case for
// "none".
ordered_json text_or_null(const json& object, std::string_view key) {
  const std::string* text = text_at(object, key);
  if (text == nullptr || text->empty()) return nullptr;
  return *text;
}

std::optional<ordered_json> read_journey_memory(const json& memory) {
  if (!memory.is_object()) return std::nullopt;
  const std::string* id = text_at(memory, "id");
  const std::string* type = text_at(memory, "memoryType");
  const std::string* title = text_at(memory, "title");
  const std::string* content = text_at(memory, "content");
  const std::string* created = text_at(memory, "createdAt");
  // All five fields must be strings, but only the id must also be non-empty: a memory with an
  // empty title is kept.
  if (id == nullptr || id->empty() || type == nullptr || title == nullptr || content == nullptr ||
      created == nullptr) {
    return std::nullopt;
  }
  const std::string* layer = text_at(memory, "layer");
  // Built field by field, so anything else the host sent is left out. ordered_json keeps the keys
  // in the order they are added here.
  ordered_json kept = ordered_json::object();
  kept["content"] = *content;
  kept["conversationId"] = text_or_null(memory, "conversationId");
  kept["createdAt"] = *created;
  kept["id"] = *id;
  // Unlike the nullable fields, a missing layer becomes an empty string.
  kept["layer"] = layer == nullptr ? std::string() : *layer;
  kept["memoryType"] = *type;
  kept["persona"] = text_or_null(memory, "persona");
  kept["readinessState"] = text_or_null(memory, "readinessState");
  kept["title"] = *title;
  return kept;
}

}  // namespace

support::Result<ordered_json, std::string> read_journey_memories_answer(
    const json& answer, std::string_view journey_id) {
  const auto invalid = [] { return std::unexpected(std::string(kMemoriesAnswerInvalid)); };
  if (!answer.is_object()) return invalid();
  const std::string* id = text_at(answer, "journeyId");
  const auto memories = answer.find("memories");
  if (id == nullptr || id->empty() || memories == answer.end() || !memories->is_array()) {
    return invalid();
  }
  // Another Journey's memories are never shown as this one's.
  if (*id != journey_id) return invalid();
  ordered_json kept = ordered_json::array();
  // With three memories of which one lacks a title, the result holds two and no error is raised.
  for (const auto& memory : *memories) {
    if (auto cleaned = read_journey_memory(memory)) kept.push_back(std::move(*cleaned));
  }
  const auto truncated = answer.find("truncated");
  ordered_json result = ordered_json::object();
  result["journeyId"] = *id;
  result["memories"] = std::move(kept);
  // Only a real boolean true counts; 1 or "true" gives false. The type test must come first,
  // because get<bool> throws on other types.
  result["truncated"] =
      truncated != answer.end() && truncated->is_boolean() && truncated->get<bool>();
  return result;
}

support::Result<ordered_json, std::string> list_journey_memories(
    const ostrel_host::HostAccess& host, std::string_view journey_id) {
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto answer = ostrel_host::call_ostrel_journey_operation(
      host, "listJourneyMemories", json{{"journeyId", *id}, {"limit", kJourneyMemoriesLimit}});
  if (!answer) return std::unexpected(std::move(answer).error());
  return read_journey_memories_answer(*answer, *id);
}

}  // namespace tesselin::journeys

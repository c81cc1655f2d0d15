/*
 * Turns a conversation's excerpts into the arguments of a Pi run, and Pi's answer back into a
 * title, without starting Pi itself. The filtered model options lead the command line and the
 * joined excerpts end it; the answer must then pass size, encoding and length tests to count as a
 * title. A separate lookup takes the thread and the active generation from the catalog. The
 * functions share no mutable state and report failures as sentences. Building the arguments does
 * not repeat the excerpt check, so that check has to come first.
 */
#include "conversations/conversation_title_suggestion.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/conversation_title.h"
#include "conversations/desktop_conversation_catalog.h"
#include "support/json_members.h"
#include "support/unicode.h"

namespace tesselin::conversations {

using nlohmann::json;

using support::member;
using support::refuse;

namespace {

// The eight words are only asked for: title_from_answer counts scalars, not words, so a longer
// title still passes up to 160 scalars.
constexpr std::string_view kUserPromptHead =
    "Suggest one concise title of at most 8 words for this conversation. Return only the "
    "title, without quotes or punctuation around it.";

// A missing member and a non-string one both read as empty text, so the result alone cannot tell
// either from a real empty string.
std::string text_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// ASCII only, so stripping byte by byte cannot split a multi-byte UTF-8 character; curly quotes
// stay in the title.
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

support::Result<void, std::string> check_title_excerpts(const std::vector<std::string>& excerpts) {
  if (excerpts.empty() || excerpts.size() > kTitleExcerptsMax) {
    return refuse(kTitleSuggestionInputInvalid);
  }
  std::size_t total = 0;
  for (const std::string& excerpt : excerpts) {
    if (excerpt.size() > kTitleExcerptMaxBytes || support::trim_white_space(excerpt).empty()) {
      return refuse(kTitleSuggestionInputInvalid);
    }
    total += excerpt.size();
  }
  // Four excerpts of 4,000 bytes reach exactly 16,000 and pass; a fifth is then refused, although
  // the count and each single size are in range.
  if (total > kTitleExcerptsMaxBytes) return refuse(kTitleSuggestionInputInvalid);
  return {};
}

std::vector<std::string> title_suggestion_model_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string& item = args[index];
    const bool option = item == "--model" || item == "--provider" || item == "--thinking";
    if (option && index + 1 < args.size()) {
      kept.push_back(item);
      kept.push_back(args[index + 1]);
      // Steps over the value so that it is not read as an option itself: "--model --provider p"
      // keeps "--model --provider" and drops "p".
      ++index;
    }
  }
  return kept;
}

std::string title_suggestion_user_prompt(const std::vector<std::string>& excerpts) {
  std::string prompt(kUserPromptHead);
  for (const std::string& excerpt : excerpts) {
    prompt += "\n\n";
    prompt += excerpt;
  }
  return prompt;
}

std::vector<std::string> title_suggestion_pi_args(const std::vector<std::string>& model_args,
                                                  const std::vector<std::string>& extension_args,
                                                  const std::vector<std::string>& excerpts) {
  std::vector<std::string> args = model_args;
  args.insert(args.end(), extension_args.begin(), extension_args.end());
  for (const char* fixed : {"--print", "--no-session", "--no-tools", "--no-extensions",
                            "--no-skills", "--no-context-files", "--no-approve"}) {
    args.emplace_back(fixed);
  }
  args.emplace_back("--system-prompt");
  args.emplace_back(kTitleSuggestionSystemPrompt);
  args.push_back(title_suggestion_user_prompt(excerpts));
  return args;
}

support::Result<std::string, std::string> title_from_answer(int exit_code, std::string_view output,
                                                            bool output_cut) {
  if (exit_code != 0 || output_cut || output.size() > kTitleAnswerMaxBytes) {
    return refuse("The title suggestion model did not return a valid result.");
  }
  if (!support::is_valid_utf8(output)) return refuse("The title suggestion was not UTF-8.");
  // Trimmed first, since a trailing newline would hide the closing quote from the second loop:
  // "Plan the trip" in quotes with a newline loses the newline, then both quotes. Blanks just
  // inside the quotes are left to the normalization.
  std::string_view text = support::trim_white_space(output);
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  std::string title = normalize_conversation_title(text);
  if (title.empty() || support::count_scalars(title) > kConversationTitleMaxScalars) {
    return refuse("The title suggestion was invalid.");
  }
  return title;
}

support::Result<TitleSuggestionAuthority, std::string> title_suggestion_authority(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::string_view conversation_id) {
  auto catalog = read_journey_desktop_conversation_catalog(app_data_root, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const json* entries = member(catalog->document, "entries");
  const json* entry = nullptr;
  if (entries != nullptr && entries->is_array()) {
    for (const json& candidate : *entries) {
      // A missing id reads as empty text, so the pointer tests keep an entry without the field
      // from matching an empty argument.
      if (text_or_empty(member(candidate, "conversationId")) == conversation_id &&
          member(candidate, "conversationId") != nullptr &&
          text_or_empty(member(candidate, "journeyId")) == journey_id &&
          member(candidate, "journeyId") != nullptr) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) {
    return refuse("Desktop Conversation title suggestion authority is unavailable.");
  }
  const json* thread = member(*entry, "threadId");
  if (thread == nullptr || !thread->is_string()) {
    return refuse("Desktop Conversation title suggestion thread is unavailable.");
  }
  const json* authority = member(*entry, "authority");
  const json* active = authority != nullptr ? member(*authority, "activeGeneration") : nullptr;
  // The JSON parser stores non-negative integers as unsigned, so a negative number, a fraction or
  // a string is refused here. Past this test `authority` cannot be null either, which the
  // dereference below relies on.
  if (active == nullptr || !active->is_number_unsigned()) {
    return refuse("Desktop Conversation title suggestion generation is unavailable.");
  }
  TitleSuggestionAuthority out;
  out.thread_id = thread->get<std::string>();
  out.generation = active->get<std::uint64_t>();
  const json* generations = member(*authority, "generations");
  const json* found = nullptr;
  if (generations != nullptr && generations->is_array()) {
    for (const json& generation : *generations) {
      const json* number = member(generation, "generation");
      if (number != nullptr && number->is_number_unsigned() &&
          number->get<std::uint64_t>() == out.generation) {
        found = &generation;
        break;
      }
    }
  }
  if (found == nullptr) {
    return refuse("Desktop Conversation title suggestion generation authority is unavailable.");
  }
  // These four may be absent: a missing or non-string field becomes "" and is not refused, unlike
  // the thread and the generation.
  out.pi_session_id = text_or_empty(member(*found, "piSessionId"));
  out.pi_session_file = text_or_empty(member(*found, "piSessionFile"));
  out.ostrel_conversation_id = text_or_empty(member(*found, "ostrelConversationId"));
  out.activated_at = text_or_empty(member(*found, "activatedAt"));
  return out;
}

}  // namespace tesselin::conversations

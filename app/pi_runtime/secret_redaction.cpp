/*
 * Finds secrets in option names and in free text. The redaction makes one pass from left to right,
 * splits the text into words, and notes the byte ranges to hide; a second step copies the text
 * with each range replaced. A word can be a key itself, an authentication scheme before a
 * credential, or a name before a value, and it is tested in that order. The option check and the
 * name case share the same name rule, so both agree on what a secret is called.
 */
#include "pi_runtime/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "support/unicode.h"
#include "turn_journal/run_journal.h"

namespace tesselin::pi_runtime {
namespace {

// Names whose value is a secret, as the last part of an option or field name.
constexpr std::array<std::string_view, 8> kSecretNameParts = {
    "key", "token", "secret", "password", "passwd", "credential", "credentials", "authorization",
};
// camelCase and run-together spellings, compared with the end of the lower-cased name.
constexpr std::array<std::string_view, 7> kSecretNameEndings = {
    "apikey", "accesskey", "secretkey", "accesstoken", "authtoken", "refreshtoken", "idtoken",
};
// How provider keys and access tokens begin.
constexpr std::array<std::string_view, 12> kKeyPrefixes = {
    "sk-",  "sk_",         "rk_",    "pk_",   "ghp_",  "gho_",
    "ghs_", "github_pat_", "glpat-", "xoxb-", "xoxp-", "hf_",
};
// These are compared with their case kept, while the prefixes above are compared with the
// lower-cased start of the word, so "SK-" matches there but "aiza" does not match here.
constexpr std::array<std::string_view, 2> kUpperKeyPrefixes = {"AIza", "AKIA"};
// The fewest bytes that must follow a prefix: "sk-12345678" counts as a key, "sk-1234567" does
// not. The same minimum applies to a credential after a scheme word.
constexpr std::size_t kKeyPrefixTail = 8;
constexpr std::size_t kLongTokenBytes = 40;

// Plain ranges keep the test free of the locale, and the bytes of non-ASCII UTF-8 characters match
// none of them, so such a character ends a word.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Because "-" and "_" belong to a word, "sk-..." and "api-key" are each seen whole.
bool is_word_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_'; }
// What a secret value may be made of (Base64 and URL-safe tokens included).
bool is_value_char(char c) {
  return is_word_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Only the part after the last "-" or "_" decides: "api-key" gives "key" and matches,
// "token_count" gives "count" and does not. "apiKey" has no separator and matches by its ending
// "apikey", while "monkey" matches neither list.
bool names_a_secret(std::string_view name) {
  const std::string lower = support::to_ascii_lower(name);
  const auto cut = lower.find_last_of("-_");
  // The view points into the lowered string, which therefore has to stay a named local.
  const std::string_view last =
      cut == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(cut + 1);
  if (std::ranges::find(kSecretNameParts, last) != kSecretNameParts.end()) return true;
  return std::ranges::any_of(kSecretNameEndings,
                             [&](std::string_view ending) { return last.ends_with(ending); });
}

bool looks_like_key(std::string_view word) {
  for (std::string_view prefix : kKeyPrefixes) {
    if (word.size() >= prefix.size() + kKeyPrefixTail &&
        support::to_ascii_lower(word.substr(0, prefix.size())) == prefix) {
      return true;
    }
  }
  for (std::string_view prefix : kUpperKeyPrefixes) {
    if (word.size() >= prefix.size() + kKeyPrefixTail && word.starts_with(prefix)) return true;
  }
  // Long words without a known prefix need both a letter and a digit, which spares long
  // identifiers and rules made of dashes.
  if (word.size() < kLongTokenBytes) return false;
  return std::ranges::any_of(word, is_ascii_alpha) && std::ranges::any_of(word, is_ascii_digit);
}

using Range = std::pair<std::size_t, std::size_t>;  // [begin, end)

std::size_t skip(std::string_view text, std::size_t at, std::string_view chars) {
  while (at < text.size() && chars.find(text[at]) != std::string_view::npos) ++at;
  return at;
}

// A full stop at the end belongs to the sentence around the value.
std::size_t value_end(std::string_view text, std::size_t at) {
  // The start bounds the walk back over full stops, so a run of dots alone yields an empty value.
  // A result equal to the given position means there is no value.
  const std::size_t begin = at;
  while (at < text.size() && is_value_char(text[at])) ++at;
  while (at > begin && text[at - 1] == '.') --at;
  return at;
}

bool is_scheme_word(std::string_view word) {
  const std::string lower = support::to_ascii_lower(word);
  return lower == "bearer" || lower == "basic";
}

}  // namespace

bool is_secret_option(std::string_view argument) {
  if (!argument.starts_with('-')) return false;
  // The cut at "=" keeps the value from influencing the answer. Arguments that are only dashes
  // leave an empty name and are not secret options.
  std::string_view name = argument.substr(0, argument.find('='));
  while (name.starts_with('-')) name.remove_prefix(1);
  return !name.empty() && names_a_secret(name);
}

std::string redact_key_like_tokens(std::string_view text) {
  std::vector<Range> hidden;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_word_char(text[at])) {
      ++at;
      continue;
    }
    const std::size_t begin = at;
    while (at < text.size() && is_word_char(text[at])) ++at;
    const std::string_view word = text.substr(begin, at - begin);
    if (looks_like_key(word)) {
      // The hidden range may reach past the word: after "sk-abcdefgh" it takes in ".xyz" too, but
      // not a closing full stop. Scanning resumes at its end, which keeps the ranges ascending and
      // apart, as the copying below requires.
      hidden.emplace_back(begin, value_end(text, at));
      at = hidden.back().second;
      continue;
    }
    if (is_scheme_word(word)) {
      // A credential is long; "Basic usage" is prose.
      const std::size_t value = skip(text, at, " ");
      if (value > at && value_end(text, value) >= value + kKeyPrefixTail) {
        hidden.emplace_back(value, value_end(text, value));
        at = hidden.back().second;
      }
      continue;
    }
    if (names_a_secret(word)) {
      // Quotes and blanks are skipped on both sides of the separator, so JSON and plain
      // assignments both work: "apiKey": "abc" keeps its quotes and loses only abc.
      std::size_t value = skip(text, at, "\"' ");
      if (value < text.size() && (text[value] == ':' || text[value] == '=')) {
        value = skip(text, value + 1, "\"' ");
        const std::size_t end = value_end(text, value);
        // "Authorization: Bearer x": the scheme stays readable, its value goes.
        if (end > value && !is_scheme_word(text.substr(value, end - value))) {
          hidden.emplace_back(value, end);
          at = end;
        }
      }
    }
  }
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Everything before "copied" is already in the output, either verbatim or as the placeholder.
  for (const auto& [begin, end] : hidden) {
    out.append(text.substr(copied, begin - copied));
    out.append(kRedactedText);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

void capture_redacted_provider_failure_line(
    std::optional<turn_journal::TurnProviderFailureEvidence>& slot, std::string_view line) {
  turn_journal::capture_provider_failure_line(slot, redact_key_like_tokens(line));
}

}  // namespace tesselin::pi_runtime

// The title rules every conversation title passes: normalization, the length bound, the clash key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesselin::conversations {

// Titles are counted in Unicode scalar values, after normalization.
inline constexpr std::size_t kConversationTitleMaxScalars = 160;

// The words of `text` (split at runs of Unicode White_Space) joined with single blanks, so
// no white space remains at either end. Never fails; an all-blank text becomes "".
std::string normalize_conversation_title(std::string_view text);

// The form two titles are compared in: normalized, then lower-cased with the full Unicode
// mapping. Titles clash exactly when their keys are equal.
std::string conversation_title_key(std::string_view title);

}  // namespace tesselin::conversations

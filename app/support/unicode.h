// The Unicode rules for UTF-8 text: validity, White_Space trimming, scalar counts, cuts, lower
// case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesselin::support {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Replaces each maximal invalid subpart with U+FFFD, as ICU and the WHATWG
// decoder do ("\xF0\x9F\x98" is one U+FFFD, "\xC0\xAF" two). Valid text, including
// a real U+FFFD, comes back unchanged.
std::string to_valid_utf8_lossy(std::string_view text);

// What the functions below do with text that is not valid UTF-8: each maximal
// invalid subpart is one unit, the one U+FFFD that to_valid_utf8_lossy would put
// in its place. So counts and cuts agree with the text as it will later be shown,
// a cut never splits an invalid subpart, and nothing reads outside the view.
// An invalid unit is never white space.

// The Unicode White_Space property (25 code points, among them U+0085, U+00A0,
// U+1680, U+2028 and U+3000, but not U+200B or U+FEFF).
bool is_white_space(char32_t scalar);

// Views into `text` with White_Space removed at both ends, the start or the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

std::size_t count_scalars(std::string_view text);

// The length of the text in UTF-16 code units, as JavaScript's `length` counts it: one a
// scalar below U+10000, two above. For valid UTF-8 (what a JSON reader hands out).
std::size_t count_utf16_units(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends between two
// characters. Something was cut exactly when the result is shorter than `text`.
std::string_view cut_at_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding the first `max_scalars` characters (all of `text` if it has
// fewer). Something was cut exactly when the result is shorter than `text`.
std::string_view cut_at_scalars(std::string_view text, std::size_t max_scalars);

// Full lower-case mapping of the root locale, the same on every machine whatever
// its language: "İ" (U+0130) becomes "i" + U+0307, "ẞ" becomes "ß", and a capital
// sigma at the end of a word becomes final "ς". Invalid input is first made
// valid as to_valid_utf8_lossy does.
std::string to_lower_full(std::string_view text);

// Lowers A-Z only; every other byte is left as it is.
std::string to_ascii_lower(std::string_view text);

}  // namespace tesselin::support

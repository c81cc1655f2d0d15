// A text cut into its lines, as the program reads every line-oriented text it is handed (a
// signature file, a child's answer, a list of addresses).
#pragma once

#include <string_view>
#include <vector>

namespace tesselin::support {

// The lines of `text`, each without its "\n" and one "\r" before it (the last line loses a
// final "\r" too); a final line break ends the last line, it does not start an empty one, so
// "" has no line and "a\n\nb" has three.
std::vector<std::string_view> split_lines(std::string_view text);

// The last of those lines that holds more than white space, trimmed of it (a child's last
// word on its error stream); empty when no line does.
std::string_view last_non_blank_line(std::string_view text);

}  // namespace tesselin::support

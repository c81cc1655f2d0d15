// Every reader of a Pi session asked twice, on the way it takes by itself (from the end
// where the file allows) and forward only (the reader by the letter): the tests and the
// fuzzer hold the first to the second on every file they have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesselin::transcripts::for_testing {

// What differs between the two ways, one text per answer that differs; nothing when they
// agree. The readers are the transcript summary (every scope, detail and the paged form),
// its pages one by one from the first cursor up, the completed turns, the user entries
// (whole and page by page), the context statistics and the segmenter (with the turns the
// file's own user and assistant entries make).
std::vector<std::string> read_path_differences(std::string_view text);

// How often a reader turned to the forward way since the program started.
std::size_t forward_readings();

}  // namespace tesselin::transcripts::for_testing

// The message a turn's companion context is asked for, read out of the turn's prompt.
#pragma once

#include <string>
#include <string_view>

namespace tesselin::pi_runtime {

// The prompt envelope's request, else, for a message without text, "Files sent without a
// message: " and the names of the selected files; empty when there are none.
std::string companion_request_text(std::string_view prompt);

}  // namespace tesselin::pi_runtime

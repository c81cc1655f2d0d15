// Test helper: waits for what another thread or process brings about, with a deadline that
// only a hang reaches, so that a busy machine slows a test down and never fails it.
#pragma once

#include <chrono>
#include <functional>

namespace tesselin::platform::for_testing {

// Long enough for anything a test's child does on a machine loaded several times over.
inline constexpr std::chrono::seconds kHangDeadline{60};

// Answers as soon as `holds()` does (true), or false once `deadline` has passed with it false.
bool eventually(const std::function<bool()>& holds,
                std::chrono::milliseconds deadline = kHangDeadline);

}  // namespace tesselin::platform::for_testing

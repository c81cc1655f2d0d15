// Invariant checks: a broken invariant is a panic that the task boundary catches.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace tesselin::support {

// Thrown for a bug, never for bad input. The task and thread boundaries catch it,
// record it and keep the program running.
class Panic : public std::logic_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace tesselin::support

#define TESSELIN_CHECK(condition)                                              \
  do {                                                                         \
    if (!(condition)) ::tesselin::support::panic("check failed: " #condition); \
  } while (false)

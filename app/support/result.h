// Result: the one error-carrying return type of the back end, refusing to be ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tesselin::support {

// A small error with context. Codes are snake_case; the context says what was
// being done. Sentences for the page are made only at the command boundary.
struct Error {
  std::string code;
  std::string context;

  friend bool operator==(const Error&, const Error&) = default;
};

inline std::unexpected<Error> fail(std::string code, std::string context = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(context)});
}

// A failure whose error is a sentence (or code) for the caller to pass on as it is.
inline std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

// libstdc++ 12's std::expected is not [[nodiscard]], so a dropped failure would
// pass silently; this thin subclass makes the compiler refuse that.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}  // NOLINT
};

// For operations that answer nothing on success.
using Status = Result<void>;

}  // namespace tesselin::support

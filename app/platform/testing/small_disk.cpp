/*
 * Runs a program through unshare in a mount namespace of its own, where a shell mounts a small
 * tmpfs, runs the setup commands and then becomes the program. The exit code and stderr text
 * separate a machine that forbids mounting from a run whose result is returned.
 */
#include "platform/testing/small_disk.h"

#include <stdexcept>

namespace tesselin::platform::for_testing {

namespace {
// The script's exit code for a failed mount; a program run here must not end with 99 itself, or
// its result is dropped.
constexpr int kCannotMount = 99;
}

std::optional<Captured> run_on_small_disk(const std::filesystem::path& folder,
                                          const std::string& size, const std::string& setup,
                                          const std::filesystem::path& program,
                                          const std::vector<std::string>& args) {
  const auto unshare = find_program("unshare", "/usr/bin:/bin");
  const auto shell = find_program("sh", "/usr/bin:/bin");
  if (!unshare || !shell) throw std::runtime_error("unshare and sh are needed");
  // An empty setup becomes ":", which succeeds, since "||" needs a command before it. A failed
  // setup ends with 98, which is returned as an ordinary result.
  const std::string script = "mount -t tmpfs -o size=" + size +
                             " tmpfs \"$1\" 2>/dev/null || exit " + std::to_string(kCannotMount) +
                             "; " + (setup.empty() ? std::string(":") : setup) +
                             " || exit 98; shift; exec \"$@\"";
  // The second "sh" fills $0, making the folder $1; after the shift, "$@" is the program and its
  // arguments.
  std::vector<std::string> all = {
      "--mount", "--propagation", "private",       shell->string(), "-c", script,
      "sh",      folder.string(), program.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto captured = run_and_capture(ChildSpec{.program = *unshare, .args = std::move(all)}, {});
  if (!captured) throw std::runtime_error("unshare did not run: " + captured.error().context);
  // unshare itself fails without the right to make a namespace.
  if (captured->exit.code == kCannotMount || captured->stderr_text.starts_with("unshare:")) {
    return std::nullopt;
  }
  return std::move(*captured);
}

}  // namespace tesselin::platform::for_testing

/*
 * Asks the system about the running process and its user: environment variables, data folders, the
 * executable's path, the pid and random bytes. The folder lookups build on each other:
 * application_data_folder tries XDG_DATA_HOME, then home_folder, which takes an absolute HOME or
 * else the password database's entry, and data_home puts the default below that. Nothing is
 * cached, so each call sees the environment as it is then.
 */
#include "platform/environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "support/check.h"

extern "C" char** environ;

namespace tesselin::platform {
namespace {

// An embedded NUL would end the name early at c_str(), so "HOME", NUL, "x" would answer with
// HOME's value; "=" ends a name in the environment, so no name can contain it.
bool is_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> home_from_password_database() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles, say from 4096, until it reaches 1
    // MiB; a further ERANGE then falls through to nullopt below.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into the local buffer, so the path has to copy it before returning.
    std::filesystem::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
  }
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (!is_variable_name(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::pair<std::string, std::string>> environment_snapshot() {
  std::vector<std::pair<std::string, std::string>> snapshot;
  std::set<std::string, std::less<>> seen;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    // An entry without "=" or with an empty name cannot be passed on meaningfully.
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string name(text.substr(0, equals));
    // Of entries with the same name the first is kept, the one getenv finds too.
    if (!seen.insert(name).second) continue;
    snapshot.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
  }
  return snapshot;
}

std::optional<std::filesystem::path> home_folder() {
  // A relative HOME would put the user's data below whatever folder we were started in.
  if (auto home = env_var("HOME"); home && !home->empty()) {
    std::filesystem::path path(*home);
    if (path.is_absolute()) return path;
  }
  return home_from_password_database();
}

std::filesystem::path data_home(const std::filesystem::path& home) {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path path(*xdg);
    if (path.is_absolute()) return path;
  }
  return home / ".local" / "share";
}

std::optional<std::filesystem::path> application_data_folder(std::string_view identifier) {
  // The identifier must be a single path element: appending one that starts with "/" would replace
  // the data folder, and ".." would leave it.
  TESSELIN_CHECK(!identifier.empty() && identifier != "." && identifier != ".." &&
                 identifier.find('/') == std::string_view::npos &&
                 identifier.find('\0') == std::string_view::npos);
  // An absolute XDG_DATA_HOME answers without a home folder.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path path(*xdg);
    if (path.is_absolute()) return path / identifier;
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return data_home(*home) / identifier;
}

support::Result<std::filesystem::path> executable_path() {
  std::string buffer(256, '\0');
  while (true) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return support::fail("file_io", "/proc/self/exe: " + std::generic_category().message(errno));
    }
    // readlink cuts a long path without an error and adds no NUL, so only a length below the
    // buffer's size proves the path is whole. A path of exactly 256 bytes is therefore read again
    // with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= (1u << 16)) return support::fail("file_io", "/proc/self/exe: too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

// Linux is the inside of WSL, never the Windows side that sees it as a share.
std::optional<std::filesystem::path> wsl_share_root() { return std::nullopt; }

std::optional<std::string> random_bytes(std::size_t count) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::read(fd, bytes.data() + filled, count - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // A read that failed or ended early gives nothing, since the unfilled rest of the string would
  // still be zeros.
  if (filled < count) return std::nullopt;
  return bytes;
}

}  // namespace tesselin::platform

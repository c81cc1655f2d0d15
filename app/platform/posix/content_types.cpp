// GIO reads the shared-mime-info database (its globs, magic and subclasses) for us; its
// headers stay in this file.
#include "platform/content_types.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tesselin::platform {
namespace {

// Enough for every magic rule of the database, the deepest of which (an ISO 9660 image, the
// first kind of AppImage) looks 32 KiB into the file.
constexpr std::size_t kHeadBytes = 64 * 1024;

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeDeleter>;

std::string take(gchar* text) {
  const OwnedText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

support::Result<std::vector<std::string>> file_content_types(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ELOOP) return support::fail("file_is_link", path.string());
    return support::fail("file_io", path.string() + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) {
    return support::fail("file_io", path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) return support::fail("file_not_regular", path.string());
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t read = ::read(file.fd, head.data() + got, head.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return support::fail("file_io", path.string() + ": " + std::strerror(errno));
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  head.resize(got);

  const auto* data = reinterpret_cast<const guchar*>(head.data());
  const std::string name = path.filename().string();
  std::vector<std::string> types;
  types.push_back(take(g_content_type_guess(name.c_str(), nullptr, 0, nullptr)));
  types.push_back(take(g_content_type_guess(nullptr, data, head.size(), nullptr)));
  types.push_back(take(g_content_type_guess(name.c_str(), data, head.size(), nullptr)));
  return types;
}

bool content_type_is_a(std::string_view type, std::string_view ancestor) {
  const std::string a(type);
  const std::string b(ancestor);
  return g_content_type_is_a(a.c_str(), b.c_str()) != FALSE;
}

}  // namespace tesselin::platform

// Thread names for POSIX: kept for panic reports, and given to the kernel so that
// tools listing threads show them.
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/panic_boundary.h"

namespace tesselin::platform {
namespace {

// Linux keeps 15 bytes and a terminator.
constexpr std::size_t kOsNameBytes = 15;

thread_local std::optional<std::string> t_thread_name;

// The longest prefix of at most kOsNameBytes that ends on a UTF-8 character boundary.
std::string os_thread_name(const std::string& name) {
  std::size_t cut = std::min(name.size(), kOsNameBytes);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return name.substr(0, cut);
}

}  // namespace

void set_current_thread_name(std::string name) {
  // A name the kernel refuses still serves panic reports.
  (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
  t_thread_name = std::move(name);
}

std::optional<std::string> current_thread_name() { return t_thread_name; }

}  // namespace tesselin::platform

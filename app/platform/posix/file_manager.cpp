// The file manager's D-Bus interface, spoken through GIO; its headers stay in this file.
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tesselin::platform {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// The address the environment names, without GLib's last resort of launching a bus.
std::string named_session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // A path in an address escapes what D-Bus reserves; a runtime folder's name needs none
  // but this one rule.
  std::string escaped;
  for (const char c : socket) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.';
    if (plain) {
      escaped += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      escaped += '%';
      escaped += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      escaped += kHex[static_cast<unsigned char>(c) & 0xf];
    }
  }
  return "unix:path=" + escaped;
}

}  // namespace

bool session_bus_named() { return !named_session_bus_address().empty(); }

support::Status show_item_in_file_manager(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout) {
  if (!path.is_absolute()) return support::fail("file_invalid_name", path.string());
  const std::string address = named_session_bus_address();
  if (address.empty()) return support::fail("no_session_bus", "no session bus is named");

  GError* raw_error = nullptr;
  const std::unique_ptr<gchar, TextFree> uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
  if (!uri) {
    const std::unique_ptr<GError, ErrorFree> error(raw_error);
    return support::fail("file_invalid_name", error ? error->message : path.string());
  }
  // A connection of this call's own: nothing is shared with the rest of the process, and
  // the thread that asks needs no main loop.
  const std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error));
  if (!bus) {
    const std::unique_ptr<GError, ErrorFree> error(raw_error);
    return support::fail("dbus_failed", error ? error->message : "no connection");
  }
  const gchar* items[] = {uri.get(), nullptr};
  const std::unique_ptr<GVariant, VariantUnref> answer(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &raw_error));
  if (!answer) {
    const std::unique_ptr<GError, ErrorFree> error(raw_error);
    return support::fail("dbus_failed", error ? error->message : "no answer");
  }
  return {};
}

}  // namespace tesselin::platform

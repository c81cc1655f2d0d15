// libsecret and GLib stay in this file: nothing else of the program sees them.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <utility>

namespace tesselin::platform {
namespace {

// Callers can tell two failures apart: keyring_locked means the default collection was found but
// is locked; every other failure here, a missing collection included, is keyring_unavailable.
constexpr std::string_view kUnavailable = "keyring_unavailable";
constexpr std::string_view kLocked = "keyring_locked";

template <class T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using ServicePtr = std::unique_ptr<SecretService, Unref<SecretService>>;
using CollectionPtr = std::unique_ptr<SecretCollection, Unref<SecretCollection>>;

// Owns the GError a GLib call may set. The pointer must be null when it is passed in, so each call
// gets a holder of its own; message() copies the text, which is freed with the holder.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string message() const {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
};

// The table is made without free functions and only borrows its key and value: the value points
// into name, so both must live and die together, and a copy would release the table twice.
struct AttributeTable {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  std::string name;
  explicit AttributeTable(std::string_view value) : name(value) {
    g_hash_table_insert(table, const_cast<char*>("name"), name.data());
  }
  ~AttributeTable() { g_hash_table_unref(table); }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
};

// Each operation opens its own service, makes blocking calls on it and drops it on return, so only
// the schema is kept between calls.
class LibsecretKeyring final : public SecretKeyring {
 public:
  explicit LibsecretKeyring(std::string schema_name) : schema_name_(std::move(schema_name)) {
    // Borrows the buffer of schema_name_, which must stay unchanged as long as the schema is used.
    schema_.name = schema_name_.c_str();
    // With no flags the schema name is part of the match, so an item of another schema with the
    // same name attribute is not found.
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  support::Status check_usable() override {
    auto service = open_service();
    if (!service) return std::unexpected(std::move(service).error());
    return check_default_collection(service->get());
  }

  support::Result<std::optional<std::string>> lookup(std::string_view name) override {
    auto service = open_service();
    if (!service) return std::unexpected(std::move(service).error());
    const AttributeTable attributes(name);
    ErrorHolder error;
    SecretValue* value = secret_service_lookup_sync(service->get(), &schema_, attributes.table,
                                                    nullptr, &error.error);
    // Must come before the null test: a failed call and a search without a match both give null,
    // and only the error tells them apart.
    if (error.error != nullptr) return support::fail(std::string(kUnavailable), error.message());
    if (value != nullptr) {
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      // Copied by length, so zero bytes inside a secret are kept, and before the value that owns
      // the text is released.
      std::string secret(text, length);
      secret_value_unref(value);
      return std::optional<std::string>(std::move(secret));
    }
    // The service answers "nothing" as well for a keyring it cannot search, locked or
    // missing: only a usable default collection makes nothing mean no secret.
    if (auto usable = check_default_collection(service->get()); !usable) {
      return std::unexpected(std::move(usable).error());
    }
    return std::optional<std::string>();
  }

  support::Status store(std::string_view name, std::string_view label,
                        std::string_view secret) override {
    auto service = open_service();
    if (!service) return std::unexpected(std::move(service).error());
    // Asked first so that a locked keyring is reported as keyring_locked and not as a general
    // failure of the store call.
    if (auto usable = check_default_collection(service->get()); !usable) return usable;
    const AttributeTable attributes(name);
    const std::string label_text(label);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorHolder error;
    const gboolean stored = secret_service_store_sync(service->get(), &schema_, attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                                      value, nullptr, &error.error);
    secret_value_unref(value);
    if (!stored) return support::fail(std::string(kUnavailable), error.message());
    return {};
  }

  support::Status clear(std::string_view name) override {
    auto service = open_service();
    if (!service) return std::unexpected(std::move(service).error());
    const AttributeTable attributes(name);
    ErrorHolder error;
    // The returned flag is left unread: it is false also when nothing matched, so clearing a name
    // that has no secret succeeds.
    secret_service_clear_sync(service->get(), &schema_, attributes.table, nullptr, &error.error);
    if (error.error != nullptr) return support::fail(std::string(kUnavailable), error.message());
    return {};
  }

 private:
  // A proxy of its own each time: the shared one caches properties (such as whether a
  // collection is locked) that nothing updates while no main loop runs here.
  support::Result<ServicePtr> open_service() {
    ErrorHolder error;
    SecretService* service = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (service == nullptr) return support::fail(std::string(kUnavailable), error.message());
    return ServicePtr(service);
  }

  static support::Status check_default_collection(SecretService* service) {
    ErrorHolder error;
    CollectionPtr collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error));
    // A null collection without an error means that no collection holds the default alias, so the
    // error is looked at first.
    if (error.error != nullptr) return support::fail(std::string(kUnavailable), error.message());
    if (!collection)
      return support::fail(std::string(kUnavailable), "the keyring has no default collection");
    if (secret_collection_get_locked(collection.get())) {
      return support::fail(std::string(kLocked), "the keyring is locked");
    }
    return {};
  }

  std::string schema_name_;
  SecretSchema schema_{};
};

}  // namespace

// Does not contact the service: one that is absent shows only at the first operation.
std::unique_ptr<SecretKeyring> secret_service_keyring(std::string schema_name) {
  return std::make_unique<LibsecretKeyring>(std::move(schema_name));
}

}  // namespace tesselin::platform

/*
 * Stores and looks up secrets through libsecret's blocking calls, after a cheap probe of the
 * session bus. The probe first looks for a configured bus, then asks the bus daemon whether the
 * Secret Service name has an owner, and keeps the answer. Lookup and store do not consult the
 * probe, so the caller has to ask first; both pass their attributes in a borrowed hash table and
 * turn a GError into a failed result.
 */
#include "quarn/framework/secret_service.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace framework {

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr int kBusTimeoutMs = 2000;

// Our schema: every attribute is a string; the schema name keeps our items apart from others.
const SecretSchema* schema() {
  // Static, so the returned pointer stays valid for the whole run. The entry with a null name ends
  // the attribute list.
  static const SecretSchema s = {
      "dev.quarn.app.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"install", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Has no destroy functions for keys or values: the strings stay owned by the caller's map, which
// must outlive the table.
struct HashTable {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  ~HashTable() { g_hash_table_unref(table); }
};

// Takes ownership of `error` and frees it once the message is copied. A null error is allowed and
// reads as "unknown error".
std::string take_error(GError* error, std::string_view what) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// An empty variable counts as unset, and a failure while checking the socket path counts as no
// bus, since the error_code overload does not throw.
bool session_bus_configured() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

class SecretServiceKeyring final : public Keyring {
 public:
  bool available() override {
    // The first answer, yes or no, holds for this object's lifetime; a keyring that starts later
    // is not noticed.
    if (checked_) return available_;
    checked_ = true;
    // Without a configured bus, GLib would try to autolaunch one through X11.
    if (!session_bus_configured()) return available_ = false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      return available_ = false;
    }
    // The question goes to the bus daemon itself, so it can be answered with no keyring running.
    // An error or a timeout leaves `owned` FALSE and counts as unavailable.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    } else if (error) {
      g_error_free(error);
    }
    g_object_unref(bus);
    return available_ = owned == TRUE;
  }

  base::Result<std::optional<std::string>> lookup(const std::map<std::string, std::string>& attributes) override {
    HashTable attrs;
    for (const auto& [k, v] : attributes) g_hash_table_insert(attrs.table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
    GError* error = nullptr;
    gchar* found = secret_password_lookupv_sync(schema(), attrs.table, nullptr, &error);
    // The error is tested first because a null result has two meanings: with an error the lookup
    // failed, without one nothing matched.
    if (error) return base::fail(take_error(error, "keyring lookup failed"));
    if (!found) return std::optional<std::string>{};
    std::string out(found);
    // The buffer belongs to libsecret and needs its own free function, which also wipes the
    // memory.
    secret_password_free(found);
    return std::optional<std::string>{std::move(out)};
  }

  base::Result<void> store(const std::map<std::string, std::string>& attributes, const std::string& label,
                           const std::string& secret) override {
    HashTable attrs;
    for (const auto& [k, v] : attributes) g_hash_table_insert(attrs.table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
    GError* error = nullptr;
    // An item in the default collection with the same attributes is updated, not duplicated.
    const gboolean ok = secret_password_storev_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                    nullptr, &error);
    if (!ok) return base::fail(take_error(error, "keyring store failed"));
    return {};
  }

 private:
  bool checked_ = false;
  bool available_ = false;
};

}  // namespace

std::unique_ptr<Keyring> session_keyring() { return std::make_unique<SecretServiceKeyring>(); }

}  // namespace framework

#include "platform/data_protection.hpp"

// The token is sealed with crypto_secretbox under a 32-byte key of the user's
// that lives in the Secret Service (gnome-keyring, KWallet, KeePassXC...).
// Protected form: prefix + base64(nonce | box), URL-safe, no padding.
//
// Before libsecret is asked anything, the bus is checked here:
// - its address must come from DBUS_SESSION_BUS_ADDRESS or
//   $XDG_RUNTIME_DIR/bus; GLib's own fallback would autolaunch a bus when
//   DISPLAY is set, and an unlock dialog on such a bus can block for ever;
// - the provider is started with a short timeout instead of D-Bus's 25 s,
//   and the service's calls get the same timeout;
// - one operation as a whole is cancelled after a few seconds more, which
//   also dismisses a prompt that libsecret would wait for without limit.
// A locked keyring gets the service's own unlock prompt, waited for without a
// limit of ours (the callers run off the window's thread); the deadline
// starts afresh after it. A prompt the user dismisses leaves it locked, an
// error of its own, since its lookups answer "nothing found" and a new key
// made then would leave the saved token unreadable for good. Nothing here
// creates a keyring. No session bus at all, or a bus on which nobody owns
// or can start the service's name, is reported as no key store (no_store),
// which lets the caller keep the secret otherwise.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quillow::platform {

namespace {

constexpr std::string_view prefix = "quillow-sealed:1:";
constexpr const char* secrets_name = "org.freedesktop.secrets";
constexpr int call_timeout_ms = 5000;
constexpr std::chrono::seconds operation_timeout{10};
constexpr const char* key_label = "Quillow token key";

const char* locked_text = "the Secret Service keyring is locked; unlock it and try again";

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e != nullptr)
            g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, GListFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const {
        if (t != nullptr)
            g_hash_table_unref(t);
    }
};

struct SecretValueUnref {
    void operator()(SecretValue* v) const {
        if (v != nullptr)
            secret_value_unref(v);
    }
};

// The Secret Service's own words: "GDBus.Error:<name>: " is GLib's wrapping.
std::string error_text(GError* error) {
    if (error == nullptr)
        return "Secret Service: unknown error";
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

const SecretSchema* key_schema() {
    // DONT_MATCH_NAME: lookups match our attributes alone, not the schema name
    // that some services do not keep.
    static const SecretSchema schema = {"ru.ostrelwerk.quillow.TokenKey",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::unique_ptr<GHashTable, HashTableUnref> key_attributes() {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("application"),
                        const_cast<char*>("ru.ostrelwerk.quillow"));
    g_hash_table_insert(table, const_cast<char*>("purpose"), const_cast<char*>("token-key"));
    return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

std::optional<std::string> bus_address() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0')
        return std::string(env);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return std::nullopt;
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Cancels the calls of one operation once its time is up. libsecret waits
// for a prompt without any limit; cancelling dismisses it instead.
class Deadline {
public:
    Deadline()
        : cancellable_(g_cancellable_new()), timer_([this] {
              std::unique_lock lock(mutex_);
              if (cv_.wait_for(lock, operation_timeout, [this] { return done_; }))
                  return;
              expired_ = true;
              g_cancellable_cancel(cancellable_.get());
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        timer_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() { return cancellable_.get(); }

    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

    std::string text(GError* error) {
        std::lock_guard lock(mutex_);
        if (expired_)
            return "the Secret Service did not answer in time";
        return error_text(error);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    GPtr<GCancellable> cancellable_;
    std::thread timer_;
};

// True for an error that says there is no bus behind the address (nothing
// listens on its socket, or the socket is gone), not one that is slow or refuses us.
bool no_bus_there(const GError* error) {
    return error != nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED));
}

// True for the bus's answer that no program provides the name.
bool nobody_provides(GError* error) {
    if (error == nullptr || !g_dbus_error_is_remote_error(error))
        return false;
    gchar* name = g_dbus_error_get_remote_error(error);
    bool unknown =
        name != nullptr && std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0;
    g_free(name);
    return unknown;
}

// Checks the bus and starts the provider on a connection of our own, with our
// timeout (the proxy would start it with D-Bus's 25 s). libsecret then uses
// the same bus, whose address GLib finds the same way. No bus, or nobody to
// provide the service on it, is told apart as the absence of any key store.
std::expected<void, ProtectError> check_bus_and_provider(Deadline& deadline) {
    auto address = bus_address();
    if (!address)
        return std::unexpected(ProtectError{"cannot reach the Secret Service: no D-Bus session bus "
                                            "(DBUS_SESSION_BUS_ADDRESS is not set)",
                                            true});
    GError* raw = nullptr;
    GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!bus) {
        std::string text = deadline.text(error.get());
        bool gone = !deadline.expired() && no_bus_there(error.get());
        return std::unexpected(ProtectError{std::move(text), gone});
    }
    auto call = [&](const char* method, GVariant* args, const GVariantType* type, GError** err) {
        return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                           args, type, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                           deadline.cancellable(), err);
    };
    // A running provider need not be activatable (KeePassXC is not), and
    // the bus refuses to start a name without a service file even when it
    // is owned: ask for an owner first.
    raw = nullptr;
    GVariant* reply =
        call("NameHasOwner", g_variant_new("(s)", secrets_name), G_VARIANT_TYPE("(b)"), &raw);
    error.reset(raw);
    bool ready = reply != nullptr;
    gboolean has_owner = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has_owner);
        g_variant_unref(reply);
    }
    bool nobody = false;
    if (ready && !has_owner) {
        raw = nullptr;
        reply = call("StartServiceByName", g_variant_new("(su)", secrets_name, 0u),
                     G_VARIANT_TYPE("(u)"), &raw);
        error.reset(raw);
        ready = reply != nullptr;
        nobody = !ready && nobody_provides(error.get());
        if (reply != nullptr)
            g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!ready)
        return std::unexpected(ProtectError{deadline.text(error.get()), nobody});
    return {};
}

// The service for one operation; not libsecret's shared instance, which
// would outlive a bus that goes away.
std::expected<GPtr<SecretService>, ProtectError> open_service(Deadline& deadline) {
    if (auto ready = check_bus_and_provider(deadline); !ready)
        return std::unexpected(ready.error());
    GError* raw = nullptr;
    GPtr<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!service)
        return std::unexpected(ProtectError{deadline.text(error.get())});
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), call_timeout_ms);
    return service;
}

struct Key {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct KeySearch {
    GPtr<SecretService> service;            // first member: outlives the objects below
    std::vector<std::unique_ptr<Key>> keys; // readable keys, first one preferred
    bool locked = false;                    // a key item, or the default keyring, is locked
    GPtr<SecretCollection> default_collection;
    std::vector<GPtr<SecretItem>> locked_items;
};

std::expected<KeySearch, std::string> find_keys(SecretService* service, Deadline& deadline) {
    KeySearch found;
    auto attributes = key_attributes();
    GError* raw = nullptr;
    ObjectList items(secret_service_search_sync(
        service, key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (error)
        return std::unexpected(deadline.text(error.get()));
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            found.locked_items.emplace_back(SECRET_ITEM(g_object_ref(item)));
            continue;
        }
        std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
        if (!value)
            continue;
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        if (length != crypto_secretbox_KEYBYTES)
            continue;
        auto key = std::make_unique<Key>();
        std::memcpy(key->bytes.data(), data, length);
        found.keys.push_back(std::move(key));
    }

    raw = nullptr;
    found.default_collection.reset(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
    error.reset(raw);
    if (error)
        return std::unexpected(deadline.text(error.get()));
    if (found.default_collection && secret_collection_get_locked(found.default_collection.get()))
        found.locked = true;
    return found;
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Asks the service to unlock what is locked; its prompt may wait for the user
// as long as it takes. True when something was unlocked.
bool unlock(KeySearch& found) {
    GList* objects = nullptr;
    if (found.default_collection && secret_collection_get_locked(found.default_collection.get()))
        objects = g_list_append(objects, found.default_collection.get());
    for (const auto& item : found.locked_items)
        objects = g_list_append(objects, item.get());
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    gint count = secret_service_unlock_sync(found.service.get(), objects, nullptr, &unlocked, &raw);
    ErrorPtr error(raw);
    g_list_free(objects);
    ObjectList unlocked_objects(unlocked);
    return count > 0;
}

// Everything that sealing and opening both need: libsodium, the service and
// the user's keys, after an unlock prompt when the keyring is locked.
std::expected<KeySearch, ProtectError> user_keys(std::unique_ptr<Deadline>& deadline) {
    if (!sodium_ready())
        return std::unexpected(ProtectError{"libsodium could not be initialised"});
    for (int attempt = 0;; ++attempt) {
        auto service = open_service(*deadline);
        if (!service)
            return std::unexpected(service.error());
        auto found = find_keys(service->get(), *deadline);
        if (!found)
            return std::unexpected(ProtectError{found.error()});
        found->service = std::move(*service);
        if (!found->locked || attempt > 0 || !unlock(*found))
            return std::move(*found);
        deadline = std::make_unique<Deadline>();
    }
}

std::expected<std::unique_ptr<Key>, std::string> create_key(KeySearch& found, Deadline& deadline) {
    if (found.locked)
        return std::unexpected(locked_text);
    if (!found.default_collection)
        return std::unexpected("the Secret Service has no default keyring to keep the key in");
    auto key = std::make_unique<Key>();
    if (auto filled = fill_random(key->bytes); !filled)
        return std::unexpected(filled.error());
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(key->bytes.data()),
                         static_cast<gssize>(key->bytes.size()), "application/octet-stream"));
    auto attributes = key_attributes();
    GError* raw = nullptr;
    GPtr<SecretItem> item(secret_item_create_sync(
        found.default_collection.get(), key_schema(), attributes.get(), key_label, value.get(),
        SECRET_ITEM_CREATE_NONE, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!item)
        return std::unexpected(deadline.text(error.get()));
    return key;
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    std::vector<unsigned char> out(text.size() * 3 / 4 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace

bool is_protected_text(std::string_view stored) {
    return stored.starts_with(prefix);
}

std::expected<std::string, ProtectError> protect_text(std::string_view plain) {
    auto deadline = std::make_unique<Deadline>();
    auto found = user_keys(deadline);
    if (!found)
        return std::unexpected(found.error());
    std::unique_ptr<Key> key;
    if (!found->keys.empty()) {
        key = std::move(found->keys.front());
    } else {
        auto created = create_key(*found, *deadline);
        if (!created)
            return std::unexpected(ProtectError{created.error()});
        key = std::move(*created);
    }

    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                      plain.size());
    if (auto filled = fill_random(std::span(sealed.data(), crypto_secretbox_NONCEBYTES)); !filled)
        return std::unexpected(ProtectError{filled.error()});
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          sealed.data(), key->bytes.data());
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string encoded(sodium_base64_encoded_len(sealed.size(), variant), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), sealed.size(), variant);
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(prefix) + encoded;
}

std::expected<std::string, std::string> unprotect_text(std::string_view stored) {
    if (!is_protected_text(stored))
        return std::string(stored);
    auto sealed = decode_base64(stored.substr(prefix.size()));
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::string(stored);
    auto deadline = std::make_unique<Deadline>();
    auto found = user_keys(deadline);
    if (!found)
        return std::unexpected(found.error().message);

    const unsigned char* nonce = sealed->data();
    const unsigned char* box = sealed->data() + crypto_secretbox_NONCEBYTES;
    std::size_t box_size = sealed->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_size - crypto_secretbox_MACBYTES, '\0');
    for (const auto& key : found->keys) {
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box,
                                       box_size, nonce, key->bytes.data()) == 0 &&
            is_valid_utf8(plain))
            return plain;
    }
    // The key that opens it may sit in the locked keyring: say so rather than
    // hand back the sealed text as the token.
    if (found->locked)
        return std::unexpected(locked_text);
    return std::string(stored);
}

} // namespace quillow::platform

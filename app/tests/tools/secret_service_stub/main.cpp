// secret-service-stub: takes the Secret Service's name on the bus given by
// DBUS_SESSION_BUS_ADDRESS and never answers a call, like a provider that
// hangs while it starts. Prints "ready" once it owns the name; ends when its
// standard input closes.
#include <cstdio>
#include <unistd.h>

#include <gio/gio.h>

namespace {

// Incoming calls are dropped before GDBus could answer them.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

int main() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) {
        std::fprintf(stderr, "DBUS_SESSION_BUS_ADDRESS is not set\n");
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "%s\n", error->message);
        return 2;
    }
    g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "%s\n", error->message);
        return 2;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "could not own the name (%u)\n", result);
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return 0;
}

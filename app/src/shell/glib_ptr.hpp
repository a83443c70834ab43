#pragma once
// Owning handles of GLib objects and allocations: each lets go of what it
// holds exactly once, in its destructor, whatever path leaves the scope.
#include <glib-object.h>

#include <memory>

namespace quillow::shell {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// A reference to a GObject (a JSCValue, a GtkFileChooserNative, ...), taken
// over from a call that returns a new reference.
template <class T> using g_object_ptr = std::unique_ptr<T, GObjectUnref>;
template <class T> g_object_ptr<T> adopt_object(T* object) {
    return g_object_ptr<T>(object);
}

// A GError that a call filled in: pass out_param() as its GError**.
class g_error_ptr {
public:
    g_error_ptr() = default;
    g_error_ptr(const g_error_ptr&) = delete;
    g_error_ptr& operator=(const g_error_ptr&) = delete;
    ~g_error_ptr() { g_clear_error(&error_); }

    GError** out_param() {
        g_clear_error(&error_);
        return &error_;
    }
    GError* get() const { return error_; }
    // The error's message, or `otherwise` when the call set none.
    const char* message(const char* otherwise) const {
        return error_ != nullptr ? error_->message : otherwise;
    }

private:
    GError* error_ = nullptr;
};

// Memory that GLib handed over, such as a text from g_file_get_path.
using g_char_ptr = std::unique_ptr<char, GFree>;

// A NULL-ended list of texts, each and the list freed together.
struct GStrvFree {
    void operator()(gchar** list) const { g_strfreev(list); }
};
using g_strv_ptr = std::unique_ptr<gchar*, GStrvFree>;

} // namespace quillow::shell

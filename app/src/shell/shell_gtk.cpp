/*
 * Builds the GTK window and WebKit web view that show the page, and provides the core's services
 * on top of them. Shell forwards every accessor to one Impl, which is at once Emitter, Clipboard,
 * MainWindow, Dialogs and ServiceHost. Work from other threads reaches it only through MainQueue
 * posts. The calls must come in order: the constructor sets the main thread and starts GTK, then
 * attach supplies the App and the launcher, open builds the bridge, view and window, run_loop
 * blocks, and shut_down follows. Page messages enter at on_script_message, are checked against the
 * shown URI and the bridge key, and go either to a permission-checked service or to an App
 * command; events go the other way through emit and reach the page only while someone listens.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/random_id.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/main_queue.hpp"
#include "shell/page_origin.hpp"
#include "shell/page_scheme.hpp"
#include "shell/permission.hpp"
#include "shell/services.hpp"

namespace quillow::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Prints to stderr and aborts instead of throwing, so no caller has to handle the failure. It is
// used for a missing display, a missing bridge key or an unreadable certificate.
[[noreturn]] void fail_to_build(const std::string& why) {
    std::fprintf(stderr, "quillow-gui: building the application failed: %s\n", why.c_str());
    std::abort();
}

// Keeps only entries that have a local path. A location for which g_file_get_path gives null is
// skipped, so the result can be shorter than the selection or empty.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* l = files; l != nullptr; l = l->next) {
        g_char_ptr path(g_file_get_path(G_FILE(l->data)));
        if (path != nullptr)
            paths.emplace_back(path.get());
    }
    // The caller owns both the list and each GFile in it, so both are freed here once the paths
    // have been copied out.
    g_slist_free_full(files, g_object_unref);
    return paths;
}

} // namespace

// The window "main", its web view and the page's side of the bridge; the
// services of the core (Emitter, Clipboard, MainWindow, Dialogs) and of the
// page (ServiceHost) act on it.
struct Shell::Impl final : Emitter, Clipboard, MainWindow, Dialogs, ServiceHost {
    ShellOptions options;
    // Runs posted tasks on the main thread. emit, reply_for and the Dialogs methods post here so
    // that GTK and WebKit are only touched on that thread.
    MainQueue queue;
    // Already handed out before attach gives it the real launcher on the app's executor.
    ForwardingLauncher forwarding_launcher;
    // Set by attach. io() and command dispatch dereference it, so attach must come before the page
    // can make a call.
    App* app = nullptr;
    // Points at the manifest passed to open, which must outlive the shell. It is null until open
    // runs.
    const AppManifest* app_manifest = nullptr;
    // Both this and view are set to null by on_destroy, which every window service checks.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // A name that is absent, or whose count is 0, makes deliver_event drop that event.
    std::map<std::string, int> listened; // event name -> listeners of the document
    // Only feeds the ids that add_listener returns; remove_listener goes by event name and never
    // looks at an id.
    std::uint64_t next_listener = 1;
    // True from the first file-drag motion until the leave timer fires or a drop arrives, so that
    // drag-enter is sent once per entry.
    bool drag_inside = false;
    // Id of the pending GLib timeout that sends drag-leave, or 0 when none is pending.
    guint leave_timer = 0;
    // Written into the bridge script of the page's top frame only; a message
    // that does not carry it was posted by no document of ours.
    std::string bridge_key;

    // One open picker. `done` is let go unanswered when it is closed for exit.
    struct OpenDialog {
        // Lets the static response callback find its Impl.
        Impl* shell = nullptr;
        g_object_ptr<GtkFileChooserNative> chooser;
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done;
    };
    // Each entry sits behind a unique_ptr, so its address stays fixed while the list changes. That
    // address is the signal data, and it stays valid until forget_dialog erases the entry.
    std::list<std::unique_ptr<OpenDialog>> open_dialogs;

    explicit Impl(ShellOptions o) : options(o) {}

    // ---- ServiceHost (main thread; events and reply_for any thread) ----
    const AppManifest& manifest() const override { return *app_manifest; }
    // Empty once the window is destroyed, because on_destroy sets the pointer to null.
    std::string window_title() override {
        if (window == nullptr)
            return {};
        return gtk_window_get_title(GTK_WINDOW(window));
    }
    MainWindow& main_window() override { return *this; }
    Emitter& events() override { return *this; }
    // Counts by name, so after two listeners are added and one removed, the event is still
    // delivered. Ids increase from 1 and are never reused.
    std::uint64_t add_listener(const std::string& event) override {
        ++listened[event];
        return next_listener++;
    }
    // The count never drops below zero, and removing a name that was never added changes nothing.
    void remove_listener(const std::string& event) override {
        if (auto it = listened.find(event); it != listened.end() && it->second > 0)
            --it->second;
    }
    void pick(bool folder, std::move_only_function<void(Picked)> done) override {
        open_dialog(folder, std::move(done));
    }
    // Requires attach to have run.
    boost::asio::io_context& io() override { return app->io(); }
    platform::ProcessLauncher& launcher() override { return forwarding_launcher; }

    // ---- Emitter (any thread) ----
    void emit(const std::string& name, const ordered_json& payload) override {
        // The posted task holds copies of name and payload, since the caller's may be gone by the
        // time the main thread runs it. The task also uses this, so the Impl must outlive every
        // task still in the queue.
        queue.post([this, name, payload] { deliver_event(name, payload); });
    }

    // Drops the event when the view is gone, when the window shows a document other than the page,
    // or when nobody listens. Otherwise it runs the script built by event_script in the page and
    // does not wait for its result.
    void deliver_event(const std::string& name, const ordered_json& payload) {
        if (view == nullptr || !showing_page())
            return;
        auto it = listened.find(name);
        if (it == listened.end() || it->second <= 0)
            return; // nobody listens yet: dropped
        std::string script = event_script(name, payload);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    // ---- Clipboard ----
    std::expected<void, std::string> set_text(const std::string& text) override {
        // Uses the CLIPBOARD selection, the one that keyboard copy and paste use, not PRIMARY.
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr)
            return std::unexpected(std::string("the clipboard is not available"));
        // The length is passed explicitly, so the whole string is set by its size rather than up
        // to a first NUL.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
    }

    // ---- MainWindow (physical pixels) ----
    std::expected<double, std::string> scale_factor() override {
        // GTK's scale is an integer, for example 2 on a doubled display, so the result is a whole
        // number.
        if (window == nullptr)
            return std::unexpected(std::string("the window is gone"));
        return static_cast<double>(gtk_widget_get_scale_factor(window));
    }

    // Multiplies the view's allocation by the integer scale. Before layout the allocation is still
    // 1 by 1, so the window's size is used instead. For example, 800x600 logical at scale 2 gives
    // 1600x1200.
    std::expected<Size, std::string> inner_size() override {
        if (window == nullptr || view == nullptr)
            return std::unexpected(std::string("the window is gone"));
        int scale = gtk_widget_get_scale_factor(window);
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        if (a.width <= 1 && a.height <= 1) // not laid out yet
            gtk_window_get_size(GTK_WINDOW(window), &a.width, &a.height);
        return Size{static_cast<std::uint32_t>(a.width * scale),
                    static_cast<std::uint32_t>(a.height * scale)};
    }

    std::expected<void, std::string> set_inner_size(Size size) override {
        if (window == nullptr)
            return std::unexpected(std::string("the window is gone"));
        // GTK sizes are logical: physical over the integer scale. X11 cannot
        // map a window of 0 or more than 32767 pixels.
        std::uint64_t scale = static_cast<std::uint64_t>(gtk_widget_get_scale_factor(window));
        // Rounds up, so the logical size times the scale never falls short: 1001 physical pixels
        // at scale 2 give 501. A value of 0 becomes 1 and anything above 32767 becomes 32767. The
        // 64-bit sum keeps physical + scale - 1 from overflowing near UINT32_MAX.
        auto logical = [&](std::uint32_t physical) {
            std::uint64_t v = (physical + scale - 1) / scale;
            return static_cast<int>(std::clamp<std::uint64_t>(v, 1, 32767));
        };
        int w = logical(size.width), h = logical(size.height);
        gtk_window_set_default_size(GTK_WINDOW(window), w, h);
        gtk_window_resize(GTK_WINDOW(window), w, h);
        return {};
    }

    // ---- Dialogs (any thread) ----
    void pick_files(FilesDone done) override {
        // Posts the request, so the picker always opens on the main thread whichever thread asked.
        // The callback is moved into the task.
        queue.post(
            [this, done = std::move(done)]() mutable { open_dialog(false, std::move(done)); });
    }

    void pick_folder(FolderDone done) override {
        queue.post([this, done = std::move(done)]() mutable {
            // A folder pick reuses the chooser in folder mode and reduces its answer: a cancel or
            // an empty selection gives nullopt, otherwise only the first path is returned.
            open_dialog(true, [done = std::move(done)](
                                  std::optional<std::vector<std::filesystem::path>> p) mutable {
                if (!p || p->empty())
                    return done(std::nullopt);
                done(std::move(p->front()));
            });
        });
    }

    // No option set: the system's own title and starting folder, no parent.
    void open_dialog(
        bool folder,
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
        auto* chooser = gtk_file_chooser_native_new(nullptr, nullptr,
                                                    folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    nullptr, nullptr);
        // Only the file picker allows several selections; the folder picker returns one.
        if (!folder)
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
        // The entry enters open_dialogs before the dialog is shown, so the response callback
        // always finds it there.
        auto entry = std::make_unique<OpenDialog>();
        entry->shell = this;
        entry->chooser = adopt_object(chooser);
        entry->done = std::move(done);
        // The entry's address is the signal data; forget_dialog disconnects by that same data
        // before the entry is freed.
        g_signal_connect(chooser, "response", G_CALLBACK(&Impl::on_dialog_response), entry.get());
        open_dialogs.push_back(std::move(entry));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // Any response other than accept, such as a cancel or a closed dialog, answers nullopt. done
    // is moved out before forget_dialog frees the entry and is called afterwards, so the callback
    // may open a new picker without meeting a half-erased entry.
    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* entry = static_cast<OpenDialog*>(data);
        Impl* self = entry->shell;
        std::optional<std::vector<std::filesystem::path>> picked;
        if (response == GTK_RESPONSE_ACCEPT)
            picked = chosen_paths(GTK_FILE_CHOOSER(dialog));
        auto done = std::move(entry->done);
        self->forget_dialog(entry);
        // The moved-out function may be empty if the caller supplied none.
        if (done)
            done(std::move(picked));
    }

    // Looks the entry up by pointer, so an entry no longer in the list is ignored. The handlers
    // are disconnected first, so that hiding and destroying the dialog cannot raise a response
    // that would reach the freed entry.
    void forget_dialog(OpenDialog* entry) {
        for (auto it = open_dialogs.begin(); it != open_dialogs.end(); ++it) {
            if (it->get() != entry)
                continue;
            GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(entry->chooser.get());
            g_signal_handlers_disconnect_by_data(dialog, entry);
            gtk_native_dialog_hide(dialog);
            gtk_native_dialog_destroy(dialog);
            // Erasing destroys the OpenDialog, including its unanswered done and its reference to
            // the chooser.
            open_dialogs.erase(it); // lets go of the chooser
            return;
        }
    }

    // Hides every open picker and lets go of its answer: the waiting
    // command then fails with "channel closed".
    void close_dialogs() {
        // Each pass removes the front entry, so the loop ends. No done is called.
        while (!open_dialogs.empty())
            forget_dialog(open_dialogs.front().get());
    }

    // ---- the bridge ----
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Created before any check, so every path below answers the page exactly once, refused
        // calls included.
        auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
        // Nothing of the message is read before its sender is known: the
        // bridge script, which only the page's top frame of its own origin
        // is given, while the window shows that page.
        if (!self->showing_page() || !carries_key(value, self->bridge_key)) {
            // Only used for the log line that names what the window shows.
            const char* uri = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
            console_line(std::string("refused a call from a document that is not the page's own"
                                     " top frame (the window shows ") +
                         (uri != nullptr ? uri : "nothing") + ")");
            pending->answer(
                std::unexpected(std::string("only the page's own document may call the program")));
            // TRUE tells WebKit that this handler has taken the reply and will answer it.
            return TRUE;
        }
        // A message that cannot be decoded is answered with the decoder's error, and nothing is
        // dispatched.
        auto call = decode_call(value);
        if (!call) {
            pending->answer(std::unexpected(call.error()));
            return TRUE;
        }
        self->handle_call(call->name, std::move(call->args), pending);
        return TRUE;
    }

    // The window shows the page's own document in its top frame.
    bool showing_page() const {
        // False while no view exists or nothing is loaded.
        const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        return uri != nullptr && is_page_uri(uri);
    }

    // The returned Reply may be called from any thread. It posts the answer back, so PageReply is
    // only used on the main thread, and the shared pointer keeps it alive as long as any copy of
    // the Reply exists.
    Reply reply_for(std::shared_ptr<PageReply> pending) override {
        return [queue = &queue, pending](CommandResult result) {
            queue->post([pending, result = std::move(result)]() mutable {
                pending->answer(std::move(result));
            });
        };
    }

    // Names that parse_service_call recognises are services. They are granted or refused by
    // check_permission for the first window's label and for whether the current URI is the page.
    // Any other name is an App command, and an unknown one is answered with command_not_found
    // through a second Reply over the same pending answer.
    void handle_call(const std::string& name, json args, std::shared_ptr<PageReply> pending) {
        if (auto service = parse_service_call(name)) {
            const char* uri = webkit_web_view_get_uri(view);
            CallOrigin origin{app_manifest->windows.front().label,
                              uri != nullptr && is_page_uri(uri)};
            auto granted = check_permission(*app_manifest, *service, origin, args);
            if (!granted)
                return pending->answer(std::unexpected(granted.error()));
            return call_service(*this, *service, args, std::move(pending));
        }
        // The page's own commands need no grant.
        if (!dispatch_command(*app, name, args, reply_for(pending)))
            reply_for(pending)(std::unexpected(command_not_found(name)));
    }

    // ---- the window shows its page and nothing else ----
    // A link that is not the page's goes to the system browser, through the
    // link opener's own check and scope, or nowhere.
    void open_outside(const std::string& uri) {
        // Puts the link through the same check as the page's own opener open_url call, so the
        // manifest's opener scope decides which addresses may leave the app.
        auto granted = check_permission(*app_manifest, ServiceCall{"opener", "open_url"},
                                        CallOrigin{app_manifest->windows.front().label, true},
                                        json{{"url", uri}});
        if (!granted) {
            console_line("not opened: " + granted.error());
            return;
        }
        // Asynchronous and not awaited. A failure is only logged, by on_outside_opened.
        g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr,
                                                &Impl::on_outside_opened, nullptr);
    }

    static void on_outside_opened(GObject*, GAsyncResult* result, gpointer) {
        g_error_ptr error;
        if (g_app_info_launch_default_for_uri_finish(result, error.out_param()))
            return;
        console_line(std::string("the system browser did not open the link: ") +
                     error.message("no reason given"));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Response decisions let through only a page URI whose MIME type WebKit can show. Anything
        // else, whether another origin or content that would become a download, is ignored and
        // logged.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The document of a frame (frames of other origins are refused by
            // the page's policy header before they get here; this holds
            // whatever the header did), or what would become a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (uri != nullptr && is_page_uri(uri) &&
                webkit_response_policy_decision_is_mime_type_supported(response))
                return FALSE;
            console_line(std::string("refused to show or save ") + (uri != nullptr ? uri : "?"));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Any other decision is a navigation or a new-window request.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri != nullptr ? uri : "";
        // Only a navigation to a page URI goes ahead. A new-window request, even one for the page
        // itself, is refused and handed to open_outside.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target))
            return FALSE;
        // Another address in the window, or a new window: neither opens here.
        webkit_policy_decision_ignore(decision);
        self->open_outside(target);
        return TRUE;
    }

    // window.open asks for a web view of its own here, without a policy
    // decision first: none is made, and the address goes where a link's
    // would.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<Impl*>(data)->open_outside(uri != nullptr ? uri : "");
        // Returning null means no new web view is created.
        return nullptr;
    }

    // Cancels every download as soon as it starts, whatever started it. It is connected on the
    // shared default context with no data.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        console_line(std::string("refused a download of ") + (uri != nullptr ? uri : "?"));
        webkit_download_cancel(download);
    }

    // Clearing at commit rather than at load start keeps the old document's listeners counted
    // until that document is actually replaced.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document starts with no listener of its own.
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<Impl*>(data)->listened.clear();
    }

    // ---- file drops ----
    static bool offers_uri_list(GdkDragContext* context) {
        for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
            // gdk_atom_name returns a new string, which g_char_ptr frees.
            g_char_ptr name(gdk_atom_name(GDK_POINTER_TO_ATOM(l->data)));
            bool uri = g_strcmp0(name.get(), "text/uri-list") == 0;
            if (uri)
                return true;
        }
        return false;
    }

    static bool is_file_drag(GdkDragContext* context) {
        // A drag with a source widget comes from inside this process. Only drags from outside that
        // offer text/uri-list count as file drags.
        return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
    }

    void cancel_leave() {
        if (leave_timer != 0)
            g_source_remove(std::exchange(leave_timer, 0));
    }

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                   gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Returning FALSE leaves other drags to WebKit. For a file drag, the drop is offered as a
        // copy and any pending leave is cancelled, so a brief exit and return produces no leave
        // and enter pair. drag-enter is sent on the first motion only.
        if (!is_file_drag(context))
            return FALSE;
        self->cancel_leave();
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        if (!std::exchange(self->drag_inside, true))
            self->emit("drag-enter", ordered_json::object());
        return TRUE;
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Does nothing unless a file drag is currently inside.
        if (!self->drag_inside || !is_file_drag(context))
            return;
        // GTK sends a leave right before the drop: wait a moment for it.
        self->cancel_leave();
        // If a drop or a new motion comes within 150 ms, cancel_leave removes this timer and no
        // drag-leave is sent. The callback resets leave_timer itself because returning
        // G_SOURCE_REMOVE ends the source, so a later cancel_leave will not remove a dead id.
        self->leave_timer = g_timeout_add(
            150,
            [](gpointer d) -> gboolean {
                auto* s = static_cast<Impl*>(d);
                s->leave_timer = 0;
                if (std::exchange(s->drag_inside, false))
                    s->emit("drag-leave", ordered_json::object());
                return G_SOURCE_REMOVE;
            },
            self);
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!is_file_drag(context))
            return FALSE;
        self->cancel_leave();
        // Asks for the URI list; the data arrives in on_drag_data_received.
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                      GtkSelectionData* selection, guint, guint time,
                                      gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Ignores drags from inside this process, as is_file_drag does.
        if (gtk_drag_get_source_widget(context) != nullptr)
            return;
        ordered_json paths = ordered_json::array();
        g_strv_ptr uris(gtk_selection_data_get_uris(selection));
        // The list may be null. URIs that are not local files do not convert and are skipped, so
        // drag-drop can be sent with an empty paths array.
        for (gchar** u = uris.get(); u != nullptr && *u != nullptr; ++u) {
            g_char_ptr path(g_filename_from_uri(*u, nullptr, nullptr));
            if (path != nullptr)
                paths.push_back(std::string(path.get()));
        }
        // Reports success and asks the source not to delete anything.
        gtk_drag_finish(context, TRUE, FALSE, time);
        // Before WebKit's own handler: the web view never opens the file.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        // Resets the state without a drag-leave; the drop takes its place.
        self->drag_inside = false;
        self->emit("drag-drop", ordered_json{{"paths", paths}});
    }

    // ---- the window ----
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // An open picker would otherwise keep the window from closing.
        static_cast<Impl*>(data)->close_dialogs();
        // FALSE lets the default close go ahead, which destroys the window.
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // With both pointers null, later window services report that the window is gone and events
        // are dropped. gtk_main_quit then lets run_loop return.
        self->window = nullptr;
        self->view = nullptr;
        gtk_main_quit();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Describes the app to the automation client by its product name and a fixed version of
        // 0.1.0. Every create-web-view request is answered with the one existing view, so the
        // driver never gets a second one.
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->app_manifest->product_name.c_str());
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->view;
                         }),
                         self);
    }

    // Decodes each icon from its bytes, and a file that fails to decode is skipped. Each pixbuf
    // gets its own reference because the loader that owns it is freed at the end of the loop pass.
    // The list drops those references after gtk_window_set_icon_list has taken its own.
    void set_icons() {
        GList* icons = nullptr;
        for (const auto& file : app_manifest->window_icon) {
            auto loader = adopt_object(gdk_pixbuf_loader_new());
            if (gdk_pixbuf_loader_write(loader.get(), file.bytes.data(), file.bytes.size(),
                                        nullptr) &&
                gdk_pixbuf_loader_close(loader.get(), nullptr)) {
                if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                    icons = g_list_append(icons, g_object_ref(pixbuf));
            } else {
                // The loader is closed on failure too, since GdkPixbuf expects a loader to be
                // closed before it is freed.
                gdk_pixbuf_loader_close(loader.get(), nullptr);
            }
        }
        // A missing icon leaves the window without one of its own.
        if (icons != nullptr)
            gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }

    // The bridge of the page's top frame: the script that defines the global
    // bridge object, with a key of this run, and the handler it posts to.
    g_object_ptr<WebKitUserContentManager> make_bridge(const AppManifest& m) {
        // The key is two random ids joined together; if either cannot be made, the build aborts.
        auto first = new_random_id();
        auto second = new_random_id();
        if (!first || !second)
            fail_to_build("no key for the bridge: " + (first ? second.error() : first.error()));
        bridge_key = *first + *second;

        auto content = adopt_object(webkit_user_content_manager_new());
        const std::string handler(BRIDGE_HANDLER);
        // The detailed signal name matches the handler registered just below, so only messages
        // posted to that handler reach on_script_message.
        g_signal_connect(content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                         G_CALLBACK(&Impl::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content.get(), handler.c_str(), nullptr);
        // Without the global bridge no script is injected, so no document is ever given the key.
        if (m.global_bridge) {
            const std::string source = bridge_script(bridge_key);
            // Together with INJECT_TOP_FRAME, this allow pattern means only the top frame of a
            // page-origin document receives the script and its key.
            const std::string only_the_page = page_origin() + "/*";
            const gchar* const allow[] = {only_the_page.c_str(), nullptr};
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content.get(), script);
            webkit_user_script_unref(script);
        }

        return content;
    }

    void open(const AppManifest& m) {
        app_manifest = &m;
        // Only the first window of the manifest is built, so windows must not be empty.
        const WindowManifest& w = m.windows.front();

        // The scheme is registered on the shared default context before any load starts.
        WebKitWebContext* context = webkit_web_context_get_default();
        register_page_scheme(context, m);
        if (options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(&Impl::on_automation_started), this);
        }
        if (const auto& trusted = options.trusted_certificate) {
            g_error_ptr error;
            auto cert = adopt_object(
                g_tls_certificate_new_from_file(trusted->pem_file.c_str(), error.out_param()));
            if (!cert)
                fail_to_build("certificate " + trusted->pem_file + ": " +
                              error.message("unreadable"));
            webkit_web_context_allow_tls_certificate_for_host(context, cert.get(),
                                                              trusted->host.c_str());
        }

        // Connected before the view exists, so downloads from its very first load are caught.
        g_signal_connect(context, "download-started", G_CALLBACK(&Impl::on_download_started),
                         nullptr);

        auto content = make_bridge(m);
        // The view holds its own reference to the content manager, so the local `content` can let
        // go of its reference when open returns.
        view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_javascript(settings, w.javascript ? TRUE : FALSE);
        // window.open reaches on_create, which hands http(s) to the system
        // browser as openUrl does, instead of being dropped unseen.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
        // No menu of the web view's own: its items open links and frames in
        // the window. The keyboard's copy and paste do not need it.
        g_signal_connect(
            view, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) -> gboolean { return TRUE; }),
            nullptr);
        // Without these handlers WebKit handles drags itself, and drag events are never emitted.
        if (w.drag_drop) {
            g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
            g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
            g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
            g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received),
                             this);
        }

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width),
                                    static_cast<int>(w.height));
        gtk_window_set_resizable(GTK_WINDOW(window), w.resizable ? TRUE : FALSE);
        set_icons();
        // After this call the window owns the view.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        // Under automation, a page's window.close closes the pickers and destroys the window.
        // on_destroy then ends the loop.
        if (options.automation) {
            g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                                 auto* self = static_cast<Impl*>(d);
                                 self->close_dialogs();
                                 if (self->window != nullptr)
                                     gtk_widget_destroy(self->window);
                             }),
                             this);
        }

        // The load starts only after every handler is connected, so the first navigation already
        // passes through decide-policy.
        webkit_web_view_load_uri(view, page_url(w.url).c_str());
        gtk_widget_show_all(window);
    }
};

// set_main_thread marks the calling thread as the main one, so the Shell must be built on the
// thread that later calls run_loop. GTK is started with no arguments.
Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(options)) {
    set_main_thread();
    g_set_prgname("quillow-gui");
    if (!gtk_init_check(nullptr, nullptr))
        fail_to_build("cannot open the display");
}

// Defaulted here, where Impl is a complete type, as unique_ptr requires.
Shell::~Shell() = default;

// Each of these accessors returns the same Impl seen through a different interface.
Emitter& Shell::emitter() {
    return *impl_;
}
Clipboard& Shell::clipboard() {
    return *impl_;
}
MainWindow& Shell::window() {
    return *impl_;
}
Dialogs& Shell::dialogs() {
    return *impl_;
}
// The main-thread service is the queue itself.
MainThread& Shell::main_thread() {
    return impl_->queue;
}
platform::ProcessLauncher& Shell::launcher() {
    return impl_->forwarding_launcher;
}

// Must run before the page can call, because handle_call and io() dereference app. The launcher
// that was already handed out now runs processes on the app's executor.
void Shell::attach(App& app) {
    impl_->app = &app;
    impl_->forwarding_launcher.set(platform::make_process_launcher(app.io().get_executor()));
}

void Shell::open(const AppManifest& manifest) {
    impl_->open(manifest);
}

// Blocks until gtk_main_quit, which on_destroy calls, and then always returns 0.
int Shell::run_loop() {
    gtk_main();
    return 0;
}

// Closes the pickers first, dropping their unanswered callbacks, then removes a pending drag-leave
// timer so it cannot emit, and only then closes the queue so that no further main-thread work is
// taken.
void Shell::shut_down() {
    impl_->close_dialogs();
    impl_->cancel_leave();
    impl_->queue.close();
}

} // namespace quillow::shell

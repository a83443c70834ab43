#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/app.hpp"
#include "core/args.hpp"
#include "core/dispatcher.hpp"
#include "core/random_id.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_origin.hpp"
#include "shell/permission.hpp"

namespace quillow::shell {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void fail_to_build(const std::string& why) {
    std::fprintf(stderr, "quillow-gui: building the application failed: %s\n", why.c_str());
    std::abort();
}

// The program's console: what the shell refused, and why.
void console_line(const std::string& text) {
    std::fprintf(stderr, "quillow-gui: %s\n", text.c_str());
}

// Compares without an early exit, so that the time taken tells nothing of
// how much of a guess was right.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Work for the main thread, run in the order posted from an idle source.
class MainQueue final : public MainThread {
public:
    void post(std::move_only_function<void()> job) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return; // dropped on the caller's thread, as promised
            jobs_.push_back(std::move(job));
            schedule = !std::exchange(scheduled_, true);
        }
        if (!schedule)
            return;
        // An idle source, not g_main_context_invoke: that would run the work
        // at once when posted from the main thread itself.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &MainQueue::drain, this, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }

    // Takes nothing more; what is still queued is let go unrun, here on the
    // main thread.
    void close() {
        std::deque<std::move_only_function<void()>> rest;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            rest.swap(jobs_);
        }
    }

private:
    static gboolean drain(gpointer self) {
        auto* queue = static_cast<MainQueue*>(self);
        queue->run_queued();
        std::lock_guard lock(queue->mutex_);
        if (queue->jobs_.empty()) {
            queue->scheduled_ = false;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    void run_queued() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty() || closed_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool scheduled_ = false;
    bool closed_ = false;
};

std::thread::id g_main_thread;

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

// One call of the page, answered exactly once: with the command's value or
// text, or, when it is let go unanswered, with a text saying so.
// Held for the process's life: a late answer would otherwise drop a
// context's last reference and tear JavaScriptCore's VM down from inside our
// callback. Main thread.
JSCContext* kept_context(JSCContext* context) {
    static std::set<JSCContext*> kept;
    if (kept.insert(context).second)
        g_object_ref(context);
    return context;
}

class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(kept_context(context)) {}
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply() {
        if (!reply_)
            return;
        // Off the main thread (the loop has ended) the web view is no longer
        // ours to touch; the process ends soon.
        if (on_main_thread())
            answer(std::unexpected(std::string("the call was dropped unanswered")));
    }

    // Main thread.
    void answer(CommandResult result) {
        if (!reply_)
            return;
        if (result) {
            std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
        }
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// The text of a JSON value as a JavaScript expression: JSON, with the two
// line separators that older script grammars end a line at escaped.
std::string js_expression(const ordered_json& value) {
    std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Forwards to the real launcher once the run-time it delivers on exists.
class ForwardingLauncher final : public platform::ProcessLauncher {
public:
    void set(std::unique_ptr<platform::ProcessLauncher> inner) { inner_ = std::move(inner); }
    std::expected<platform::SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) override {
        if (!inner_)
            return std::unexpected(std::string("the process launcher is not ready"));
        return inner_->spawn(program, args, env);
    }

private:
    std::unique_ptr<platform::ProcessLauncher> inner_;
};

// Starts a program shipped beside the executable and collects its output
// until it ends: {code, stdout, stderr}.
asio::awaitable<CommandResult> run_sidecar(platform::ProcessLauncher* launcher,
                                           std::string program) {
    auto spawned = launcher->spawn(program, {}, {});
    if (!spawned)
        co_return std::unexpected(spawned.error());
    std::string out, err;
    std::optional<int> code;
    for (;;) {
        auto event = co_await spawned->events->next();
        if (!event)
            break;
        using Kind = platform::ProcessEvent::Kind;
        if (event->kind == Kind::Stdout)
            out += event->data;
        if (event->kind == Kind::Stderr)
            err += event->data;
        if (event->kind == Kind::Error)
            co_return std::unexpected(event->data);
        if (event->kind == Kind::Terminated) {
            code = event->code;
            break;
        }
    }
    ordered_json result;
    result["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
    result["stdout"] = out;
    result["stderr"] = err;
    co_return result;
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* l = files; l != nullptr; l = l->next) {
        char* path = g_file_get_path(G_FILE(l->data));
        if (path != nullptr)
            paths.emplace_back(path);
        g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

} // namespace

struct Shell::Impl final : Emitter, Clipboard, MainWindow, Dialogs {
    ShellOptions options;
    MainQueue queue;
    ForwardingLauncher forwarding_launcher;
    App* app = nullptr;
    const AppManifest* manifest = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::string, int> listened; // event name -> listeners of the document
    std::uint64_t next_listener = 1;
    bool drag_inside = false;
    guint leave_timer = 0;
    // Written into the bridge script of the page's top frame only; a message
    // that does not carry it was posted by no document of ours.
    std::string bridge_key;

    // One open picker. `done` is let go unanswered when it is closed for exit.
    struct OpenDialog {
        Impl* shell = nullptr;
        GtkFileChooserNative* chooser = nullptr;
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done;
    };
    std::list<std::unique_ptr<OpenDialog>> open_dialogs;

    explicit Impl(ShellOptions o) : options(o) {}

    // ---- Emitter (any thread) ----
    void emit(const std::string& name, const ordered_json& payload) override {
        queue.post([this, name, payload] { deliver_event(name, payload); });
    }

    void deliver_event(const std::string& name, const ordered_json& payload) {
        if (view == nullptr || !showing_page())
            return;
        auto it = listened.find(name);
        if (it == listened.end() || it->second <= 0)
            return; // nobody listens yet: dropped
        std::string script = "window.__QUILLOW_EVENT__(" + js_expression(ordered_json(name)) + "," +
                             js_expression(payload) + ")";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    // ---- Clipboard ----
    std::expected<void, std::string> set_text(const std::string& text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr)
            return std::unexpected(std::string("the clipboard is not available"));
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
    }

    // ---- MainWindow (physical pixels) ----
    std::expected<double, std::string> scale_factor() override {
        if (window == nullptr)
            return std::unexpected(std::string("the window is gone"));
        return static_cast<double>(gtk_widget_get_scale_factor(window));
    }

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
        queue.post(
            [this, done = std::move(done)]() mutable { open_dialog(false, std::move(done)); });
    }

    void pick_folder(FolderDone done) override {
        queue.post([this, done = std::move(done)]() mutable {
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
        if (!folder)
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
        auto entry = std::make_unique<OpenDialog>();
        entry->shell = this;
        entry->chooser = chooser;
        entry->done = std::move(done);
        g_signal_connect(chooser, "response", G_CALLBACK(&Impl::on_dialog_response), entry.get());
        open_dialogs.push_back(std::move(entry));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* entry = static_cast<OpenDialog*>(data);
        Impl* self = entry->shell;
        std::optional<std::vector<std::filesystem::path>> picked;
        if (response == GTK_RESPONSE_ACCEPT)
            picked = chosen_paths(GTK_FILE_CHOOSER(dialog));
        auto done = std::move(entry->done);
        self->forget_dialog(entry);
        if (done)
            done(std::move(picked));
    }

    void forget_dialog(OpenDialog* entry) {
        for (auto it = open_dialogs.begin(); it != open_dialogs.end(); ++it) {
            if (it->get() != entry)
                continue;
            g_signal_handlers_disconnect_by_data(entry->chooser, entry);
            gtk_native_dialog_hide(GTK_NATIVE_DIALOG(entry->chooser));
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(entry->chooser));
            g_object_unref(entry->chooser);
            open_dialogs.erase(it);
            return;
        }
    }

    // Hides every open picker and lets go of its answer: the waiting
    // command then fails with "channel closed".
    void close_dialogs() {
        while (!open_dialogs.empty())
            forget_dialog(open_dialogs.front().get());
    }

    // ---- the bridge ----
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
        // Nothing of the message is read before its sender is known.
        if (!self->from_the_page(value)) {
            const char* uri = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
            console_line(std::string("refused a call from a document that is not the page's own"
                                     " top frame (the window shows ") +
                         (uri != nullptr ? uri : "nothing") + ")");
            pending->answer(
                std::unexpected(std::string("only the page's own document may call the program")));
            return TRUE;
        }
        char* text = jsc_value_to_json(value, 0);
        CallJson parsed = parse_call_json(text != nullptr ? text : "");
        g_free(text);
        json& message = parsed.value;
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            pending->answer(std::unexpected(std::string("a malformed call of the bridge")));
            return TRUE;
        }
        std::string name = message["cmd"].get<std::string>();
        if (parsed.too_deep) {
            pending->answer(std::unexpected(args_too_deep(*parsed.too_deep, name)));
            return TRUE;
        }
        json args = message.value("args", json::object());
        self->handle_call(name, std::move(args), pending);
        return TRUE;
    }

    // The window shows the page's own document in its top frame.
    bool showing_page() const {
        const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        return uri != nullptr && is_page_uri(uri);
    }

    // The message was posted by the bridge script, which only the page's top
    // frame of its own origin is given, while the window shows that page.
    // The web view names no sender of a message; the key that only that
    // script holds does.
    bool from_the_page(JSCValue* message) const {
        if (!showing_page() || !jsc_value_is_object(message))
            return false;
        JSCValue* key = jsc_value_object_get_property(message, "key");
        bool ok = false;
        if (key != nullptr && jsc_value_is_string(key)) {
            char* text = jsc_value_to_string(key);
            ok = text != nullptr && same_key(text, bridge_key);
            g_free(text);
        }
        if (key != nullptr)
            g_object_unref(key);
        return ok;
    }

    Reply reply_for(std::shared_ptr<PageReply> pending) {
        return [queue = &queue, pending](CommandResult result) {
            queue->post([pending, result = std::move(result)]() mutable {
                pending->answer(std::move(result));
            });
        };
    }

    void handle_call(const std::string& name, json args, std::shared_ptr<PageReply> pending) {
        if (auto service = parse_service_call(name)) {
            const char* uri = webkit_web_view_get_uri(view);
            CallOrigin origin{manifest->windows.front().label, uri != nullptr && is_page_uri(uri)};
            auto granted = check_permission(*manifest, *service, origin, args);
            if (!granted)
                return pending->answer(std::unexpected(granted.error()));
            return call_service(*service, args, std::move(pending));
        }
        // The page's own commands need no grant.
        if (!dispatch_command(*app, name, args, reply_for(pending)))
            reply_for(pending)(std::unexpected(command_not_found(name)));
    }

    void call_service(const ServiceCall& call, const json& args,
                      std::shared_ptr<PageReply> pending) {
        const std::string& s = call.service;
        const std::string& c = call.command;
        auto text_arg = [&](const char* key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_string())
                return std::nullopt;
            return it->get<std::string>();
        };
        auto answer = [&](CommandResult r) { pending->answer(std::move(r)); };
        if (s == "event" && (c == "listen" || c == "unlisten" || c == "emit")) {
            auto event = text_arg("event");
            if (!event)
                return answer(std::unexpected(std::string("event needs an event name")));
            if (c == "listen") {
                ++listened[*event];
                return answer(ordered_json(next_listener++));
            }
            if (c == "unlisten") {
                if (auto it = listened.find(*event); it != listened.end() && it->second > 0)
                    --it->second;
                return answer(nullptr);
            }
            emit(*event, args.contains("payload") ? ordered_json(args["payload"]) : ordered_json());
            return answer(nullptr);
        }
        if (s == "app" && (c == "name" || c == "version" || c == "identifier")) {
            if (c == "name")
                return answer(ordered_json(manifest->product_name));
            if (c == "version")
                return answer(ordered_json(manifest->version));
            return answer(ordered_json(manifest->identifier));
        }
        if (s == "window" && c == "title")
            return answer(ordered_json(std::string(gtk_window_get_title(GTK_WINDOW(window)))));
        if (s == "window" && c == "scale_factor") {
            auto scale = scale_factor();
            if (!scale)
                return answer(std::unexpected(scale.error()));
            return answer(ordered_json(*scale));
        }
        if (s == "window" && c == "inner_size") {
            auto size = inner_size();
            if (!size)
                return answer(std::unexpected(size.error()));
            return answer(ordered_json{{"width", size->width}, {"height", size->height}});
        }
        if (s == "opener" && c == "open_url") {
            auto url = text_arg("url").value_or("");
            auto* held = new std::shared_ptr<PageReply>(std::move(pending));
            g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr,
                                                    &Impl::on_link_opened, held);
            return;
        }
        if (s == "dialog" && c == "open") {
            bool folder = args.value("directory", false);
            bool multiple = args.value("multiple", false);
            return open_dialog(folder, [this, multiple, pending](
                                           std::optional<std::vector<std::filesystem::path>> p) {
                ordered_json result = nullptr;
                if (p) {
                    result = ordered_json::array();
                    for (const auto& path : *p)
                        result.push_back(path.string());
                    if (!multiple)
                        result = result.empty() ? ordered_json(nullptr) : result[0];
                }
                reply_for(pending)(std::move(result));
            });
        }
        if (s == "shell" && c == "execute") {
            std::string program =
                std::filesystem::path(text_arg("program").value_or("")).filename();
            asio::co_spawn(app->io(), run_sidecar(&forwarding_launcher, program),
                           [reply = reply_for(pending)](std::exception_ptr e, CommandResult r) {
                               if (e)
                                   return reply(std::unexpected(std::string("the program failed")));
                               reply(std::move(r));
                           });
            return;
        }
        answer(std::unexpected("plugin:" + s + "|" + c + " is not available in this shell"));
    }

    static void on_link_opened(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageReply>> pending(
            static_cast<std::shared_ptr<PageReply>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error))
            return (*pending)->answer(nullptr);
        std::string text = error != nullptr ? error->message : "the link could not be opened";
        g_clear_error(&error);
        (*pending)->answer(std::unexpected(text));
    }

    // ---- the window shows its page and nothing else ----
    // A link that is not the page's goes to the system browser, through the
    // link opener's own check and scope, or nowhere.
    void open_outside(const std::string& uri) {
        auto granted =
            check_permission(*manifest, ServiceCall{"opener", "open_url"},
                             CallOrigin{manifest->windows.front().label, true}, json{{"url", uri}});
        if (!granted) {
            console_line("not opened: " + granted.error());
            return;
        }
        g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr,
                                                &Impl::on_outside_opened, nullptr);
    }

    static void on_outside_opened(GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error))
            return;
        console_line(std::string("the system browser did not open the link: ") +
                     (error != nullptr ? error->message : "no reason given"));
        g_clear_error(&error);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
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
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri != nullptr ? uri : "";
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
        return nullptr;
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        console_line(std::string("refused a download of ") + (uri != nullptr ? uri : "?"));
        webkit_download_cancel(download);
    }

    // ---- the page's origin ----
    static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string path = webkit_uri_scheme_request_get_path(request);
        const EmbeddedFile* file = find_page_file(self->manifest->assets, path);
        std::string body;
        guint status = 200;
        std::string type;
        if (file != nullptr) {
            auto bytes = decompress_page_file(*file);
            if (bytes) {
                body = std::move(*bytes);
                type = std::string(page_mime_type(path));
            } else {
                status = 500;
                body = bytes.error();
            }
        } else {
            status = 404;
            body = "not found";
        }
        if (type.empty())
            type = "text/plain; charset=utf-8";
        GBytes* gbytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(response, status,
                                              status == 200   ? "OK"
                                              : status == 404 ? "Not Found"
                                                              : "Internal Server Error");
        // No frame of another origin, nor an embedded document, loads in
        // the page.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", PAGE_FRAME_POLICY);
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(gbytes);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document starts with no listener of its own.
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<Impl*>(data)->listened.clear();
    }

    // ---- file drops ----
    static bool offers_uri_list(GdkDragContext* context) {
        for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
            bool uri = g_strcmp0(name, "text/uri-list") == 0;
            g_free(name);
            if (uri)
                return true;
        }
        return false;
    }

    static bool is_file_drag(GdkDragContext* context) {
        return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
    }

    void cancel_leave() {
        if (leave_timer != 0)
            g_source_remove(std::exchange(leave_timer, 0));
    }

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                   gpointer data) {
        auto* self = static_cast<Impl*>(data);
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
        if (!self->drag_inside || !is_file_drag(context))
            return;
        // GTK sends a leave right before the drop: wait a moment for it.
        self->cancel_leave();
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
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                      GtkSelectionData* selection, guint, guint time,
                                      gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (gtk_drag_get_source_widget(context) != nullptr)
            return;
        ordered_json paths = ordered_json::array();
        gchar** uris = gtk_selection_data_get_uris(selection);
        for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
            gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            if (path != nullptr)
                paths.push_back(std::string(path));
            g_free(path);
        }
        g_strfreev(uris);
        gtk_drag_finish(context, TRUE, FALSE, time);
        // Before WebKit's own handler: the web view never opens the file.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        self->drag_inside = false;
        self->emit("drag-drop", ordered_json{{"paths", paths}});
    }

    // ---- the window ----
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // An open picker would otherwise keep the window from closing.
        static_cast<Impl*>(data)->close_dialogs();
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->window = nullptr;
        self->view = nullptr;
        gtk_main_quit();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        auto* self = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->manifest->product_name.c_str());
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->view;
                         }),
                         self);
    }

    void set_icons() {
        GList* icons = nullptr;
        for (const auto& file : manifest->window_icon) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            if (gdk_pixbuf_loader_write(loader, file.bytes.data(), file.bytes.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                    icons = g_list_append(icons, g_object_ref(pixbuf));
            } else {
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            g_object_unref(loader);
        }
        // A missing icon leaves the window without one of its own.
        if (icons != nullptr)
            gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }

    void open(const AppManifest& m) {
        manifest = &m;
        const WindowManifest& w = m.windows.front();

        WebKitWebContext* context = webkit_web_context_get_default();
        const std::string scheme(PAGE_SCHEME);
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::on_page_request,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        if (options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(&Impl::on_automation_started), this);
        }
        if (const auto& trusted = options.trusted_certificate) {
            GError* error = nullptr;
            GTlsCertificate* cert =
                g_tls_certificate_new_from_file(trusted->pem_file.c_str(), &error);
            if (cert == nullptr) {
                std::string why = error != nullptr ? error->message : "unreadable";
                g_clear_error(&error);
                fail_to_build("certificate " + trusted->pem_file + ": " + why);
            }
            webkit_web_context_allow_tls_certificate_for_host(context, cert, trusted->host.c_str());
            g_object_unref(cert);
        }

        g_signal_connect(context, "download-started", G_CALLBACK(&Impl::on_download_started),
                         nullptr);

        auto first = new_random_id();
        auto second = new_random_id();
        if (!first || !second)
            fail_to_build("no key for the bridge: " + (first ? second.error() : first.error()));
        bridge_key = *first + *second;

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string handler(BRIDGE_HANDLER);
        g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                         G_CALLBACK(&Impl::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler.c_str(), nullptr);
        if (m.global_bridge) {
            const std::string source = bridge_script(bridge_key);
            const std::string only_the_page = page_origin() + "/*";
            const gchar* const allow[] = {only_the_page.c_str(), nullptr};
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }

        view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
        g_object_unref(content);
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
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        if (options.automation) {
            g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                                 auto* self = static_cast<Impl*>(d);
                                 self->close_dialogs();
                                 if (self->window != nullptr)
                                     gtk_widget_destroy(self->window);
                             }),
                             this);
        }

        webkit_web_view_load_uri(view, page_url(w.url).c_str());
        gtk_widget_show_all(window);
    }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(options)) {
    g_main_thread = std::this_thread::get_id();
    g_set_prgname("quillow-gui");
    if (!gtk_init_check(nullptr, nullptr))
        fail_to_build("cannot open the display");
}

Shell::~Shell() = default;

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
MainThread& Shell::main_thread() {
    return impl_->queue;
}
platform::ProcessLauncher& Shell::launcher() {
    return impl_->forwarding_launcher;
}

void Shell::attach(App& app) {
    impl_->app = &app;
    impl_->forwarding_launcher.set(platform::make_process_launcher(app.io().get_executor()));
}

void Shell::open(const AppManifest& manifest) {
    impl_->open(manifest);
}

int Shell::run_loop() {
    gtk_main();
    return 0;
}

void Shell::shut_down() {
    impl_->close_dialogs();
    impl_->cancel_leave();
    impl_->queue.close();
}

} // namespace quillow::shell

/*
 * Fakes of the driver's desktop services that report each effect as a JSON line on standard
 * output, so a test reading the driver's output sees what the program did. Output writes those
 * lines under its own mutex. The clipboard, window and dialogs each keep their state under another
 * mutex and take JSON control messages from the test that set values, queue answers or inject
 * errors. Those changes apply to the program's next call, which then returns the injected error or
 * queued answer. LateLauncher passes spawns to an inner launcher once one is set.
 */
#include "fakes.hpp"

#include <cstdio>

namespace quillow::driver {

void Output::line(const nlohmann::ordered_json& obj) {
    // Invalid UTF-8 must not kill the driver; the test sees U+FFFD instead.
    std::string text = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Each line is written and flushed whole under the lock, so lines from several threads never
    // interleave.
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void FakeEmitter::emit(const std::string& name, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    // ordered_json keeps insertion order, so "event" always comes before "payload" in the line.
    line["event"] = name;
    line["payload"] = payload;
    out_.line(line);
}

std::expected<void, std::string> FakeClipboard::set_text(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        // A set error refuses the text without recording or printing it.
        if (error_)
            return std::unexpected(*error_);
        texts_.push_back(text);
    }
    // The line is printed after the fake's lock is released; Output takes its own lock.
    nlohmann::ordered_json line;
    line["fake"] = "clipboard";
    line["text"] = text;
    out_.line(line);
    return {};
}

std::vector<std::string> FakeClipboard::texts() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return texts_;
}

void FakeClipboard::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // Passing nullopt clears the error, and later set_text calls succeed again.
    error_ = std::move(error);
}

std::expected<double, std::string> FakeWindow::scale_factor() {
    std::lock_guard lock(mutex_);
    // An error set through control takes precedence over the stored value.
    if (scale_error_)
        return std::unexpected(*scale_error_);
    return scale_;
}

std::expected<MainWindow::Size, std::string> FakeWindow::inner_size() {
    std::lock_guard lock(mutex_);
    if (size_error_)
        return std::unexpected(*size_error_);
    return size_;
}

std::expected<void, std::string> FakeWindow::set_inner_size(Size size) {
    {
        std::lock_guard lock(mutex_);
        // A failing set leaves size_ unchanged and prints nothing.
        if (set_error_)
            return std::unexpected(*set_error_);
        size_ = size;
    }
    nlohmann::ordered_json line;
    line["fake"] = "window";
    line["width"] = size.width;
    line["height"] = size.height;
    out_.line(line);
    return {};
}

namespace {

// A control field that is a text sets an error, null clears it, absent keeps it.
std::expected<void, std::string> error_field(const nlohmann::json& errors, const char* key,
                                             std::optional<std::string>& slot) {
    auto it = errors.find(key);
    if (it == errors.end())
        return {};
    if (it->is_null()) {
        slot.reset();
        return {};
    }
    // Any other JSON type, such as a number, is rejected with the field's path, e.g.
    // "errors.inner_size must be a text or null".
    if (!it->is_string())
        return std::unexpected(std::string("errors.") + key + " must be a text or null");
    slot = it->get<std::string>();
    return {};
}

template <class T>
std::expected<void, std::string> number_field(const nlohmann::json& msg, const char* key, T& slot) {
    // As with error fields, an absent key leaves the slot alone; a number, once set, cannot be
    // unset.
    auto it = msg.find(key);
    if (it == msg.end())
        return {};
    if (!it->is_number())
        return std::unexpected(std::string(key) + " must be a number");
    slot = it->get<T>();
    return {};
}

} // namespace

std::expected<nlohmann::ordered_json, std::string> FakeWindow::control(const nlohmann::json& msg) {
    std::lock_guard lock(mutex_);
    // All three fields are applied before any result is checked, so valid ones take effect even
    // when another is rejected: {"scale": 2, "width": "x"} sets scale to 2 and still fails. The
    // error fields below behave the same way.
    for (auto r : {number_field(msg, "scale", scale_), number_field(msg, "width", size_.width),
                   number_field(msg, "height", size_.height)}) {
        if (!r)
            return std::unexpected(r.error());
    }
    if (auto it = msg.find("errors"); it != msg.end()) {
        if (!it->is_object())
            return std::unexpected(std::string("errors must be an object"));
        for (auto r : {error_field(*it, "scale_factor", scale_error_),
                       error_field(*it, "inner_size", size_error_),
                       error_field(*it, "set_inner_size", set_error_)}) {
            if (!r)
                return std::unexpected(r.error());
        }
    }
    // The reply is the state after the change, so a message with no fields simply reads it.
    nlohmann::ordered_json state;
    state["scale"] = scale_;
    state["width"] = size_.width;
    state["height"] = size_.height;
    return state;
}

FakeDialogs::Answer FakeDialogs::next(const char* kind) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        // No queued answer: the user cancelled.
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    // Every dialog call is printed, whether or not an answer was queued.
    nlohmann::ordered_json line;
    line["fake"] = "dialog";
    line["kind"] = kind;
    out_.line(line);
    return answer;
}

void FakeDialogs::pick_files(FilesDone done) {
    Answer answer = next("files");
    // With drop set, done is never called at all.
    if (answer.drop)
        return;
    done(std::move(answer.paths));
}

void FakeDialogs::pick_folder(FolderDone done) {
    Answer answer = next("folder");
    if (answer.drop)
        return;
    // A cancel, an absent list or an empty list all answer nullopt; when several paths are given,
    // only the first is used.
    if (!answer.paths || answer.paths->empty())
        return done(std::nullopt);
    done(std::move(answer.paths->front()));
}

std::expected<nlohmann::ordered_json, std::string> FakeDialogs::control(const nlohmann::json& msg) {
    Answer reply;
    // Returns whether the key was present. A later key's paths replace an earlier one's, so when
    // both paths and paths_hex are given, the hex list wins.
    auto list = [&](const char* key, bool hex) -> std::expected<bool, std::string> {
        auto p = msg.find(key);
        if (p == msg.end())
            return false;
        if (!p->is_array())
            return std::unexpected(std::string(key) + " must be an array of texts");
        std::vector<std::filesystem::path> paths;
        for (const auto& item : *p) {
            if (!item.is_string())
                return std::unexpected(std::string(key) + " must be an array of texts");
            std::string text = item.get<std::string>();
            if (hex) {
                std::string bytes;
                // Each pair of hex digits becomes one byte, so "2f61" gives "/a"; an odd trailing
                // digit is dropped, and a pair that starts with a non-hex digit makes stoi throw.
                for (std::size_t i = 0; i + 1 < text.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
                text = std::move(bytes);
            }
            paths.emplace_back(std::move(text));
        }
        reply.paths = std::move(paths);
        return true;
    };
    auto plain = list("paths", false);
    if (!plain)
        return std::unexpected(plain.error());
    auto hex = list("paths_hex", true);
    if (!hex)
        return std::unexpected(hex.error());
    // cancel only lets through a message that has no paths; the queued answer then carries no
    // paths.
    bool cancel = msg.value("cancel", false);
    reply.drop = msg.value("drop", false);
    if (!*plain && !*hex && !cancel && !reply.drop)
        return std::unexpected(std::string("dialog_answer needs paths, paths_hex, cancel or drop"));
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(reply));
    nlohmann::ordered_json state;
    // The count includes this answer and every other answer not yet taken by a dialog.
    state["queued"] = answers_.size();
    return state;
}

std::expected<platform::SpawnedProcess, std::string>
LateLauncher::spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    // Until inner_ is set, every spawn fails with this text instead of starting a process.
    if (!inner_)
        return std::unexpected(std::string("process launcher not set up"));
    return inner_->spawn(program, args, env);
}

} // namespace quillow::driver

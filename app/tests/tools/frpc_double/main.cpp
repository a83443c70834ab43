// frpc: a stand-in for the tunnel client in tests. It accepts the real
// command line, "-c <config>", and does what the test asked for.
//
// The test's control folder is $FRPC_DOUBLE_DIR (inherited from the driver or
// given by the launcher). Without it the double prints nothing and runs until
// it is killed. With it:
// - at start it records itself: "run-<start>-<pid>.json" with {"pid",
//   "args", "env": {name: value}, "config_path", "session_leader", "fds" (its
//   open descriptors), "config_error"?} and the config file's bytes as
//   "run-<start>-<pid>.config" (both appear whole: written, then renamed).
//   <start> is the start time in nanoseconds, 20 digits: the names sort in
//   start order, and a pid that Windows hands out again names a new record;
// - it runs the steps of "<config file name>.script.json" (for instance
//   "tunnel-row.toml.script.json"), else of "default.script.json", else none.
//   A script is a JSON array; each step is one object:
//     {"out": text} / {"err": text}            one write() of the UTF-8 bytes
//     {"out_hex": hex} / {"err_hex": hex}      one write() of raw bytes
//     {"out_repeat": text, "count": n}         the text n times (large output)
//     {"wait_stdin_eof": true}                 read stdin until it is closed
//     {"exit": code}                           exit with that code
//     {"signal": n}                            end by signal n (default action)
//   After the last step without "exit" it runs until it is killed.
// A safety net ends it with code 99 after $FRPC_DOUBLE_LIFETIME seconds
// (default 60), so a broken test cannot leave it running for ever.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <shellapi.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Windows' write takes an unsigned count: at most 1 GiB a call.
        auto count = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
        auto n = ::write(fd, bytes.data(), count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Arguments and environment are UTF-8 here; a path is made from UTF-8 text.
fs::path path_of(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

#ifdef _WIN32
std::string utf8_of(const wchar_t* wide) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? n - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    return text;
}
#endif

// The command line as UTF-8 (Windows hands main() its ANSI code page).
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 0; i < n; ++i)
        out.push_back(utf8_of(wide[i]));
    ::LocalFree(wide);
#else
    out.assign(argv, argv + argc);
#endif
    return out;
}

std::optional<std::string> env_var(const char* name) {
#ifdef _WIN32
    std::wstring wide(name, name + std::strlen(name));
    if (const wchar_t* value = ::_wgetenv(wide.c_str()))
        return utf8_of(value);
    return std::nullopt;
#else
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
#endif
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written beside, then renamed: a test never reads half a record.
void publish(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(tmp, path);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The environment as UTF-8 entries (Windows keeps it in UTF-16).
std::vector<std::string> environment() {
    std::vector<std::string> out;
#ifdef _WIN32
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1)
        out.push_back(utf8_of(e));
    ::FreeEnvironmentStringsW(block);
#else
    for (char** e = environ; *e != nullptr; ++e)
        out.emplace_back(*e);
#endif
    return out;
}

void record(const fs::path& dir, const std::vector<std::string>& argv,
            const std::optional<std::string>& config) {
    json rec;
    rec["pid"] = ::getpid();
    json args = json::array();
    for (std::size_t i = 1; i < argv.size(); ++i)
        args.push_back(argv[i]);
    rec["args"] = args;
    json env = json::object();
    for (const std::string& entry : environment()) {
        std::string_view text(entry);
        auto eq = text.find('=', 1);
        if (eq == std::string_view::npos)
            continue;
        env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    rec["env"] = env;
    rec["config_path"] = config ? json(*config) : json(nullptr);
    json fds = json::array();
#ifdef _WIN32
    // Windows has neither sessions nor a descriptor listing.
    rec["session_leader"] = false;
#else
    rec["session_leader"] = ::getsid(0) == ::getpid();
    // Descriptors it was given: only the three streams should be there.
    std::vector<int> listed;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        listed.push_back(std::atoi(entry.path().filename().c_str()));
    for (int fd : listed) {
        if (::fcntl(fd, F_GETFD) >= 0)
            fds.push_back(fd); // the listing's own is closed now
    }
#endif
    rec["fds"] = fds;
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::string start =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    std::string name = "run-" + std::string(20 - std::min<std::size_t>(start.size(), 20), '0') +
                       start + "-" + std::to_string(::getpid());
    if (config) {
        if (auto bytes = read_file(path_of(*config)))
            publish(dir / (name + ".config"), *bytes);
        else
            rec["config_error"] = std::strerror(errno);
    }
    publish(dir / (name + ".json"), rec.dump(-1, ' ', false, json::error_handler_t::replace));
}

[[noreturn]] void run_forever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void run_step(const json& step) {
    if (step.contains("out"))
        write_all(1, step["out"].get<std::string>());
    if (step.contains("err"))
        write_all(2, step["err"].get<std::string>());
    if (step.contains("out_hex"))
        write_all(1, from_hex(step["out_hex"].get<std::string>()));
    if (step.contains("err_hex"))
        write_all(2, from_hex(step["err_hex"].get<std::string>()));
    if (step.contains("out_repeat")) {
        std::string text = step["out_repeat"].get<std::string>();
        long count = step.value("count", 1L);
        std::string block;
        for (long i = 0; i < count; ++i) {
            block += text;
            if (block.size() >= 1 << 16) {
                write_all(1, block);
                block.clear();
            }
        }
        write_all(1, block);
    }
    if (step.contains("wait_stdin_eof")) {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            break;
        }
    }
    if (step.contains("signal")) {
        int sig = step["signal"].get<int>();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    if (step.contains("exit"))
        std::_Exit(step["exit"].get<int>());
}

} // namespace

int main(int argc, char** argv) {
    unsigned lifetime = 60;
    if (auto text = env_var("FRPC_DOUBLE_LIFETIME"))
        lifetime = std::atoi(text->c_str());
    std::thread([lifetime] {
        std::this_thread::sleep_for(std::chrono::seconds(lifetime));
        std::_Exit(99);
    }).detach();
#ifdef _WIN32
    // Bytes as the script gives them: no "\r" before each "\n".
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif

    std::vector<std::string> args = arguments(argc, argv);
    std::optional<std::string> config;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-c")
            config = args[i + 1];
    }
    auto dir_text = env_var("FRPC_DOUBLE_DIR");
    if (!dir_text || dir_text->empty())
        run_forever();
    fs::path dir = path_of(*dir_text);
    record(dir, args, config);

    std::optional<std::string> script;
    if (config)
        script = read_file(dir / path_of(text_of(path_of(*config).filename()) + ".script.json"));
    if (!script)
        script = read_file(dir / "default.script.json");
    if (script) {
        json steps = json::parse(*script, nullptr, false);
        if (steps.is_array()) {
            for (const auto& step : steps)
                run_step(step);
        } else {
            write_all(2, "frpc double: the script is not a JSON array\n");
        }
    }
    run_forever();
}

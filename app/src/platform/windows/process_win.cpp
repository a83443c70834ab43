#include "platform/process.hpp"

// A child inherits exactly its three pipe ends (the handle list of its start),
// so a child started on another thread never holds another child's pipes.
#include <cwctype>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/process_events.hpp"
#include "platform/text.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/win_util.hpp"

namespace quillow::platform {

namespace {

namespace asio = boost::asio;

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// `child_end`: the end the child gets, the only one that may be inherited.
std::expected<Pipe, std::string> make_pipe(bool child_reads) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0))
        return std::unexpected(last_os_error_text());
    Pipe p{UniqueHandle(r), UniqueHandle(w)};
    HANDLE child_end = child_reads ? p.read.get() : p.write.get();
    if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return std::unexpected(last_os_error_text());
    return p;
}

struct ChildState {
    std::mutex mutex;
    UniqueHandle process;
};

class WinChild final : public ChildProcess {
public:
    WinChild(std::shared_ptr<ChildState> state, UniqueHandle stdin_write)
        : state_(std::move(state)), stdin_(std::move(stdin_write)) {}

    std::expected<void, std::string> kill() override {
        std::lock_guard lock(state_->mutex);
        // A child that has ended is refused as Windows refuses it; Wine
        // would report success instead.
        if (::WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0)
            return std::unexpected(os_error_text(ERROR_ACCESS_DENIED));
        // Exit code 1, the code a killed tunnel client reports.
        if (!::TerminateProcess(state_->process.get(), 1))
            return std::unexpected(last_os_error_text());
        return {};
    }

private:
    std::shared_ptr<ChildState> state_;
    UniqueHandle stdin_; // nothing is ever written; closing it is the child's EOF
};

detail::ReadPipe pipe_reader(UniqueHandle pipe) {
    return [pipe = std::move(pipe)](char* buf,
                                    std::size_t len) -> std::expected<std::size_t, std::string> {
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(pipe.get(), buf, static_cast<DWORD>(len), &n, nullptr)) {
                DWORD err = ::GetLastError();
                // The child's end closed: the stream ended.
                if (err == ERROR_BROKEN_PIPE)
                    return 0;
                return std::unexpected(os_error_text(static_cast<int>(err)));
            }
            // An empty read is not the end here; only a broken pipe is.
            if (n != 0)
                return n;
        }
    };
}

std::expected<std::optional<int>, std::string> wait_for_end(const ChildState& state) {
    if (::WaitForSingleObject(state.process.get(), INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(last_os_error_text());
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(state.process.get(), &exit_code))
        return std::nullopt;
    return static_cast<int>(exit_code);
}

// Ends a child that no waiter will wait for.
void end_and_wait(const ChildState& state) {
    ::TerminateProcess(state.process.get(), 1);
    ::WaitForSingleObject(state.process.get(), INFINITE);
}

std::wstring wide(std::string_view utf8) {
    return path_from_utf8(utf8).native();
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

// Our environment with `extra` replacing or adding names (names are
// case-insensitive here), as a block of NUL-ended entries.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
    for (const auto& [key, value] : extra)
        wide_extra.emplace_back(wide(key), wide(value));
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = env; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            std::wstring_view text(entry);
            // "=C:=C:\dir" entries start with "=": the name runs to the next one.
            std::wstring_view name = text.substr(0, text.find(L'=', 1));
            bool replaced = false;
            for (const auto& [key, value] : wide_extra)
                replaced = replaced || same_name(key, name);
            if (!replaced) {
                block += text;
                block += L'\0';
            }
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [key, value] : wide_extra) {
        block += key + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

class AttributeList {
public:
    std::expected<void, std::string> prepare(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return std::unexpected(last_os_error_text());
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr))
            return std::unexpected(last_os_error_text());
        return {};
    }
    ~AttributeList() {
        if (list_ != nullptr)
            ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WinLauncher final : public detail::LauncherBase {
public:
    using LauncherBase::LauncherBase;

    std::expected<SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) override {
        auto dir = program_folder();
        if (!dir)
            return std::unexpected(dir.error());
        const std::wstring path = (*dir / path_from_utf8(program + ".exe")).native();

        auto in = make_pipe(true);
        if (!in)
            return std::unexpected(in.error());
        auto out = make_pipe(false);
        if (!out)
            return std::unexpected(out.error());
        auto err = make_pipe(false);
        if (!err)
            return std::unexpected(err.error());

        HANDLE inherited[] = {in->read.get(), out->write.get(), err->write.get()};
        AttributeList attributes;
        if (auto ready = attributes.prepare(inherited, std::size(inherited)); !ready)
            return std::unexpected(ready.error());

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in->read.get();
        startup.StartupInfo.hStdOutput = out->write.get();
        startup.StartupInfo.hStdError = err->write.get();
        startup.lpAttributeList = attributes.get();

        std::wstring line;
        append_quoted(line, path);
        for (const auto& a : args)
            append_quoted(line, wide(a));
        std::wstring environment = child_environment(env);

        // No console at all rather than a hidden one (CREATE_NO_WINDOW): a
        // hidden console is a console host that the child starts as it
        // starts, and a child killed in that moment leaves the host behind
        // (under Wine it never ends), holding the child's pipe ends.
        // A failure is named with the program's path, so that a user whose program is
        // missing knows what goes where.
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                              DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                                  EXTENDED_STARTUPINFO_PRESENT,
                              environment.data(), nullptr, &startup.StartupInfo, &info)) {
            std::string reason = last_os_error_text();
            return std::unexpected(lossy_utf8(path_to_utf8(path)) + ": " + reason);
        }
        ::CloseHandle(info.hThread);
        // The child has its copies; ours would keep the pipes from ever ending.
        in->read.reset();
        out->write.reset();
        err->write.reset();

        auto state = std::make_shared<ChildState>();
        state->process.reset(info.hProcess);
        return launched(
            std::make_unique<WinChild>(state, std::move(in->write)),
            pipe_reader(std::move(out->read)), pipe_reader(std::move(err->read)),
            [state] { return wait_for_end(*state); }, [state] { end_and_wait(*state); });
    }
};

} // namespace

// Handles and sockets have no per-process limit of this kind here.
void raise_descriptor_limit() {}

std::unique_ptr<ProcessLauncher>
detail::make_system_launcher(asio::any_io_executor executor,
                             std::optional<std::filesystem::path> program_dir) {
    return std::make_unique<WinLauncher>(std::move(executor), std::move(program_dir));
}

} // namespace quillow::platform

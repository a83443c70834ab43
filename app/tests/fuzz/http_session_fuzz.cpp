// libFuzzer target for the HTTP session: the input is what one visitor sends
// on one connection. It goes through the server's own request reader and
// limits, the router, handle_files and the response sending, on one end of a
// connected socket pair; the visitor's end sends the input, shuts its sending
// side and reads the answer to its end. A crash, a leak, a session that never
// ends (libFuzzer's -timeout) or an answer that is not HTTP is a finding.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "archive/zip_writer.hpp"
#include "file_server/connection_limits.hpp"
#include "file_server/server.hpp"
#include "file_server/shares.hpp"
#include "platform/fs.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quillow;

namespace {

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Lives for the whole run and is never destroyed: the run ends with exit().
struct World {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool{2};
    ZipWriters zip_writers{pool.get_executor()};
    ConnectionLimits limits;
    std::vector<std::thread> workers;
    FileServerState files;
    fs::path base;
};
World* g_world = nullptr;

void share(const std::string& id, const fs::path& path) {
    Share s;
    s.id = id;
    s.path = *platform::canonical_path(path);
    s.name = s.path.filename().string();
    s.is_dir = fs::is_directory(s.path);
    if (!s.is_dir)
        s.size = fs::file_size(s.path);
    s.subdomain = "fuzz";
    insert_share(*g_world->files.shares, std::move(s));
}

// The visitor's end: sends everything, then reads until the server closes.
std::string visit(int fd, std::string_view request) {
    std::string answer;
    bool sending = true;
    char buf[65536];
    for (;;) {
        if (sending && request.empty()) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                request.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                request = {}; // the server closed first
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd, SHUT_WR); // the server may still be reading
                return answer;
            }
            if (n > 0 && answer.size() < (1 << 20))
                answer.append(buf, static_cast<std::size_t>(n));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_world = new World;
    for (int i = 0; i < 2; ++i)
        g_world->workers.emplace_back([] { g_world->io.run(); });

    char tmpl[] = "/tmp/quillow-session-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl))
        std::abort();
    fs::path base = tmpl;
    g_world->base = base;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_world->base, ec);
    });
    fs::create_directories(base / "docs" / "sub");
    fs::create_directories(base / "docs" / ".git");
    std::ofstream(base / "docs" / "ten.bin") << "0123456789";
    std::ofstream(base / "docs" / "sub" / "inner.txt") << "inner";
    std::ofstream(base / "docs" / ".git" / "config") << "secret";
    std::ofstream(base / "outside.txt") << "outside";
    // Over the small-body size, so ranges of it leave by the zero-copy send.
    std::ofstream(base / "docs" / "big.bin") << std::string(40000, 'b');
    fs::create_symlink(base / "outside.txt", base / "docs" / "out");
    share("T", base / "docs" / "ten.bin");
    share("D", base / "docs");
    share("B", base / "docs" / "big.bin");
    g_world->files.browse_enabled->store(true);
    g_world->files.browse_id->id = "A";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    asio::ip::tcp::socket socket(asio::make_strand(g_world->io));
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    auto executor = socket.get_executor();
    Runtime rt{g_world->io.get_executor(), g_world->pool.get_executor(), &g_world->zip_writers,
               nullptr, &g_world->limits};
    std::promise<void> ended;
    asio::co_spawn(executor, serve_connected_socket(rt, g_world->files, std::move(socket)),
                   [&ended](std::exception_ptr) { ended.set_value(); });

    std::string answer = visit(fds[1], std::string_view(reinterpret_cast<const char*>(data), size));
    ended.get_future().wait();
    ::close(fds[1]);
    if (!answer.empty())
        check(answer.starts_with("HTTP/1.1 "), "every answer starts with a status line");
    return 0;
}

#include "core/app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/zip_test_util.hpp"
#include "core/server_life.hpp"
#include "core/shell_fakes.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::readers_accept;
using testing::TempDir;
using testing::write_file;

// A visitor who asks for an archive, reads its first bytes and stops reading.
int stalled_visitor(std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char head[17] = {};
    EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 17);
    EXPECT_EQ(std::string(head, 17), "HTTP/1.1 200 OK\r\n");
    return fd;
}

TEST(App, EachAppEndsItsOwnArchiveWritersAndTheNextOneStillServesArchives) {
    TempDir t;
    fs::path root = t.path() / "share";
    write_file(root / "a.txt", "alpha");
    write_file(root / "big.bin", "");
    fs::resize_file(root / "big.bin", std::uint64_t{1} << 30);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int stalled = -1;
        int stalled_file = -1;
        {
            FakeShell shell;
            auto port = start_file_server(shell.app.shares, shell.app.runtime());
            ASSERT_TRUE(port) << port.error();
            insert_share(*shell.app.shares.lock()->files.shares,
                         Share{std::nullopt, "S", "share", "sub", root, 0, true});
            // Still waiting for room when its App ends: the end must not wait for it.
            stalled = stalled_visitor(*port, "/files?id=S&zip");
            // So is a plain download, sent straight from the file on its lane.
            stalled_file = stalled_visitor(*port, "/files?id=S&path=big.bin");

            fs::path zip = t.path() / "got.zip";
            std::string curl = "curl -sSf --max-time 60 -o '" + zip.string() +
                               "' 'http://127.0.0.1:" + std::to_string(*port) +
                               "/files?id=S&sel=a.txt'";
            ASSERT_EQ(std::system(curl.c_str()), 0);
            std::ifstream in(zip, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
            Want want{{"a.txt", "alpha"}};
            EXPECT_TRUE(readers_accept(bytes, &want));
        }
        ::close(stalled);
        ::close(stalled_file);
    }
}

} // namespace
} // namespace quillow

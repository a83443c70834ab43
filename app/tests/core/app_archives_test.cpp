/*
 * Starts a file server inside an App twice in one process. Each round leaves two visitors stalled
 * mid-download, one on a zip and one on a large plain file, and fetches a small archive with curl
 * while they stall. The round must end without waiting for the stalled visitors, and the second
 * round shows that ending the first App left archive serving working for the next.
 */
#include "core/app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "archive/zip_test_util.hpp"
#include "core/server_life.hpp"
#include "core/shell_fakes.hpp"
#include "support/system.hpp"

namespace quillow {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeShell;
using testing::readers_accept;
using testing::TempDir;
using testing::write_file;

// A visitor who asks for an archive, reads its first bytes and stops reading.
std::unique_ptr<asio::ip::tcp::socket> stalled_visitor(asio::io_context& io, std::uint16_t port,
                                                       const std::string& target) {
    // The small receive buffer makes the visitor's side fill quickly, so the server's sends stall
    // soon after the status line.
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    socket->open(asio::ip::tcp::v4());
    socket->set_option(asio::socket_base::receive_buffer_size(4096));
    socket->connect({asio::ip::address_v4::loopback(), port});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(*socket, asio::buffer(request));
    // Reads exactly the 17 bytes of the status line and nothing more.
    std::string head(17, '\0');
    asio::read(*socket, asio::buffer(head));
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n");
    return socket;
}

TEST(App, EachAppEndsItsOwnArchiveWritersAndTheNextOneStillServesArchives) {
    TempDir t;
    fs::path root = t.path() / "share";
    write_file(root / "a.txt", "alpha");
    write_file(root / "big.bin", "");
    // A 1 GiB sparse file, far more than the socket buffers can hold.
    fs::resize_file(root / "big.bin", std::uint64_t{1} << 30);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        asio::io_context io;
        std::unique_ptr<asio::ip::tcp::socket> stalled;
        std::unique_ptr<asio::ip::tcp::socket> stalled_file;
        {
            FakeShell shell;
            auto port = start_file_server(shell.app.shares, shell.app.runtime());
            ASSERT_TRUE(port) << port.error();
            insert_share(*shell.app.shares.lock()->files.shares,
                         Share{std::nullopt, "S", "share", "sub", root, 0, true});
            // Still waiting for room when its App ends: the end must not wait for it.
            stalled = stalled_visitor(io, *port, "/files?id=S&zip");
            // So is a plain download, sent straight from the file on its lane.
            stalled_file = stalled_visitor(io, *port, "/files?id=S&path=big.bin");

            fs::path zip = t.path() / "got.zip";
            ASSERT_EQ(test::run_host_program(
                          {"curl", "-sSf", "--max-time", "60", "-o", test::host_path(zip),
                           "http://127.0.0.1:" + std::to_string(*port) + "/files?id=S&sel=a.txt"}),
                      0);
            std::ifstream in(zip, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
            Want want{{"a.txt", "alpha"}};
            EXPECT_TRUE(readers_accept(bytes, &want));
        }
        // The sockets close only after the App's scope has ended, so the App shuts down while both
        // visitors are still connected.
        stalled.reset();
        stalled_file.reset();
    }
}

} // namespace
} // namespace quillow

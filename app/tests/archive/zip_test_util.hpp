#pragma once
// Helpers of the archive tests: temporary trees, draining a writer through
// the real body stream, and the four real ZIP readers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "archive/zip_writer.hpp"
#include "file_server/zip_route.hpp"

#include "support/temp_dir.hpp"

namespace quillow::testing {

namespace fs = std::filesystem;

using quillow::test::TempDir;

inline void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

struct Drained {
    std::vector<std::string> chunks;
    std::string bytes() const {
        std::string all;
        for (const auto& c : chunks)
            all += c;
        return all;
    }
};

inline boost::asio::awaitable<void> drain(std::shared_ptr<BodyStream> stream, Drained* out) {
    for (;;) {
        BodyStream::Next next = co_await stream->next();
        if (!next.chunk)
            co_return;
        out->chunks.push_back(std::move(*next.chunk));
    }
}

// A file member, opened by its path.
inline ZipEntry file_entry(std::string name, const fs::path& path,
                           std::optional<std::chrono::sys_seconds> modified = std::nullopt) {
    return ZipEntry{std::move(name), path.native(), modified, false};
}

// Writes the archive on a pool of its own and reads the body on an
// io_context, as the connection does.
inline Drained write_and_drain(std::vector<ZipEntry> members) {
    boost::asio::thread_pool pool(2);
    ZipWriters writers(pool.get_executor());
    auto [sender, receiver] = make_chunk_channel();
    writers.write_zip(std::move(members), std::move(sender));
    boost::asio::io_context io;
    Drained out;
    boost::asio::co_spawn(io, drain(zip_body_stream(std::move(receiver)), &out),
                          boost::asio::detached);
    io.run();
    pool.join();
    return out;
}

// unzip -t, 7zz t, bsdtar -tf and Python's zipfile agree that the archive is
// whole; with `expected` (name -> contents, std::nullopt for folders, in
// order) zipfile also checks names and contents.
// The readers as a service on loopback (zip_readers.py --serve), for a build
// that cannot start them itself: the Windows build under Wine.
inline ::testing::AssertionResult readers_service_accept(const char* port, const std::string& bytes,
                                                         const std::string& want) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(
        {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::atoi(port))}, ec);
    if (ec)
        return ::testing::AssertionFailure() << "the readers' service: " << ec.message();
    auto send = [&](const std::string& data) {
        unsigned char size[8];
        for (int i = 0; i < 8; ++i)
            size[i] =
                static_cast<unsigned char>(static_cast<std::uint64_t>(data.size()) >> (8 * i));
        asio::write(socket, asio::buffer(size));
        asio::write(socket, asio::buffer(data));
    };
    send(bytes);
    send(want);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    if (answer != "ok")
        return ::testing::AssertionFailure() << "readers refused the archive: " << answer;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult readers_accept(
    const std::string& bytes,
    const std::vector<std::pair<std::string, std::optional<std::string>>>* expected = nullptr) {
    TempDir dir;
    fs::path zip = dir.path() / "a.zip";
    write_file(zip, bytes);
    std::string cmd = "python3 '" QUILLOW_TESTS_SRC "/tools/zip_readers.py' '" + zip.string() + "'";
    std::string json;
    if (expected) {
        json = "{";
        for (std::size_t i = 0; i < expected->size(); ++i) {
            const auto& [name, data] = (*expected)[i];
            json += (i ? "," : "") + std::string("\"") + name + "\":";
            if (!data) {
                json += "null";
                continue;
            }
            static const char* hex = "0123456789abcdef";
            json += '"';
            for (unsigned char c : *data) {
                json += hex[c >> 4];
                json += hex[c & 15];
            }
            json += '"';
        }
        json += "}";
        write_file(dir.path() / "want.json", json);
        cmd += " '" + (dir.path() / "want.json").string() + "'";
    }
    if (const char* port = std::getenv("QUILLOW_ZIP_READERS_PORT"))
        return readers_service_accept(port, bytes, json);
    int rc = std::system(cmd.c_str());
    if (rc != 0)
        return ::testing::AssertionFailure() << "readers refused the archive (" << rc << ")";
    return ::testing::AssertionSuccess();
}

} // namespace quillow::testing

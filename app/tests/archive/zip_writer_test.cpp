/*
 * Checks the streaming ZIP writer in four ways: how timestamps are packed into DOS date and time
 * fields, the exact bytes of small archives, how the output is cut into chunks, and what writers
 * do when their reader stalls, goes away or is abandoned. Most archive tests build a list of
 * ZipEntry values and run them through write_and_drain, which collects every chunk the writer
 * sends. The test then compares bytes or chunk sizes, and asks readers_accept to confirm the
 * members and their contents. ZipWriters runs writers on a pool executor and reports how many are
 * live and how many are waiting; the stall tests poll those counts. The last tests drive
 * ChannelWriter and write_local_header directly.
 */
#include "archive/zip_writer.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <random>

#include <boost/asio/post.hpp>

#include <zlib.h>

#include "platform/spare_threads.hpp"
#include "zip_test_util.hpp"

namespace quillow {
namespace {

using namespace std::chrono;
using testing::Drained;
using testing::file_entry;
namespace fs = std::filesystem;
using testing::readers_accept;
using testing::TempDir;
using testing::write_and_drain;
using testing::write_file;

// Turns a list of byte values into a string, truncating each to a char. This lets the expected
// headers below be written byte by byte, with each multi-byte field low byte first.
std::string hex_bytes(std::initializer_list<unsigned> bytes) {
    std::string out;
    for (unsigned b : bytes)
        out += static_cast<char>(b);
    return out;
}

// Builds a UTC instant from calendar fields through sys_days. Nothing checks the date here, so
// every case must use a real date.
sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// The shifts in the table show the packing: time is hours<<11 | minutes<<5 | seconds/2, and date
// is (year-1980)<<9 | month<<5 | day. For 2024-03-05 14:07:09, time is 14*2048 + 7*32 + 9/2 =
// 28672 + 224 + 4 = 0x70E4, and date is 44*512 + 3*32 + 5 = 0x5865. An absent time, any time
// before 1980, and 1980-01-01 at second 0 or 1 all give date 0x0021 (year 0, month 1, day 1) with
// time 0.
TEST(DosDateTime, Table) {
    struct Case {
        std::optional<sys_seconds> t;
        std::uint16_t time, date;
    };
    const Case cases[] = {
        {std::nullopt, 0, 0x0021},
        {at(2024, 3, 5, 14, 7, 9), 0x70E4, 0x5865},
        {at(1979, 12, 31, 23, 59, 59), 0, 0x0021},
        {at(1980, 1, 1, 0, 0, 0), 0, 0x0021},
        {at(1980, 1, 1, 0, 0, 1), 0, 0x0021}, // two-second steps
        {at(2107, 12, 31, 23, 59, 59), 0xBF7D, (127 << 9) | (12 << 5) | 31},
        // After 2107 the year stays 2107; month, day and time are kept.
        {at(2200, 6, 15, 12, 0, 0), 12 * 2048, (127 << 9) | (6 << 5) | 15},
        {at(1970, 1, 1, 0, 0, 0), 0, 0x0021},
        // 10^12 s is 33658-09-27 01:46:40: beyond what the calendar's year holds.
        {sys_seconds(seconds(1'000'000'000'000)), 0x0DD4, (127 << 9) | (9 << 5) | 27},
        // The last second there is: 292277026596-12-04 15:30:07.
        {sys_seconds(seconds(INT64_MAX)), 15 * 2048 + 30 * 32 + 3, (127 << 9) | (12 << 5) | 4},
        {at(2508, 2, 29, 23, 59, 58), 0xBF7D, (127 << 9) | (2 << 5) | 29},
        {at(32767, 12, 31, 0, 0, 0), 0, (127 << 9) | (12 << 5) | 31},
    };
    // Every year past 2107 is held at 127, while month, day and time are still packed; this holds
    // even for the INT64_MAX second, which lies beyond the calendar's year range.
    for (const Case& c : cases) {
        DosDateTime got = dos_date_time(c.t);
        // The table rows have no names, so each failure is labelled with its seconds since the
        // epoch, or with "absent".
        std::string when = c.t ? std::to_string(c.t->time_since_epoch().count()) : "absent";
        EXPECT_EQ(got.time, c.time) << when;
        EXPECT_EQ(got.date, c.date) << when;
    }
    // The fraction of a second is dropped before the split.
    auto t = at(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(dos_date_time(floor<seconds>(t + milliseconds(999))), dos_date_time(t));
}

// The 102 bytes are 32 for the 30-byte local header plus the name "a/", 48 for the central record
// plus the name, and 22 for the end record. The entry is written even though its source path does
// not exist.
TEST(WriteZip, OneEmptyFolderIs102Bytes) {
    Drained d = write_and_drain(
        {ZipEntry{"a/", fs::path("/nonexistent-folder").native(), std::nullopt, true}});
    const std::string want =
        // local header, name "a/"
        hex_bytes({0x50, 0x4B, 0x03, 0x04, 20, 0, 0x00, 0x08, 0, 0, 0, 0, 0x21, 0, 0,
                   0,    0,    0,    0,    0,  0, 0,    0,    0, 0, 0, 2, 0,    0, 0}) +
        "a/" +
        // central record at offset 32, made on Unix, external attributes
        // 0x10 with the mode 040755 in the high half
        hex_bytes({0x50, 0x4B, 0x01, 0x02, 20, 3, 20,   0, 0x00, 0x08, 0, 0, 0, 0, 0x21, 0,
                   0,    0,    0,    0,    0,  0, 0,    0, 0,    0,    0, 0, 2, 0, 0,    0,
                   0,    0,    0,    0,    0,  0, 0x10, 0, 0xED, 0x41, 0, 0, 0, 0}) +
        "a/" +
        // end record: 1 record, directory of 48 bytes at 32
        hex_bytes({0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 48, 0, 0, 0, 32, 0, 0, 0, 0, 0});
    // ASSERT stops the test on a wrong length, so the byte comparison below is only reported when
    // the sizes match.
    ASSERT_EQ(d.bytes().size(), 102u);
    EXPECT_EQ(d.bytes(), want);
    // An archive this small arrives as a single chunk.
    ASSERT_EQ(d.chunks.size(), 1u);
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // nullopt in place of contents tells readers_accept that the member has no data, as for a
    // folder.
    Want names{{"a/", std::nullopt}};
    EXPECT_TRUE(readers_accept(d.bytes(), &names));
}

// A folder name without a trailing slash gets one, and an empty folder name becomes "/" alone.
TEST(WriteZip, FolderNamesGetTheirSlash) {
    Drained d =
        write_and_drain({ZipEntry{"x", fs::path("/nonexistent").native(), std::nullopt, true},
                         ZipEntry{"", fs::path("/nonexistent").native(), std::nullopt, true}});
    std::string b = d.bytes();
    // The first name starts right after the fixed 30-byte local header.
    EXPECT_EQ(b.substr(30, 2), "x/");
    // No data or descriptor follows a folder's header. The second header therefore starts at 32
    // (30 + "x/"), and its name starts at 62.
    EXPECT_EQ(b.substr(32 + 30, 1), "/");
}

// A file's data is followed by a 16-byte descriptor, which is all zeros after the signature for an
// empty file. The header carries the 2024-03-05 14:07:09 fields from the table above. The end
// record says "51 bytes at 51": the local part is 30 + 5 + 16, and the central record is 46 + 5.
TEST(WriteZip, EmptyFileHasADescriptorOfZeros) {
    TempDir dir;
    write_file(dir.path() / "e.txt", "");
    Drained d =
        write_and_drain({file_entry("e.txt", dir.path() / "e.txt", at(2024, 3, 5, 14, 7, 9))});
    const std::string want =
        hex_bytes({0x50, 0x4B, 0x03, 0x04, 20, 0, 0x08, 0x08, 0, 0, 0xE4, 0x70, 0x65, 0x58, 0,
                   0,    0,    0,    0,    0,  0, 0,    0,    0, 0, 0,    5,    0,    0,    0}) +
        "e.txt" + hex_bytes({0x50, 0x4B, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
        // mode 0100644 in the high half of the external attributes
        hex_bytes({0x50, 0x4B, 0x01, 0x02, 20, 3, 20, 0, 0x08, 0x08, 0, 0, 0xE4, 0x70, 0x65, 0x58,
                   0,    0,    0,    0,    0,  0, 0,  0, 0,    0,    0, 0, 5,    0,    0,    0,
                   0,    0,    0,    0,    0,  0, 0,  0, 0xA4, 0x81, 0, 0, 0,    0}) +
        "e.txt" +
        hex_bytes({0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 51, 0, 0, 0, 51, 0, 0, 0, 0, 0});
    EXPECT_EQ(d.bytes(), want);
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // An empty string expects a present, empty file, unlike nullopt, which expects a folder.
    Want files{{"e.txt", std::string()}};
    EXPECT_TRUE(readers_accept(d.bytes(), &files));
}

// Seeded mt19937 draws, keeping the low 8 bits of each, so the same seed always yields the same
// bytes and failures can be reproduced. n == 0 gives an empty string.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// The first chunk holds the local header (30), the name "big.bin" (7) and all 65536 data bytes.
// The second holds the 16-byte descriptor, the 46-byte central record with the 7-byte name, and
// the 22-byte end record.
TEST(WriteZip, A65536ByteFileLeavesInOneChunkAsSoonAsTheBufferIsFull) {
    TempDir dir;
    std::string data = random_bytes(65536, 1);
    write_file(dir.path() / "big.bin", data);
    Drained d = write_and_drain({file_entry("big.bin", dir.path() / "big.bin")});
    ASSERT_EQ(d.chunks.size(), 2u);
    EXPECT_EQ(d.chunks[0].size(), 30u + 7 + 65536);
    EXPECT_EQ(d.chunks[1].size(), 16u + 46 + 7 + 22);
    std::string b = d.bytes();
    // zlib's CRC-32 over the whole data is the reference for the value the writer put in the
    // descriptor.
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string descriptor = b.substr(30 + 7 + 65536, 16);
    std::uint32_t got_crc = 0, got_size = 0;
    // Reads the CRC at descriptor bytes 4..7 and the size at 8..11 as little-endian values. It
    // starts from the highest byte, so each shift moves the bytes read so far up by eight bits.
    for (int i = 3; i >= 0; --i) {
        got_crc = (got_crc << 8) | static_cast<unsigned char>(descriptor[4 + i]);
        got_size = (got_size << 8) | static_cast<unsigned char>(descriptor[8 + i]);
    }
    EXPECT_EQ(got_crc, crc);
    EXPECT_EQ(got_size, 65536u);
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Want files{{"big.bin", data}};
    EXPECT_TRUE(readers_accept(b, &files));
}

// Forty files of i*7919 bytes each (from 0 up to 308841), with UTF-8 names under one folder. Every
// chunk except the last must be at least 64 KiB and under 128 KiB.
TEST(WriteZip, ManyMembersWithCyrillicNamesAndChunksOfAtLeast64KiB) {
    TempDir dir;
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    std::vector<ZipEntry> members{
        ZipEntry{"Документы/", dir.path().native(), at(2024, 3, 5, 14, 7, 9), true}};
    Want want{{"Документы/", std::nullopt}};
    for (int i = 0; i < 40; ++i) {
        std::string name = "Документы/файл " + std::to_string(i) + ".txt";
        std::string data =
            random_bytes(static_cast<std::size_t>(i) * 7919, static_cast<unsigned>(i));
        write_file(dir.path() / std::to_string(i), data);
        members.push_back(
            file_entry(name, dir.path() / std::to_string(i), at(2030, 1, 2, 3, 4, 6)));
        want.emplace_back(name, data);
    }
    Drained d = write_and_drain(members);
    // The last chunk is left out of the bound because it holds whatever remains once the archive
    // ends.
    for (std::size_t i = 0; i + 1 < d.chunks.size(); ++i) {
        EXPECT_GE(d.chunks[i].size(), 65536u) << i;
        EXPECT_LT(d.chunks[i].size(), 131072u) << i;
    }
    EXPECT_TRUE(readers_accept(d.bytes(), &want));
}

// r/b.txt is listed but its file is never written, like a file removed after the entries were
// collected. The archive leaves it out and still finishes with the other three members.
TEST(WriteZip, AFileGoneSinceTheCollectionIsLeftOut) {
    TempDir dir;
    write_file(dir.path() / "a.txt", "alpha");
    write_file(dir.path() / "c.txt", "gamma");
    Drained d =
        write_and_drain({ZipEntry{"r/", dir.path().native(), std::nullopt, true},
                         file_entry("r/a.txt", dir.path() / "a.txt"),
                         ZipEntry{"r/b.txt", (dir.path() / "b.txt").native(), std::nullopt, false},
                         file_entry("r/c.txt", dir.path() / "c.txt")});
    std::string b = d.bytes();
    // The end record counts three members.
    EXPECT_EQ(static_cast<unsigned char>(b[b.size() - 22 + 8]), 3);
    EXPECT_EQ(static_cast<unsigned char>(b[b.size() - 22 + 10]), 3);
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Want want{{"r/", std::nullopt}, {"r/a.txt", "alpha"}, {"r/c.txt", "gamma"}};
    EXPECT_TRUE(readers_accept(b, &want));
}

// Awaits exactly one chunk and stores its size, or 0 if the stream ended without one. It never
// asks again, so the writer is left with nobody draining it.
boost::asio::awaitable<void> take_one(std::shared_ptr<BodyStream> stream, std::size_t* got) {
    BodyStream::Next next = co_await stream->next();
    *got = next.chunk ? next.chunk->size() : 0;
}

// Polls done every millisecond and gives up after 30 seconds, so a stuck writer fails the test
// instead of hanging it.
bool wait_until(const std::function<bool()>& done) {
    auto deadline = steady_clock::now() + seconds(30);
    while (!done()) {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// A writer streaming a 256 MiB sparse file into a channel that nobody drains,
// on a pool of one thread.
struct StalledWriter {
    TempDir dir;
    boost::asio::thread_pool pool{1};
    // Held in an optional so the destructor can destroy the writers before joining the pool.
    std::optional<ZipWriters> writers;
    std::shared_ptr<BodyStream> stream;

    // Resizing an empty file to 256 MiB makes a sparse file of zeros. Since nobody drains the
    // channel, the writer ends up waiting for room.
    StalledWriter() {
        fs::path big = dir.path() / "sparse.bin";
        write_file(big, "");
        fs::resize_file(big, std::uint64_t{256} << 20);
        writers.emplace(pool.get_executor());
        auto [sender, receiver] = make_chunk_channel();
        writers->write_zip({file_entry("sparse.bin", big)}, std::move(sender));
        stream = zip_body_stream(std::move(receiver));
    }
    // The order matters. Dropping the stream lets a waiting writer end, the writers are destroyed
    // next, and only then can join return, because join waits for all work queued on the pool.
    ~StalledWriter() {
        stream.reset(); // a failed expectation must not leave the writer waiting
        writers.reset();
        pool.join();
    }
};

// take_one runs on its own io_context and pulls at least 64 KiB. The writer must then show as
// waiting while the pool's single thread stays free, which the posted lambda proves by running.
TEST(WriteZip, AStalledReaderHoldsNoThreadAndDroppingItStopsTheWriter) {
    StalledWriter w;
    boost::asio::io_context io;
    std::size_t got = 0;
    boost::asio::co_spawn(io, take_one(w.stream, &got), boost::asio::detached);
    io.run();
    EXPECT_GE(got, 65536u);
    // waiting() counts a writer suspended on a full channel; live() still counts it as well.
    ASSERT_TRUE(wait_until([&] { return w.writers->waiting() == 1; }));
    EXPECT_EQ(w.writers->live(), 1u);
    // The pool's only thread is free for other work while the writer waits.
    std::atomic<bool> ran{false};
    boost::asio::post(w.pool, [&] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
    w.stream.reset(); // the visitor is gone
    // Dropping the last handle to the stream is what ends the writer: live() falls to 0 and no
    // writer is left waiting.
    EXPECT_TRUE(wait_until([&] { return w.writers->live() == 0; }));
    EXPECT_EQ(w.writers->waiting(), 0u);
}

// abandon() releases the waiting writer even though w.stream still holds the reader end. The
// destructor later drops the stream with no writer left.
TEST(WriteZip, AbandoningTheWritersReleasesOneWhoseReaderStillHoldsTheStream) {
    StalledWriter w;
    ASSERT_TRUE(wait_until([&] { return w.writers->waiting() == 1; }));
    w.writers->abandon(); // the stream stays alive, as in a connection never served again
    EXPECT_TRUE(wait_until([&] { return w.writers->live() == 0; }));
    EXPECT_EQ(w.writers->waiting(), 0u);
}

TEST(WriteZip, WritersOfAnotherOwnerAreNotTouchedByAnAbandon) {
    // Two applications in one process: the first one's end must not reach the second's archives.
    TempDir dir;
    write_file(dir.path() / "a.txt", "alpha");
    boost::asio::thread_pool pool(1);
    ZipWriters first(pool.get_executor());
    // Abandoning first, before any write: the later write_zip on the same owner starts nothing,
    // and its receiver yields no bytes.
    first.abandon();
    auto [sender, receiver] = make_chunk_channel();
    first.write_zip({file_entry("a.txt", dir.path() / "a.txt")}, std::move(sender));
    boost::asio::io_context io;
    Drained refused;
    boost::asio::co_spawn(io, testing::drain(zip_body_stream(std::move(receiver)), &refused),
                          boost::asio::detached);
    io.run();
    // Waits for whatever write_zip posted to the pool before the result is checked.
    pool.join();
    EXPECT_EQ(refused.bytes(), ""); // an abandoned owner starts nothing

    // This second archive is written through write_and_drain rather than through first, and it
    // comes out whole.
    Drained d = write_and_drain({file_entry("a.txt", dir.path() / "a.txt")});
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Want want{{"a.txt", "alpha"}};
    EXPECT_TRUE(readers_accept(d.bytes(), &want));
}

// The receiver is destroyed before write_zip starts, so the writer's first flush finds nobody
// reading. pool.join returns once the writer has stopped, and live() is then 0.
TEST(WriteZip, NobodyReadingStopsTheWriterAtItsFirstFlush) {
    TempDir dir;
    fs::path big = dir.path() / "sparse.bin";
    write_file(big, "");
    fs::resize_file(big, std::uint64_t{1} << 30);
    boost::asio::thread_pool pool(1);
    ZipWriters writers(pool.get_executor());
    auto [sender, receiver] = make_chunk_channel();
    { ChunkReceiver dropped = std::move(receiver); }
    writers.write_zip({file_entry("sparse.bin", big)}, std::move(sender));
    pool.join();
    EXPECT_EQ(writers.live(), 0u);
}

TEST(WriteZip, AWriterThatFindsThePoolTakenRunsOnASpareThread) {
    TempDir dir;
    write_file(dir.path() / "a.txt", "alpha");
    boost::asio::thread_pool pool(1);
    // Tells platform that the pool has one thread, so the post_blocking call below takes all of it
    // until gate opens.
    platform::set_pool_threads(pool, 1);
    // The pool's only thread is held, as by a read of stalled storage.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    // Set from inside the held thread, so the test only starts the writer once the pool is really
    // taken.
    std::atomic<bool> holding{false};
    platform::post_blocking(pool.get_executor(), [gate, &holding] {
        holding = true;
        gate.wait();
    });
    EXPECT_TRUE(wait_until([&] { return holding.load(); }));
    Drained d;
    {
        ZipWriters writers(pool.get_executor());
        auto [sender, receiver] = make_chunk_channel();
        writers.write_zip({file_entry("a.txt", dir.path() / "a.txt")}, std::move(sender));
        boost::asio::io_context io;
        boost::asio::co_spawn(io, testing::drain(zip_body_stream(std::move(receiver)), &d),
                              boost::asio::detached);
        // The body ends once the archive is whole; the bound only keeps a
        // writer queued behind the held thread from hanging the test.
        io.run_for(seconds(60));
        // The io_context stops before the 60-second bound only if the archive finished while the
        // pool's thread was still held.
        EXPECT_TRUE(io.stopped()) << "the archive waited for the held thread";
        // Frees the held thread before writers goes out of scope and before pool.join, which would
        // otherwise not return.
        open.set_value();
    }
    pool.join();
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Want want{{"a.txt", "alpha"}};
    EXPECT_TRUE(readers_accept(d.bytes(), &want));
}

// The channel holds 8 chunks. Each of the eight one-byte writes is flushed straight into it and
// empties the buffer. The ninth finds the channel full, so flush returns Waiting and keeps "i"
// buffered. on_room fires only when the second chunk is taken, leaving 6 of 8 used, which frees a
// quarter of the capacity; it does not fire after the first.
TEST(ChannelWriter, AFullChannelKeepsTheBufferAndCallsBackOnceAQuarterOfItIsFree) {
    auto [sender, receiver] = make_chunk_channel(8);
    ChannelWriter out(std::move(sender));
    int called = 0;
    auto flush = [&] {
        std::function<void()> on_room = [&] { ++called; };
        return channel_flush(out, on_room);
    };
    for (int i = 0; i < 8; ++i) {
        channel_write_all(out, std::string(1, static_cast<char>('a' + i)));
        ASSERT_EQ(flush(), Flushed::Sent) << i;
        EXPECT_EQ(out.buffer_, "");
    }
    channel_write_all(out, "i");
    ASSERT_EQ(flush(), Flushed::Waiting);
    EXPECT_EQ(out.buffer_, "i");
    bool ended = false;
    EXPECT_EQ(receiver.try_receive(ended), "a");
    EXPECT_EQ(called, 0);
    EXPECT_EQ(receiver.try_receive(ended), "b"); // six of eight left
    EXPECT_EQ(called, 1);
    // After the callback, the kept "i" fits into the channel.
    ASSERT_EQ(flush(), Flushed::Sent);
    EXPECT_EQ(receiver.try_receive(ended), "c");
    EXPECT_EQ(receiver.try_receive(ended), "d");
    EXPECT_EQ(called, 1); // nobody waits any more
}

// Capacity 1, with the receiver dropped before any flush. The failure is reported as broken_pipe
// with the message "download aborted".
TEST(ChannelWriter, FlushFailsWithDownloadAbortedOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_chunk_channel(1);
    ChannelWriter out(std::move(sender));
    channel_write_all(out, "abc");
    // Writing alone leaves the bytes in the buffer; only channel_flush hands them to the channel.
    EXPECT_EQ(out.buffer_, "abc");
    { ChunkReceiver dropped = std::move(receiver); }
    std::function<void()> on_room = [] {};
    auto r = channel_flush(out, on_room);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "download aborted");
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::broken_pipe));
}

// Without ZIP64, a header may end at 2^32 - 1 at most. Starting at 2^32 - 36, a 30-byte header
// with the 5-byte name "a.txt" ends exactly there and is accepted.
TEST(WriteLocalHeader, RefusesTheHeaderThatWouldReachTheNonZip64Limit) {
    constexpr std::uint64_t G4 = std::uint64_t{1} << 32;
    auto [sender, receiver] = make_chunk_channel();
    ZipWriter w{ChannelWriter(std::move(sender)), {}, G4 - 30 - 5 - 1};
    ASSERT_TRUE(write_local_header(w, "a.txt", 0x0808, 0, 0x21)); // ends at 2^32 - 1
    EXPECT_EQ(w.out.buffer_.size(), 35u);
    // Setting the start one byte later makes the same 35-byte header end at 2^32, so it is refused
    // and the buffer keeps only the first 35 bytes.
    w.offset = G4 - 30 - 5;
    auto r = write_local_header(w, "a.txt", 0x0808, 0, 0x21);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "archive exceeds the non-ZIP64 limit");
    EXPECT_EQ(w.out.buffer_.size(), 35u); // nothing written
}

} // namespace
} // namespace quillow

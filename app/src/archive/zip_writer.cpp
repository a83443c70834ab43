#include "archive/zip_writer.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <zlib.h>

#include <boost/asio/use_awaitable.hpp>

#include "platform/file.hpp"
#include "platform/memory.hpp"
#include "platform/path_text.hpp"
#include "platform/walk.hpp"

namespace quillow {

namespace {

constexpr std::uint64_t NON_ZIP64_LIMIT = std::uint64_t{1} << 32;
constexpr std::uint16_t FILE_FLAGS = 0x0808;   // sizes in the descriptor, UTF-8 name
constexpr std::uint16_t FOLDER_FLAGS = 0x0800; // UTF-8 name
// Read pieces go straight into the buffer's tail, so the buffer has room for
// one piece behind almost a full chunk; kept under 128 KiB so that allocators
// serve it from their pools instead of mapping fresh pages for every chunk.
constexpr std::size_t BUFFER_ROOM = CHANNEL_BUFFER_SIZE + ZIP_READ_PIECE - 64;

std::atomic<std::size_t> g_live_writers{0};

// The writers' threads. An ended thread is joined by the next start or by
// join_zip_writers(). Never destroyed, so that no thread object is left to a
// static destructor.
struct WriterThreads {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::thread> running;
    std::vector<std::uint64_t> ended;
    std::uint64_t next_id = 0;
};

WriterThreads& writer_threads() {
    static auto* threads = new WriterThreads;
    return *threads;
}

// Takes the threads out that have ended (or, with `all`, every thread), to be
// joined without the mutex.
std::vector<std::thread> take_threads(WriterThreads& w, bool all) {
    std::vector<std::thread> out;
    std::lock_guard lock(w.mutex);
    if (all) {
        for (auto& [id, t] : w.running)
            out.push_back(std::move(t));
        w.running.clear();
        w.ended.clear();
        return out;
    }
    for (std::uint64_t id : w.ended) {
        auto it = w.running.find(id);
        if (it == w.running.end())
            continue;
        out.push_back(std::move(it->second));
        w.running.erase(it);
    }
    w.ended.clear();
    return out;
}

struct LiveWriter {
    LiveWriter() { g_live_writers.fetch_add(1); }
    ~LiveWriter() { g_live_writers.fetch_sub(1); }
    LiveWriter(const LiveWriter&) = delete;
    LiveWriter& operator=(const LiveWriter&) = delete;
};

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t saturate32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

std::unexpected<ZipWriteError> too_big() {
    return std::unexpected(ZipWriteError{std::make_error_code(std::errc::file_too_large),
                                         "archive exceeds the non-ZIP64 limit"});
}

// Adds n to the offset; false once it reaches 2^32.
bool advance(ZipWriter& w, std::uint64_t n) {
    w.offset += n;
    return w.offset < NON_ZIP64_LIMIT;
}

std::expected<void, ZipWriteError> write_folder(ZipWriter& w, const ZipEntry& e) {
    std::string name = e.name;
    if (!name.ends_with('/'))
        name += '/';
    DosDateTime dt = dos_date_time(e.modified);
    std::uint64_t header_offset = w.offset;
    if (auto r = write_local_header(w, name, FOLDER_FLAGS, dt.time, dt.date); !r)
        return r;
    w.central.push_back(CentralRecord{std::move(name), 0, 0, saturate32(header_offset),
                                      FOLDER_FLAGS, dt.time, dt.date, true});
    return {};
}

// Members come folder by folder, so the last file's folder stays open and the
// next file of it is opened by name, without resolving the whole path again.
class ParentFolders {
public:
    // The open folder of `source` (null: open the file by path) and where its name starts.
    std::pair<const platform::Folder*, std::size_t>
    of(const std::filesystem::path::string_type& source) {
        auto cut = source.rfind(std::filesystem::path::preferred_separator);
        if (cut == source.npos || cut == 0)
            return {nullptr, 0};
        std::basic_string_view<std::filesystem::path::value_type> dir(source.data(), cut);
        if (dir != dir_) {
            dir_.assign(dir);
            folder_.reset();
            // A folder that can be entered but not listed stays null: opened by path.
            if (auto f = platform::Folder::open(dir_.c_str()))
                folder_.emplace(std::move(*f));
        }
        return {folder_ ? &*folder_ : nullptr, cut + 1};
    }

private:
    std::filesystem::path::string_type dir_;
    std::optional<platform::Folder> folder_;
};

std::expected<void, ZipWriteError> write_file(ZipWriter& w, ParentFolders& parents,
                                              const ZipEntry& e) {
    auto [folder, name_at] = parents.of(e.source);
    auto opened = folder ? folder->open_file(platform::path_to_utf8(e.source.substr(name_at)))
                         : platform::File::open(e.source);
    // Gone or locked since the collection: the member is left out, the archive stays valid.
    if (!opened)
        return {};
    const platform::File& file = **opened;
    // Another object at that path now (a folder on the way swapped for a link
    // out of the share, say): left out in the same way.
    if (e.id && file.id() != *e.id)
        return {};

    DosDateTime dt = dos_date_time(e.modified);
    std::uint64_t header_offset = w.offset;
    if (auto r = write_local_header(w, e.name, FILE_FLAGS, dt.time, dt.date); !r)
        return r;

    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t written = 0;
    std::string& buf = w.out.buffer_;
    for (;;) {
        // The piece is read straight into the buffer's tail.
        std::size_t old = buf.size();
        // Only behind a buffer within 64 bytes of the flush mark is a piece shorter.
        std::size_t want = std::min(ZIP_READ_PIECE, std::max(buf.capacity(), BUFFER_ROOM) - old);
        bool failed = false;
        buf.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
            auto got = file.read_at(written, p + old, want);
            if (!got)
                failed = true;
            return old + (got ? *got : 0);
        });
        std::size_t n = buf.size() - old;
        // A failed read ends the data; the member keeps what was written.
        if (failed || n == 0)
            break;
        if (!advance(w, n)) {
            buf.resize(old);
            return too_big();
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data() + old), static_cast<uInt>(n));
        written += n;
        if (buf.size() >= CHANNEL_BUFFER_SIZE) {
            if (auto r = channel_flush(w.out); !r)
                return r;
        }
    }
    if (!advance(w, 16))
        return too_big();
    std::string descriptor;
    descriptor.reserve(16);
    put32(descriptor, 0x08074B50);
    put32(descriptor, static_cast<std::uint32_t>(crc));
    put32(descriptor, saturate32(written));
    put32(descriptor, saturate32(written));
    if (auto r = channel_write_all(w.out, descriptor); !r)
        return r;
    w.central.push_back(CentralRecord{e.name, static_cast<std::uint32_t>(crc), saturate32(written),
                                      saturate32(header_offset), FILE_FLAGS, dt.time, dt.date,
                                      false});
    return {};
}

std::expected<void, ZipWriteError> write_central_and_end(ZipWriter& w) {
    std::uint64_t start = w.offset;
    std::string rec;
    for (const CentralRecord& c : w.central) {
        rec.clear();
        put32(rec, 0x02014B50);
        put16(rec, 20); // made by: version 2.0, host 0
        put16(rec, 20);
        put16(rec, c.flags);
        put16(rec, 0);
        put16(rec, c.time);
        put16(rec, c.date);
        put32(rec, c.crc);
        put32(rec, c.size);
        put32(rec, c.size);
        put16(rec, static_cast<std::uint16_t>(c.name.size()));
        put16(rec, 0);
        put16(rec, 0);
        put16(rec, 0);
        put16(rec, 0);
        put32(rec, c.is_dir ? 0x10 : 0);
        put32(rec, c.offset);
        rec += c.name;
        w.offset += rec.size();
        if (auto r = channel_write_all(w.out, rec); !r)
            return r;
    }
    rec.clear();
    auto count = static_cast<std::uint16_t>(w.central.size());
    put32(rec, 0x06054B50);
    put16(rec, 0);
    put16(rec, 0);
    put16(rec, count);
    put16(rec, count);
    put32(rec, saturate32(w.offset - start));
    put32(rec, saturate32(start));
    put16(rec, 0);
    if (auto r = channel_write_all(w.out, rec); !r)
        return r;
    return channel_flush(w.out);
}

class ZipBodyStream final : public BodyStream {
public:
    explicit ZipBodyStream(ChunkReceiver receiver) : receiver_(std::move(receiver)) {}

    boost::asio::awaitable<Next> next() override {
        for (;;) {
            bool ended = false;
            std::optional<std::string> chunk = receiver_.try_receive(ended);
            if (chunk)
                co_return Next{std::move(chunk), std::nullopt};
            if (ended)
                co_return Next{};
            co_await receiver_.async_wait_ready(boost::asio::use_awaitable);
        }
    }

    void recycle(std::string chunk) override { receiver_.recycle(std::move(chunk)); }

private:
    ChunkReceiver receiver_;
};

} // namespace

ChannelWriter::ChannelWriter(ChunkSender sender) : sender_(std::move(sender)) {
    buffer_.reserve(BUFFER_ROOM);
}

std::expected<void, ZipWriteError> channel_write_all(ChannelWriter& out, std::string_view bytes) {
    out.buffer_ += bytes;
    if (out.buffer_.size() >= CHANNEL_BUFFER_SIZE)
        return channel_flush(out);
    return {};
}

std::expected<void, ZipWriteError> channel_flush(ChannelWriter& out) {
    if (out.buffer_.empty())
        return {};
    std::string chunk = std::move(out.buffer_);
    out.buffer_ = out.sender_.take_spare();
    out.buffer_.reserve(BUFFER_ROOM);
    if (!out.sender_.send(std::move(chunk)))
        return std::unexpected(
            ZipWriteError{std::make_error_code(std::errc::broken_pipe), "download aborted"});
    return {};
}

DosDateTime dos_date_time(std::optional<std::chrono::sys_seconds> t) {
    using namespace std::chrono;
    constexpr DosDateTime epoch{0, 0x0021};
    if (!t || *t < sys_seconds(sys_days(year(1980) / January / 1)))
        return epoch;
    sys_days day = floor<days>(*t);
    year_month_day ymd(day);
    hh_mm_ss<seconds> tod(*t - day);
    int y = std::min(static_cast<int>(ymd.year()), 2107);
    DosDateTime out;
    out.time = static_cast<std::uint16_t>(tod.hours().count() * 2048 + tod.minutes().count() * 32 +
                                          tod.seconds().count() / 2);
    out.date =
        static_cast<std::uint16_t>((y - 1980) * 512 + static_cast<unsigned>(ymd.month()) * 32 +
                                   static_cast<unsigned>(ymd.day()));
    return out;
}

std::expected<void, ZipWriteError> write_local_header(ZipWriter& w, std::string_view name,
                                                      std::uint16_t flags, std::uint16_t time,
                                                      std::uint16_t date) {
    std::string h;
    h.reserve(30 + name.size());
    put32(h, 0x04034B50);
    put16(h, 20);
    put16(h, flags);
    put16(h, 0);
    put16(h, time);
    put16(h, date);
    put32(h, 0);
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0);
    h += name;
    if (!advance(w, h.size()))
        return too_big();
    return channel_write_all(w.out, h);
}

void write_zip(std::vector<ZipEntry> members, ChunkSender sender) {
    LiveWriter live;
    ZipWriter w{ChannelWriter(std::move(sender)), {}, 0};
    w.central.reserve(members.size());
    ParentFolders parents;
    for (const ZipEntry& e : members) {
        auto r = e.is_dir ? write_folder(w, e) : write_file(w, parents, e);
        // The error goes nowhere: the channel closes and the body ends early.
        if (!r)
            return;
    }
    (void)write_central_and_end(w);
}

void start_zip_writer(std::vector<ZipEntry> members, ChunkSender sender) {
    WriterThreads& w = writer_threads();
    for (std::thread& t : take_threads(w, false))
        t.join();
    std::lock_guard lock(w.mutex);
    std::uint64_t id = w.next_id++;
    std::thread thread;
    try {
        thread = std::thread([id, m = std::move(members), s = std::move(sender)]() mutable {
            write_zip(std::move(m), std::move(s));
            platform::return_free_memory();
            // Its entry is there: it was made under the mutex this waits for.
            WriterThreads& threads = writer_threads();
            std::lock_guard ended(threads.mutex);
            threads.ended.push_back(id);
        });
    } catch (...) {
        return; // no thread: the sender went with the failed start, so the body ends
    }
    try {
        w.running.emplace(id, std::move(thread));
    } catch (...) {
        thread.detach(); // it still ends by itself
    }
}

void join_zip_writers() {
    for (;;) {
        std::vector<std::thread> threads = take_threads(writer_threads(), true);
        if (threads.empty())
            return;
        for (std::thread& t : threads)
            t.join();
    }
}

std::shared_ptr<BodyStream> zip_body_stream(ChunkReceiver receiver) {
    return std::make_shared<ZipBodyStream>(std::move(receiver));
}

std::size_t live_zip_writers() {
    return g_live_writers.load();
}

} // namespace quillow

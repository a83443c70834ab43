#include "archive/zip_writer.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <zlib.h>

#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "platform/spare_threads.hpp"
#include "platform/walk.hpp"

namespace quillow {

namespace {

constexpr std::uint64_t NON_ZIP64_LIMIT = std::uint64_t{1} << 32;
constexpr std::uint16_t FILE_FLAGS = 0x0808;        // sizes in the descriptor, UTF-8 name
constexpr std::uint16_t FOLDER_FLAGS = 0x0800;      // UTF-8 name
constexpr std::uint32_t UNIX_FILE_MODE = 0100644;   // a regular file, rw-r--r--
constexpr std::uint32_t UNIX_FOLDER_MODE = 0040755; // a folder, rwxr-xr-x
// Read pieces go straight into the buffer's tail, so the buffer has room for
// one piece behind almost a full chunk; kept under 128 KiB so that allocators
// serve it from their pools instead of mapping fresh pages for every chunk.
constexpr std::size_t BUFFER_ROOM = CHANNEL_BUFFER_SIZE + ZIP_READ_PIECE - 64;
// A writer whose visitor keeps up never waits; after this many chunks in a row
// it lets the pool's other work in.
constexpr unsigned CHUNKS_BEFORE_YIELD = 16;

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

void append_central_record(std::string& out, const CentralRecord& c) {
    put32(out, 0x02014B50);
    // Made by version 2.0 on Unix: for a name of host 0 (MS-DOS) unzip
    // converts from an OEM code page despite the UTF-8 flag.
    put16(out, 0x0314);
    put16(out, 20);
    put16(out, c.flags);
    put16(out, 0);
    put16(out, c.time);
    put16(out, c.date);
    put32(out, c.crc);
    put32(out, c.size);
    put32(out, c.size);
    put16(out, static_cast<std::uint16_t>(c.name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // Unix modes in the high half, ordinary ones whatever the disk says; a
    // folder keeps the DOS directory attribute in the low byte.
    put32(out, c.is_dir ? (UNIX_FOLDER_MODE << 16) | 0x10 : UNIX_FILE_MODE << 16);
    put32(out, c.offset);
    out += c.name;
}

// Members come folder by folder, so the last file's folder stays open and the
// next file of it is opened by name, without resolving the whole path again.
class ParentFolders {
public:
    // The open folder of `source` (null: open the file by path) and where its
    // name starts. With `want`, only that folder: null when another is there.
    std::pair<const platform::Folder*, std::size_t>
    of(const std::filesystem::path::string_type& source, std::optional<platform::FileId> want) {
        auto cut = source.rfind(std::filesystem::path::preferred_separator);
        if (cut == source.npos || cut == 0)
            return {nullptr, 0};
        std::basic_string_view<std::filesystem::path::value_type> dir(source.data(), cut);
        if (!folder_ || dir != dir_ || (want && folder_->id() != *want)) {
            dir_.assign(dir);
            folder_.reset();
            // A folder that can be entered but not listed stays null: opened by path.
            if (auto f = platform::Folder::open(dir_.c_str()))
                folder_.emplace(std::move(*f));
        }
        if (want && (!folder_ || folder_->id() != *want))
            return {nullptr, cut + 1};
        return {folder_ ? &*folder_ : nullptr, cut + 1};
    }

    void close() { folder_.reset(); }

private:
    std::filesystem::path::string_type dir_;
    std::optional<platform::Folder> folder_;
};

// The member's file, or null when it can no longer be opened, is no regular
// file, or is not where the collection found it.
std::shared_ptr<platform::File> open_member(ParentFolders& parents, const ZipEntry& e) {
    auto [folder, name_at] = parents.of(e.source, e.folder);
    std::string name = platform::path_to_utf8(e.source.substr(name_at));
    std::expected<std::shared_ptr<platform::File>, std::string> opened;
    if (e.folder) {
        // A folder on the way swapped for another (a link out of the share,
        // say) leaves it out; in the right folder, the name is never followed.
        if (!folder)
            return nullptr;
        opened = folder->open_entry(name, false);
        // Looked at first: only a regular file is opened for reading.
        if (opened && (*opened)->metadata().is_file)
            opened = platform::File::for_reading(std::move(*opened));
    } else {
        opened = folder ? folder->open_file(name) : platform::File::open(e.source);
    }
    if (!opened || !(*opened)->readable())
        return nullptr;
    // Only a regular file is read to its end: a device or a pipe swapped in
    // might never end.
    if (!(*opened)->metadata().is_file)
        return nullptr;
    // Another object behind a link now: left out in the same way.
    if (e.id && (*opened)->id() != *e.id)
        return nullptr;
    return std::move(*opened);
}

// One archive on its way out. It runs in steps on the pool, one thread at a
// time: a run ends when the channel is full (the channel's callback posts the
// next run), after a few chunks in a row (it posts the next run itself), or
// with the archive. Each run is blocking work like any other, counted as the
// pool's and on a spare thread when the pool is taken: a writer whose storage
// stalls holds its thread, and must not hold up the pool's other work.
class ArchiveWriter {
public:
    ArchiveWriter(std::shared_ptr<ZipWriters::Shared> shared, std::uint64_t id,
                  boost::asio::thread_pool::executor_type pool, std::optional<std::string> key,
                  std::vector<ZipEntry> members, ChunkSender sender);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    static void run(const std::shared_ptr<ArchiveWriter>& self);
    static void start(const std::shared_ptr<ArchiveWriter>& self) { post_run(self); }

private:
    enum class Phase { Members, Data, Central, Flush };

    static void post_run(const std::shared_ptr<ArchiveWriter>& self) {
        if (self->key_)
            platform::post_blocking(self->pool_, *self->key_, [self] { run(self); });
        else
            platform::post_blocking(self->pool_, [self] { run(self); });
    }

    std::expected<void, ZipWriteError> step();
    std::expected<void, ZipWriteError> next_member();
    std::expected<void, ZipWriteError> file_piece();
    std::expected<void, ZipWriteError> end_file();
    void central_directory();
    void finish();

    std::shared_ptr<ZipWriters::Shared> shared_;
    std::uint64_t id_;
    boost::asio::thread_pool::executor_type pool_;
    std::optional<std::string> key_; // the storage whose turn each run takes
    std::vector<ZipEntry> members_;
    ZipWriter w_;
    ParentFolders parents_;
    Phase phase_ = Phase::Members;
    std::size_t next_ = 0;
    bool waiting_ = false;
    bool done_ = false;
    // The file member being written.
    std::shared_ptr<platform::File> file_;
    const ZipEntry* entry_ = nullptr;
    DosDateTime dt_;
    std::uint64_t header_offset_ = 0;
    uLong crc_ = 0;
    std::uint64_t written_ = 0;
    // The central directory being written.
    std::size_t central_next_ = 0;
    std::uint64_t central_start_ = 0;
};

} // namespace

struct ZipWriters::Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, ChunkAbandoner> live;
    std::uint64_t next_id = 0;
    bool abandoned = false;
    std::atomic<std::size_t> waiting{0};

    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex);
        live.erase(id);
    }
};

namespace {

ArchiveWriter::ArchiveWriter(std::shared_ptr<ZipWriters::Shared> shared, std::uint64_t id,
                             boost::asio::thread_pool::executor_type pool,
                             std::optional<std::string> key, std::vector<ZipEntry> members,
                             ChunkSender sender)
    : shared_(std::move(shared)), id_(id), pool_(std::move(pool)), key_(std::move(key)),
      members_(std::move(members)), w_{ChannelWriter(std::move(sender)), {}, 0} {
    w_.central.reserve(members_.size());
}

ArchiveWriter::~ArchiveWriter() {
    if (waiting_)
        shared_->waiting.fetch_sub(1);
    if (!done_)
        shared_->forget(id_);
}

void ArchiveWriter::run(const std::shared_ptr<ArchiveWriter>& self) {
    ArchiveWriter& me = *self;
    if (me.waiting_) {
        me.waiting_ = false;
        me.shared_->waiting.fetch_sub(1);
    }
    unsigned chunks = 0;
    for (;;) {
        std::string& buf = me.w_.out.buffer_;
        if (buf.size() >= CHANNEL_BUFFER_SIZE || (me.phase_ == Phase::Flush && !buf.empty())) {
            std::function<void()> on_room = [self] { post_run(self); };
            // Counted as waiting before the send: once it waits, the next run may
            // start on another thread at any moment, and this one touches nothing.
            me.waiting_ = true;
            me.shared_->waiting.fetch_add(1);
            auto flushed = channel_flush(me.w_.out, on_room);
            if (flushed && *flushed == Flushed::Waiting)
                return;
            me.waiting_ = false;
            me.shared_->waiting.fetch_sub(1);
            // The error goes nowhere: the channel closes and the body ends early.
            if (!flushed)
                return me.finish();
            if (++chunks == CHUNKS_BEFORE_YIELD)
                return post_run(self);
            continue;
        }
        if (me.phase_ == Phase::Flush)
            return me.finish();
        if (!me.step())
            return me.finish();
    }
}

std::expected<void, ZipWriteError> ArchiveWriter::step() {
    switch (phase_) {
    case Phase::Members:
        return next_member();
    case Phase::Data:
        return file_piece();
    case Phase::Central:
        central_directory();
        return {};
    case Phase::Flush:
        break;
    }
    return {};
}

std::expected<void, ZipWriteError> ArchiveWriter::next_member() {
    if (next_ == members_.size()) {
        phase_ = Phase::Central;
        central_start_ = w_.offset;
        parents_.close();
        return {};
    }
    const ZipEntry& e = members_[next_++];
    if (e.is_dir)
        return write_folder(w_, e);
    // Gone, locked or swapped out since the collection: the member is left
    // out, the archive stays valid.
    file_ = open_member(parents_, e);
    if (!file_)
        return {};
    entry_ = &e;
    dt_ = dos_date_time(e.modified);
    header_offset_ = w_.offset;
    if (auto r = write_local_header(w_, e.name, FILE_FLAGS, dt_.time, dt_.date); !r)
        return r;
    crc_ = crc32(0L, Z_NULL, 0);
    written_ = 0;
    phase_ = Phase::Data;
    return {};
}

std::expected<void, ZipWriteError> ArchiveWriter::file_piece() {
    std::string& buf = w_.out.buffer_;
    std::size_t old = buf.size();
    // Only behind a buffer within 64 bytes of the flush mark is a piece shorter.
    std::size_t want = std::min(ZIP_READ_PIECE, std::max(buf.capacity(), BUFFER_ROOM) - old);
    bool failed = false;
    // The piece is read straight into the buffer's tail.
    buf.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
        auto got = file_->read_at(written_, p + old, want);
        if (!got)
            failed = true;
        return old + (got ? *got : 0);
    });
    std::size_t n = buf.size() - old;
    // The data ends where a read returns nothing, so a file that grew or
    // shrank since the collection is written with the length it has now; a
    // failed read ends it too, the member keeping what was written. Only
    // regular files get here, whose end comes.
    if (failed || n == 0)
        return end_file();
    if (!advance(w_, n)) {
        buf.resize(old);
        return too_big();
    }
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data() + old), static_cast<uInt>(n));
    written_ += n;
    // A big file's data takes long to send; a writer that waits on it then
    // holds one descriptor, not also its folder's.
    if (written_ >= CHANNEL_BUFFER_SIZE)
        parents_.close();
    return {};
}

std::expected<void, ZipWriteError> ArchiveWriter::end_file() {
    file_.reset();
    phase_ = Phase::Members;
    if (!advance(w_, 16))
        return too_big();
    std::string& buf = w_.out.buffer_;
    put32(buf, 0x08074B50);
    put32(buf, static_cast<std::uint32_t>(crc_));
    put32(buf, saturate32(written_));
    put32(buf, saturate32(written_));
    w_.central.push_back(CentralRecord{entry_->name, static_cast<std::uint32_t>(crc_),
                                       saturate32(written_), saturate32(header_offset_), FILE_FLAGS,
                                       dt_.time, dt_.date, false});
    return {};
}

void ArchiveWriter::central_directory() {
    std::string& buf = w_.out.buffer_;
    // These additions are not checked: the directory follows the last member.
    while (central_next_ < w_.central.size() && buf.size() < CHANNEL_BUFFER_SIZE) {
        std::size_t before = buf.size();
        append_central_record(buf, w_.central[central_next_++]);
        w_.offset += buf.size() - before;
    }
    if (central_next_ < w_.central.size())
        return;
    auto count = static_cast<std::uint16_t>(w_.central.size());
    put32(buf, 0x06054B50);
    put16(buf, 0);
    put16(buf, 0);
    put16(buf, count);
    put16(buf, count);
    put32(buf, saturate32(w_.offset - central_start_));
    put32(buf, saturate32(central_start_));
    put16(buf, 0);
    phase_ = Phase::Flush;
}

void ArchiveWriter::finish() {
    done_ = true;
    shared_->forget(id_);
    // Closing the channel ends the body after the chunks already queued.
    w_.out.sender_ = ChunkSender();
    file_.reset();
    parents_.close();
    members_ = {};
    w_.central = {};
    w_.out.buffer_ = {};
}

} // namespace

ChannelWriter::ChannelWriter(ChunkSender sender) : sender_(std::move(sender)) {
    buffer_.reserve(BUFFER_ROOM);
}

void channel_write_all(ChannelWriter& out, std::string_view bytes) {
    out.buffer_ += bytes;
}

std::expected<Flushed, ZipWriteError> channel_flush(ChannelWriter& out,
                                                    std::function<void()>& on_room) {
    if (out.buffer_.empty())
        return Flushed::Sent;
    switch (out.sender_.send(out.buffer_, on_room)) {
    case ChunkSend::Sent:
        out.buffer_ = out.sender_.take_spare();
        out.buffer_.reserve(BUFFER_ROOM);
        return Flushed::Sent;
    case ChunkSend::Waiting:
        return Flushed::Waiting;
    case ChunkSend::Closed:
        break;
    }
    return std::unexpected(
        ZipWriteError{std::make_error_code(std::errc::broken_pipe), "download aborted"});
}

DosDateTime dos_date_time(std::optional<std::chrono::sys_seconds> t) {
    using namespace std::chrono;
    constexpr DosDateTime DOS_EPOCH{0, 0x0021};
    if (!t || *t < sys_seconds(sys_days(year(1980) / January / 1)))
        return DOS_EPOCH;
    sys_days day = floor<days>(*t);
    hh_mm_ss<seconds> tod(*t - day);
    // The calendar's year has 16 bits. It repeats every 400 years, so a later
    // day is first moved back by whole cycles, month and day unchanged; any
    // year after 2107 is written as 2107 anyway.
    constexpr days CALENDAR_CYCLE{146097};
    constexpr sys_days AFTER_DOS = sys_days(year(2108) / January / 1);
    if (day >= AFTER_DOS + CALENDAR_CYCLE)
        day -= (day - AFTER_DOS) / CALENDAR_CYCLE * CALENDAR_CYCLE;
    year_month_day ymd(day);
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
    if (!advance(w, 30 + name.size()))
        return too_big();
    std::string& h = w.out.buffer_;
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
    return {};
}

ZipWriters::ZipWriters(boost::asio::thread_pool::executor_type pool)
    : pool_(std::move(pool)), shared_(std::make_shared<Shared>()) {}

ZipWriters::~ZipWriters() {
    abandon();
}

void ZipWriters::write_zip(std::vector<ZipEntry> members, ChunkSender sender,
                           std::optional<std::string> storage_key) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->abandoned)
            return; // the sender goes, so the body ends
        id = shared_->next_id++;
        shared_->live.emplace(id, sender.abandoner());
    }
    auto writer = std::make_shared<ArchiveWriter>(shared_, id, pool_, std::move(storage_key),
                                                  std::move(members), std::move(sender));
    ArchiveWriter::start(writer);
}

void ZipWriters::abandon() {
    std::vector<ChunkAbandoner> channels;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abandoned = true;
        for (const auto& [id, channel] : shared_->live)
            channels.push_back(channel);
    }
    // Outside the lock: a woken writer that ends takes it to forget itself.
    for (const ChunkAbandoner& channel : channels)
        channel.abandon();
}

std::size_t ZipWriters::live() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->live.size();
}

std::size_t ZipWriters::waiting() const {
    return shared_->waiting.load();
}

} // namespace quillow

#pragma once
// The ZIP writer: stored members with UTF-8 names, each file's CRC and sizes
// in a data descriptor behind its data, no ZIP64. It writes into a
// ChannelWriter whose chunks travel through the bounded chunk channel to the
// response body, so a slow visitor slows the writer down instead of filling
// memory, and a visitor who leaves stops it at its next chunk.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "archive/chunk_channel.hpp"
#include "platform/fs.hpp"

namespace quillow {

// One archive member as the collection hands it to the writer.
struct ZipEntry {
    std::string name; // "/"-separated; a folder's name ends with "/"
    // The file or folder on disk, as the system's native path text: an archive
    // holds up to 65000 members, and a parsed path costs several allocations each.
    std::filesystem::path::string_type source;
    std::optional<std::chrono::sys_seconds> modified; // UTC; absent when unreadable
    bool is_dir = false;
    // A file the walk found by name in a folder it listed, not through a link:
    // that folder. The writer opens the name in that very folder without
    // following a link, so whatever regular file carries the name by then
    // (an editor saves by renaming a new file over the old) is inside the
    // share and is written; a folder on the way swapped for another leaves
    // the member out.
    std::optional<platform::FileId> folder = std::nullopt;
    // Any other file (reached through a link, or selected in a folder that
    // cannot be listed): the object the collection accepted. The writer
    // leaves the member out when its source is another object by then, such
    // as one swapped in from outside the share.
    std::optional<platform::FileId> id = std::nullopt;
};

struct ZipWriteError {
    std::error_code code;
    std::string message;
};

inline constexpr std::size_t CHANNEL_BUFFER_SIZE = 65536;
inline constexpr std::size_t ZIP_READ_PIECE = 65536;

// The byte sink of one archive: bytes gather in `buffer_` and leave as one
// chunk once it holds CHANNEL_BUFFER_SIZE bytes or more. Dropping it closes
// the channel; unflushed bytes are discarded. One thread at a time.
struct ChannelWriter {
    explicit ChannelWriter(ChunkSender sender);
    std::string buffer_;
    ChunkSender sender_;
};

// Appends the bytes; the writer flushes once the buffer holds 65536 bytes or more.
void channel_write_all(ChannelWriter& out, std::string_view bytes);

enum class Flushed { Sent, Waiting };
// Sends the whole buffer as one chunk (nothing when it is empty). Waiting: the
// channel is full; the buffer stays, `on_room` (moved from) is called once
// there is room, and from this return on the caller must not touch `out`
// until then. Error "download aborted" (broken pipe) when the receiving end
// is gone.
std::expected<Flushed, ZipWriteError> channel_flush(ChannelWriter& out,
                                                    std::function<void()>& on_room);

struct CentralRecord {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint16_t flags = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    bool is_dir = false;
};

struct ZipWriter {
    ChannelWriter out;
    std::vector<CentralRecord> central;
    std::uint64_t offset = 0;
};

struct DosDateTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    bool operator==(const DosDateTime&) const = default;
};

// DOS time and date of a UTC time; 1980-01-01 00:00:00 for an absent or
// earlier one, years after 2107 written as 2107. Any time that fits the type. Pure.
DosDateTime dos_date_time(std::optional<std::chrono::sys_seconds> t);

// Appends the 30-byte local header and the name. Error "archive exceeds the
// non-ZIP64 limit" when the offset would reach 2^32 (nothing written).
std::expected<void, ZipWriteError> write_local_header(ZipWriter& w, std::string_view name,
                                                      std::uint16_t flags, std::uint16_t time,
                                                      std::uint16_t date);

// The archive writers that one application (or test host) starts. Each runs
// on the blocking pool in steps (platform::post_blocking: on a spare thread
// when the pool's threads are all taken) and gives its thread back whenever
// its channel is full, so a visitor who stops reading holds no thread; a
// writer that never has to wait lets other pool work in now and then. What
// it started it ends: abandon(), or its destruction, stops every writer at
// its next chunk.
class ZipWriters {
public:
    explicit ZipWriters(boost::asio::thread_pool::executor_type pool);
    // abandon()
    ~ZipWriters();
    ZipWriters(const ZipWriters&) = delete;
    ZipWriters& operator=(const ZipWriters&) = delete;

    // Starts writing the archive of `members` into `sender` and returns at
    // once. It reports nothing: any failure ends the archive early (the
    // channel closes, the body ends), among them a file that grew so much
    // that the archive would reach 2^32 bytes; a file that can no longer be
    // opened, is no regular file, or is not where the collection found it
    // (see ZipEntry), is left out; each file is written with the length it
    // has when it is read, a read error ending that member's data. After
    // abandon() the sender is simply dropped. With a `storage_key` (the
    // share whose files it reads) each step takes that share's turn
    // (platform::post_blocking with a key).
    // Thread-safe.
    void write_zip(std::vector<ZipEntry> members, ChunkSender sender,
                   std::optional<std::string> storage_key = std::nullopt);

    // From now on every writer stops at its next chunk, and one waiting for
    // room stops at once. Call it once nobody reads any more (the run-time is
    // stopped) and before the pool is joined. Thread-safe; for good.
    void abandon();

    // Writers that have not ended, and those of them waiting for room.
    std::size_t live() const;
    std::size_t waiting() const;

    struct Shared;

private:
    boost::asio::thread_pool::executor_type pool_;
    std::shared_ptr<Shared> shared_;
};

} // namespace quillow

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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/chunk_channel.hpp"
#include "file_server/response.hpp"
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
    // The file the collection accepted (the collection always sets it): the
    // writer leaves out a member whose source is another object by then, such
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

// Appends the bytes; flushes when the buffer then holds 65536 bytes or more.
std::expected<void, ZipWriteError> channel_write_all(ChannelWriter& out, std::string_view bytes);
// Sends the whole buffer as one chunk, waiting while the channel is full.
// Error "download aborted" (broken pipe) when the receiving end is gone.
std::expected<void, ZipWriteError> channel_flush(ChannelWriter& out);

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
// earlier one, years after 2107 written as 2107. Pure.
DosDateTime dos_date_time(std::optional<std::chrono::sys_seconds> t);

// Writes the 30-byte local header and the name. Error "archive exceeds the
// non-ZIP64 limit" when the offset would reach 2^32 (nothing written).
std::expected<void, ZipWriteError> write_local_header(ZipWriter& w, std::string_view name,
                                                      std::uint16_t flags, std::uint16_t time,
                                                      std::uint16_t date);

// Writes the whole archive into the channel, then closes it. Blocking: runs on
// a thread of its own (start_zip_writer), never on a run-time worker. Reports
// nothing: any failure ends the archive early (the channel closes, the body
// ends); a file that can no longer be opened, or is no longer the one the
// collection accepted, is left out; a read error ends that member's data.
void write_zip(std::vector<ZipEntry> members, ChunkSender sender);

// Starts write_zip on a thread of its own, then returns the heap's free pages
// (the member list may be big). A writer blocks for as long as its visitor
// does not read; on the blocking pool, a few visitors who stopped reading
// would hold all of its threads, and every other download would wait behind
// them. When no thread can be started the sender is dropped and the body
// simply ends. Thread-safe.
void start_zip_writer(std::vector<ZipEntry> members, ChunkSender sender);

// Waits until every writer started so far has ended. At exit, after
// abandon_chunk_senders(), which makes a blocked writer end at once.
void join_zip_writers();

// The response body over the channel's receiving end: each chunk as it comes,
// the end when the writer is done. Dropping it stops the writer at its next
// flush. Polled by the connection's coroutine.
std::shared_ptr<BodyStream> zip_body_stream(ChunkReceiver receiver);

// Writers running now, in the whole process (diagnostics of the test host).
std::size_t live_zip_writers();

} // namespace quillow

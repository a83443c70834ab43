#pragma once
// What every handler returns; the server alone turns it into bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/file.hpp"

namespace quillow {

// Files up to this size are read whole with their open and leave with the
// header in one write; larger ones are sent straight from the file.
inline constexpr std::size_t SMALL_FILE_BYTES = 32 * 1024;

// One range of an open file, sent in pieces.
struct FileBody {
    std::shared_ptr<platform::File> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The file's first bytes when they were read with the open (a small file):
    // a range they cover is sent from here without reading again.
    std::string head;
    // The share whose turn the reads on the blocking pool take (run_blocking).
    std::optional<std::string> storage_key;
};

// A body produced while it is sent (ZIP archives). next() yields the next
// chunk, std::nullopt at the normal end, or an error text that cuts the body
// off. Dropping the stream tells the producer that nobody reads any more.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    struct Next {
        std::optional<std::string> chunk; // absent: the end
        std::optional<std::string> error; // present: the body ends with an error
    };
    virtual boost::asio::awaitable<Next> next() = 0;
    // Hands a chunk back once it has been sent, so that its memory can carry
    // a later one (the ZIP writer would otherwise map fresh pages per chunk).
    virtual void recycle(std::string /*chunk*/) {}
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in order
    std::variant<std::monostate, std::string, FileBody, std::shared_ptr<BodyStream>> body;

    const std::string* header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name)
                return &v;
        return nullptr;
    }
};

} // namespace quillow

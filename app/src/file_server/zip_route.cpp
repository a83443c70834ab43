/*
 * Builds the ZIP download response. It checks the selection and runs the entry collection on the
 * blocking pool under the request's storage key. It then starts the archive writer on a chunk
 * channel and returns a 200 response at once. ZipBodyStream turns the channel's receiving end into
 * the response body. zip_walk_rules gathers the name filter, the under-root check and the download
 * counter used by the collection.
 */
#include "file_server/zip_route.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "archive/zip_collect.hpp"
#include "archive/zip_writer.hpp"
#include "file_server/files.hpp"
#include "file_server/path_safety.hpp"
#include "file_server/responses.hpp"

namespace quillow {

namespace {

unsigned refusal_status(ZipRefusal::Kind kind) {
    // A Selection refusal maps to 400; every other kind maps to 413.
    return kind == ZipRefusal::Kind::Selection ? 400 : 413;
}

class ZipBodyStream final : public BodyStream {
public:
    explicit ZipBodyStream(ChunkReceiver receiver) : receiver_(std::move(receiver)) {}

    boost::asio::awaitable<Next> next() override {
        for (;;) {
            bool ended = false;
            // Gives a waiting chunk if there is one; otherwise it sets ended once the writer has
            // finished.
            std::optional<std::string> chunk = receiver_.try_receive(ended);
            if (chunk)
                co_return Next{std::move(chunk), std::nullopt};
            if (ended)
                co_return Next{};
            // Waits until a chunk arrives or the channel ends, then loops to try again.
            co_await receiver_.async_wait_ready(boost::asio::use_awaitable);
        }
    }

    // Hands the sent chunk's buffer back to the channel for reuse.
    void recycle(std::string chunk) override { receiver_.recycle(std::move(chunk)); }

private:
    ChunkReceiver receiver_;
};

} // namespace

boost::asio::awaitable<Response> zip_response(Runtime rt, ZipRequest request) {
    // With no archive writers a 200 archive could never be produced, so the process stops instead
    // of answering.
    if (!rt.zip_writers) {
        std::fputs("zip_response: the run-time has no archive writers\n", stderr);
        std::abort();
    }
    // A rejected selection carries its own status and message.
    if (!request.selection)
        co_return text_response(request.selection.error().status,
                                std::move(request.selection.error().message));
    if (request.selection->empty())
        co_return text_response(400, "ничего не выбрано");

    using Collected = std::optional<std::expected<std::vector<ZipEntry>, ZipRefusal>>;
    // Named before it is awaited (see run_blocking).
    auto collect = [items = std::move(*request.selection),
                    rules = zip_walk_rules(request.state)]() mutable -> Collected {
        // Any exception from the collection becomes nullopt, which the caller answers with a bare
        // 500.
        try {
            return collect_zip_entries(std::move(items), rules);
        } catch (...) {
            return std::nullopt; // could not run to completion
        }
    };
    // A copy, because request.storage_key is still passed to write_zip below.
    std::string key = request.storage_key;
    Collected collected = co_await run_blocking(rt.blocking, std::move(key), std::move(collect));
    if (!collected) {
        Response failed;
        failed.status = 500;
        co_return failed;
    }
    // An engaged optional holding an error is a ZipRefusal with its text.
    if (!*collected)
        co_return text_response(refusal_status(collected->error().kind),
                                std::move(collected->error().message));

    // The writer fills the sender side; the body stream below drains the receiver side.
    auto [sender, receiver] = make_chunk_channel(CHUNK_CHANNEL_CAPACITY);
    // Not awaited: the writer runs while the body is sent.
    rt.zip_writers->write_zip(std::move(**collected), std::move(sender),
                              std::move(request.storage_key));

    Response out;
    out.status = 200;
    out.headers.emplace_back("Content-Type", "application/zip");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    out.headers.emplace_back("Content-Disposition", content_disposition(request.zip_name));
    out.body = zip_body_stream(std::move(receiver));
    co_return out;
}

ZipWalkRules zip_walk_rules(FileServerState state) {
    ZipWalkRules rules;
    // An entry is left out when its lowered name counts as hidden, or when its raw name is not a
    // safe path segment.
    rules.leaves_out = [](std::string_view name, std::string_view lowered) {
        return is_hidden_lowered_name(lowered) || !is_safe_segment(name);
    };
    rules.checked_under_root = [](const std::filesystem::path& root, const platform::File& opened) {
        return checked_under_root(root, opened);
    };
    // The state is captured by value; its shared shares handle is what records the count.
    rules.count_download = [state = std::move(state)](const std::string& id) {
        count_download(*state.shares, id);
    };
    return rules;
}

std::shared_ptr<BodyStream> zip_body_stream(ChunkReceiver receiver) {
    return std::make_shared<ZipBodyStream>(std::move(receiver));
}

} // namespace quillow

/*
 * Builds the page's origin and file addresses from PAGE_SCHEME and PAGE_HOST, finds an embedded
 * file by exact path, picks its Content-Type by suffix and inflates its Brotli bytes. The page
 * scheme's request handler uses the last three, in that order.
 */
#include "shell/page_origin.hpp"

#include <brotli/decode.h>

namespace quillow::shell {

std::string page_origin() {
    return std::string(PAGE_SCHEME) + "://" + std::string(PAGE_HOST);
}

std::string page_url(std::string_view file) {
    return page_origin() + "/" + std::string(file);
}

bool is_page_uri(std::string_view uri) {
    const std::string root = page_origin() + "/";
    return uri.starts_with(root);
}

const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& file : files) {
        // Exact, case-sensitive comparison in a linear scan; the first equal entry wins.
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

std::string_view page_mime_type(std::string_view path) {
    struct Type {
        std::string_view extension, mime;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
    };
    for (const auto& type : types) {
        // The first matching suffix wins; a path with an unknown extension or none gets
        // octet-stream.
        if (path.ends_with(type.extension))
            return type.mime;
    }
    return "application/octet-stream";
}

std::expected<std::string, std::string> decompress_page_file(const EmbeddedFile& file) {
    // file.size is the expected decompressed length; the buffer is exactly that size, so a stream
    // that inflates longer fails in the decoder and one that inflates shorter fails the size test.
    std::string out(file.size, '\0');
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(file.bytes.size(), file.bytes.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return std::unexpected("the built-in file " + std::string(file.path) + " is damaged");
    return out;
}

} // namespace quillow::shell

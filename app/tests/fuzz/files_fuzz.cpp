// libFuzzer target for everything a visitor's request text reaches before
// the disk: the query and selection parsers, byte ranges, the segment rules,
// resolve_under_root on a small tree with a link out of it, and the header
// and HTML builders. Invariants are checked with abort(), so a violation is a
// crash the fuzzer reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "file_server/files.hpp"
#include "file_server/path_safety.hpp"
#include "file_server/responses.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using namespace quillow;

namespace {

// Set once in LLVMFuzzerInitialize and read for every input.
fs::path g_root;
fs::path g_base;

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Compares whole components rather than text, so base/share2 does not count as under base/share. A
// path equal to the root counts as below it.
bool below_root(const fs::path& p) {
    auto r = g_root.begin();
    auto c = p.begin();
    for (; r != g_root.end(); ++r, ++c)
        if (c == p.end() || *r != *c)
            return false;
    return true;
}

// A partial range must be inclusive and inside the file, and a zero-size file never yields one.
void fuzz_range(std::string_view value, std::uint64_t size) {
    RangeRequest r = parse_range(value, size);
    if (r.kind == RangeRequest::Kind::Partial)
        check(r.start <= r.end && r.end < size, "partial range in bounds");
    if (size == 0)
        check(r.kind != RangeRequest::Kind::Partial, "no partial range of an empty file");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/quillow-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl))
        std::abort();
    // The temporary folder is canonicalised so that below_root compares it with paths in their
    // canonical form.
    fs::path base = *platform::canonical_path(tmpl);
    g_base = base;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_base, ec);
    });
    g_root = base / "share";
    fs::create_directories(g_root / "a" / "b");
    fs::create_directories(g_root / ".hidden");
    fs::create_directories(base / "share2");
    fs::create_directories(base / "out");
    std::ofstream(g_root / "a" / "f.txt") << "x";
    std::ofstream(g_root / ".hidden" / "h") << "x";
    std::ofstream(base / "out" / "secret") << "x";
    // "l" leads outside the tree and "s2" to the sibling whose name begins with "share". "in" is a
    // relative link to "a", which stays inside.
    fs::create_symlink(base / "out", g_root / "l");
    fs::create_symlink(base / "share2", g_root / "s2");
    fs::create_symlink("a", g_root / "in");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto q = parse_files_query(text)) {
        for (const auto* f : {&q->id, &q->path, &q->zip})
            if (*f)
                check(platform::is_valid_utf8(**f), "decoded query fields are UTF-8");
    } else {
        // A query that fails to parse may only fail on a repeated field.
        check(q.error().starts_with("duplicate field `"), "only duplicate-field errors");
    }

    if (auto v = selected_values(text)) {
        check(v->size() <= MAX_SELECTED_ITEMS, "at most 200 values");
        for (const auto& s : *v)
            check(!s.empty() && platform::is_valid_utf8(s), "values non-empty UTF-8");
    }

    // The first 8 bytes, read in host byte order, serve as a file size chosen by the input. Ranges
    // are also tried against 0, 1, 10 and the largest uint64 to reach the edges of overflow.
    std::uint64_t n = 0;
    if (size >= 8)
        std::memcpy(&n, data, 8);
    for (std::uint64_t s :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, n, ~std::uint64_t{0}})
        fuzz_range(text, s);
    if (size >= 8)
        fuzz_range(text.substr(8), n);

    // Any non-empty segment that POSIX rules accept has no dot segment, no slash and no byte below
    // 0x20. 0x7F is allowed.
    if (!text.empty() && is_safe_segment(text, SegmentRules::posix)) {
        check(text != "." && text != "..", "dot segments refused");
        for (unsigned char c : text)
            check(c >= 0x20 && c != '/', "no separators or controls");
    }
    // Windows rules may only refuse more, never accept what POSIX rules refuse.
    if (!text.empty() && is_safe_segment(text, SegmentRules::windows)) {
        check(is_safe_segment(text, SegmentRules::posix), "Windows rules only add refusals");
        for (unsigned char c : text)
            check(c != ':' && c != '\\', "no Windows separators");
        check(text.back() != ' ' && text.back() != '.', "no trailing space or dot");
    }

    // Only inputs up to 256 bytes reach resolve_under_root, which touches the disk.
    if (size <= 256) {
        if (auto p = resolve_under_root(g_root, text)) {
            check(below_root(*p), "resolved path stays under the root");
            // Skips as many components as the root has, then checks each remaining one.
            for (auto it = std::next(p->begin(), std::distance(g_root.begin(), g_root.end()));
                 it != p->end(); ++it)
                check(it->string() != ".hidden" && it->string() != "..", "no hidden component");
        }
    }

    // Whatever the name, the header value must be printable ASCII, and the escaped HTML must
    // contain no markup character.
    std::string cd = content_disposition(text);
    for (unsigned char c : cd)
        check(c >= 0x20 && c < 0x7F, "Content-Disposition is printable ASCII");
    std::string html = escape_html(text);
    for (char c : html)
        check(c != '<' && c != '>' && c != '"' && c != '\'', "escaped HTML has no markup");
    return 0;
}

/*
 * Checks that build_app_manifest, given the embedded page files and icons, yields the expected
 * identity, one window with its flags, icons, sidecar binary and capability. It also checks that
 * each built-in page file decompresses to the repository's source file byte for byte and is served
 * with its MIME type. Lookups that must miss, the page URL helpers and a damaged compressed stream
 * are checked too.
 */
#include "shell/manifest.hpp"

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "shell/page_origin.hpp"

namespace quillow::shell {
namespace {

TEST(Manifest, IdentityWindowAndScopes) {
    AppManifest m = build_app_manifest(embedded_page_files(), embedded_icons());
    EXPECT_EQ(m.product_name, "quillow-gui");
    EXPECT_EQ(m.version, "0.1.0");
    EXPECT_EQ(m.identifier, "ru.ostrelwerk.quillow");
    ASSERT_EQ(m.windows.size(), 1u);
    const WindowManifest& w = m.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "QUILLOW Client v0.3.x-rc");
    EXPECT_EQ(w.width, 468.0);
    EXPECT_EQ(w.height, 800.0);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.https_scheme);
    EXPECT_TRUE(w.drag_drop);
    EXPECT_TRUE(w.visible && w.focus && w.decorations && w.closable);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top || w.transparent);
    // Each of these converts to false, so none is set on the window.
    EXPECT_FALSE(w.min_width || w.max_height || w.user_agent || w.data_directory);
    EXPECT_EQ(m.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                 "icons/128x128@2x.png", "icons/icon.icns",
                                                 "icons/icon.ico"}));
    EXPECT_EQ(m.external_bin, std::vector<std::string>{"binaries/frpc"});
    EXPECT_EQ(m.page_dir, "../src");
    EXPECT_TRUE(m.global_bridge);
    EXPECT_FALSE(m.csp);
    EXPECT_FALSE(m.window_icon.empty());

    const PageCapability& cap = m.capability;
    EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(cap.denied.empty());
    // The 98 grants split by service below, and the per-service counts there add up to 98.
    EXPECT_EQ(cap.grants.size(), 98u);
    std::map<std::string, int> per_service;
    for (const auto& [key, grants] : cap.grants)
        ++per_service[key.substr(7, key.find('|') - 7)];
    EXPECT_EQ(per_service, (std::map<std::string, int>{{"app", 8},
                                                       {"dialog", 3},
                                                       {"event", 4},
                                                       {"image", 5},
                                                       {"menu", 22},
                                                       {"opener", 2},
                                                       {"path", 8},
                                                       {"resources", 1},
                                                       {"shell", 1},
                                                       {"tray", 12},
                                                       {"webview", 4},
                                                       {"window", 28}}));
    std::vector<std::string> urls;
    // Entries are compared by their compact serialized text, so both their order and their field
    // text must match exactly.
    for (const auto& entry : cap.url_scope.allow)
        urls.push_back(entry.dump());
    EXPECT_EQ(urls, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                              R"({"url":"http://*"})", R"({"url":"https://*"})"}));
    EXPECT_TRUE(cap.url_scope.deny.empty());
    ASSERT_EQ(cap.sidecar_scope.allow.size(), 1u);
    EXPECT_EQ(cap.sidecar_scope.allow[0].dump(), R"({"name":"binaries/frpc","sidecar":true})");
    EXPECT_TRUE(cap.sidecar_scope.deny.empty());
}

std::string read_source(const std::string& relative) {
    // A file that cannot be opened yields an empty string, so a missing source shows up as a
    // mismatch rather than a crash.
    std::ifstream in(std::string(QUILLOW_TESTS_SRC) + "/../../src/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageFiles, TheFiveFilesAreBuiltInCompressedAndServedWithTheirTypes) {
    AppManifest m = build_app_manifest(embedded_page_files(), embedded_icons());
    struct F {
        const char* path;
        const char* mime;
    };
    const F files[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/main.js", "text/javascript; charset=utf-8"},
        {"/window-height.js", "text/javascript; charset=utf-8"},
        {"/styles.css", "text/css; charset=utf-8"},
        {"/assets/logo-white.png", "image/png"},
    };
    // Exactly five assets, so any extra built-in file fails the test as well.
    ASSERT_EQ(m.assets.size(), std::size(files));
    std::size_t stored = 0, original = 0;
    for (const auto& f : files) {
        const EmbeddedFile* file = find_page_file(m.assets, f.path);
        ASSERT_NE(file, nullptr) << f.path;
        auto bytes = decompress_page_file(*file);
        // A failed decompression gives a falsy result, and the assertion stops before it is
        // dereferenced.
        ASSERT_TRUE(bytes) << f.path;
        // The page's source folder, repository root's "src", byte for byte.
        EXPECT_EQ(*bytes, read_source(std::string(f.path).substr(1))) << f.path;
        EXPECT_EQ(page_mime_type(f.path), f.mime);
        // stored sums the compressed lengths kept in the executable, original the recorded
        // uncompressed sizes.
        stored += file->bytes.size();
        original += file->size;
    }
    EXPECT_LT(stored, original); // kept compressed in the executable
    // Lookups need the exact path with its leading slash: no root index, no similar name, no
    // folder, no dot-dot path and no path without the slash.
    for (const char* missing : {"/", "/index.htm", "/assets/", "/../src/index.html", "index.html"})
        EXPECT_EQ(find_page_file(m.assets, missing), nullptr) << missing;
    EXPECT_EQ(page_url("index.html"), "quillow://localhost/index.html");
    EXPECT_TRUE(is_page_uri("quillow://localhost/index.html"));
    // A host that only begins with localhost is not the page's origin, and neither is the same
    // path under https.
    EXPECT_FALSE(is_page_uri("quillow://localhost.evil/index.html"));
    EXPECT_FALSE(is_page_uri("https://localhost/index.html"));
}

TEST(PageFiles, ADamagedStreamIsAnErrorNotAPage) {
    const unsigned char junk[] = {1, 2, 3, 4};
    // Four arbitrary bytes claiming an uncompressed size of ten cannot decompress, so the call
    // returns a falsy result.
    EmbeddedFile file{"/x.js", junk, 10};
    EXPECT_FALSE(decompress_page_file(file));
}

} // namespace
} // namespace quillow::shell

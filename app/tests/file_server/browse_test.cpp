/*
 * Checks the folder browsing page and the helpers behind it: size text, URL encoding, back links,
 * listing order, folder size under a shared entry budget, and the listing limit. Most page tests
 * compare the whole HTML body byte for byte with strings built from PAGE_HEAD and PAGE_STYLE, so
 * any change to markup, escaping or wording must be mirrored here. Fixtures build trees on disk in
 * temporary folders, and tests that need symlinks skip when test::links_unavailable gives a
 * reason. Folders are opened with open_under_root, as the handler opens them, and the resulting
 * Resolved goes to folder_page or list_folder together with the share and the relative path.
 */
#include "file_server/browse.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_server/responses.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/walk.hpp"

#include "support/host_files.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Writes exactly `bytes` copies of 'x', so each size check knows the file length to the byte.
void write_file(const fs::path& p, std::size_t bytes) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, 'x');
}

// Files are named from the prefix and an index counted from 0, so the default prefix gives f0, f1
// and so on. A failed assertion returns from this helper, not from the calling test.
void fill(const fs::path& dir, int files, std::size_t bytes = 1, const char* prefix = "f") {
    ASSERT_TRUE(test::make_files(dir, prefix, 0, files, bytes));
}

// The share name is the folder's last component as UTF-8, and it becomes the page title and
// heading. The default id appears in every link of the expected pages.
Share folder_share(const fs::path& path, std::string id = "Zm9v_-bar") {
    Share s;
    s.id = std::move(id);
    s.name = platform::path_to_utf8(path.filename());
    s.subdomain = "demo";
    s.path = path;
    s.is_dir = true;
    return s;
}

// A folder opened as the handler opens it.
Resolved opened(const fs::path& dir) {
    auto r = open_under_root(dir, "");
    // Aborting means a test never goes on with a folder that failed to open.
    if (!r)
        std::abort();
    return std::move(*r);
}

// std::get throws std::bad_variant_access when the body holds something other than a string, and
// that fails the test.
std::string body_of(const Response& r) {
    return std::get<std::string>(r.body);
}

// Exact sizes below 1024 print as whole bytes. From 1024 on, a value under 10 in its unit gets one
// decimal and larger ones are whole, with ties rounding to even. For example, 10239/1024 is 9.999,
// still under 10 before rounding, so it shows "10.0 КБ". ГБ is the largest unit. An incomplete
// walk shows "много" when it counted nothing and "≥" before the count otherwise: 5000/1024 is
// 4.88, which gives "≥ 4.9 КБ".
TEST(SizeText, Table) {
    struct Case {
        SizeInfo size;
        const char* text;
    };
    const std::uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
    // The SizeInfo fields are walked, complete and bytes, in the order the failure message prints
    // them.
    const Case cases[] = {
        {{false, true, 0}, "0 Б"},
        {{false, true, 1023}, "1023 Б"},
        {{false, true, 1024}, "1.0 КБ"},
        {{false, true, 1536}, "1.5 КБ"},
        {{false, true, 1280}, "1.2 КБ"},   // 1.25: tie to even
        {{false, true, 1331}, "1.3 КБ"},   // 1.2998...
        {{false, true, 10239}, "10.0 КБ"}, // below 10 before rounding
        {{false, true, 10240}, "10 КБ"},
        {{false, true, 10752}, "10 КБ"}, // 10.5: tie to even
        {{false, true, 11776}, "12 КБ"}, // 11.5: tie to even
        {{false, true, 1048575}, "1024 КБ"},
        {{false, true, MiB}, "1.0 МБ"},
        {{false, true, GiB}, "1.0 ГБ"},
        {{false, true, 5 * 1024 * GiB}, "5120 ГБ"},
        {{false, true, UINT64_MAX}, "17179869184 ГБ"},
        {{true, true, 0}, "0 Б"},
        {{true, false, 0}, "много"},
        {{true, false, 5000}, "≥ 4.9 КБ"},
        {{true, false, 12}, "≥ 12 Б"},
        {{false, false, 0}, "0 Б"}, // an exact length is never incomplete
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_text(c.size), c.text)
            << "bytes=" << c.size.bytes << " walked=" << c.size.walked
            << " complete=" << c.size.complete;
}

// Component encoding keeps ASCII letters, digits and "-._~" and turns every other byte, '/' and
// UTF-8 bytes included, into uppercase %XX. Path encoding does the same but leaves every '/' as it
// is, even leading, trailing or doubled ones.
TEST(UrlEncoding, ComponentsPathsAndBackLinks) {
    EXPECT_EQ(encode_url_component("a b/c~-._Z9"), "a%20b%2Fc~-._Z9");
    EXPECT_EQ(encode_url_component("я&=?#%"), "%D1%8F%26%3D%3F%23%25");
    EXPECT_EQ(encode_url_path("Новая папка/a b"),
              "%D0%9D%D0%BE%D0%B2%D0%B0%D1%8F%20%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0/a%20b");
    EXPECT_EQ(encode_url_path(""), "");
    EXPECT_EQ(encode_url_path("/a//b/"), "/a//b/");

    struct Case {
        const char* path;
        const char* link;
    };
    // back_link drops a trailing slash, then the last component. When nothing remains, it links to
    // the share root with no path parameter. The id is component-encoded, so "i+" becomes i%2B.
    const Case cases[] = {
        {"a/b/c", "/files?id=i%2B&path=a/b"},
        {"a", "/files?id=i%2B"},
        {"/a", "/files?id=i%2B"},
        {"a/b/", "/files?id=i%2B&path=a/b"},
        {"", "/files?id=i%2B"},
        {"x y/я", "/files?id=i%2B&path=x%20y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(back_link("i+", c.path), c.link) << c.path;
}

// Folders come before files. Within each group, names are compared as lower-cased bytes, so
// "A.txt" precedes "ab" because '.' (0x2E) is below 'b'. Cyrillic names follow the ASCII ones
// because their UTF-8 lead bytes are above 0x7F.
TEST(ListingOrder, FoldersFirstThenLowerCasedBytes) {
    auto row = [](std::string name, bool dir) {
        ListingEntry e;
        e.name = std::move(name);
        e.value = e.name;
        e.is_dir = dir;
        return e;
    };
    std::vector<ListingEntry> rows = {
        row("A.txt", false),     row("яблоко.txt", false), row("Report.txt", false),
        row("Банан.txt", false), row("report.txt", false), row("b", true),
        row("abc", false),       row("ab", false),         row("Ёлка", true),
        row("zeta", true),
    };
    // "Report.txt" and "report.txt" compare equal, and the result keeps them in their input order.
    sort_listing(rows);
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"b", "zeta", "Ёлка", "A.txt", "ab", "abc", "Report.txt",
                                        "report.txt", "Банан.txt", "яблоко.txt"}));
    // A folder precedes a file whatever the names are.
    EXPECT_TRUE(listing_order(row("b", true), row("A.txt", false)));
    // Neither of two names that are equal once lower-cased orders before the other, so sorting
    // cannot reorder them.
    EXPECT_FALSE(listing_order(row("Report.txt", false), row("report.txt", false)));
    EXPECT_FALSE(listing_order(row("report.txt", false), row("Report.txt", false)));
}

// Going through path_from_utf8 makes the Cyrillic names correct native paths on every platform.
fs::path u8(std::string_view text) {
    return platform::path_from_utf8(text);
}

// A share with awkward names that every system allows and a hidden file;
// with `links`, links inside and links out as well.
struct Fixture {
    TempDir tmp;
    // The Cyrillic root name becomes the title and heading of the fixture's pages.
    fs::path root = tmp.path() / u8("Папка");
    fs::path outside = tmp.path() / "outside";
    // The tree holds sub'&' with a 1536-byte file, a'b.txt of 10 bytes, a 2048-byte name with '&',
    // '#' and '%', and a 777-byte hidden file that must never show up in rows or sizes.
    explicit Fixture(bool links = false) {
        fs::create_directories(root / "sub'&'");
        write_file(root / "sub'&'" / "inner.bin", 1536);
        write_file(root / "a'b.txt", 10);
        write_file(root / u8("Яблоко & #1 100%.txt"), 2048);
        write_file(root / ".secret", 777);
        if (!links)
            return;
        // One folder link and one file link point inside the root and should behave like their
        // targets.
        fs::create_directory_symlink(root / "sub'&'", root / "inside");
        fs::create_symlink(root / "a'b.txt", root / "link.txt");
        // The outside folder holds three 100000-byte files, so any size that counted them would be
        // far off the expected totals.
        fill(outside, 3, 100000);
        fs::create_directory_symlink(outside, root / "outdir");
        fs::create_symlink(outside / "f0", root / "outfile");
        // The dangling link's target is never created.
        fs::create_symlink(root / "missing", root / "dangling");
    }
};

// The page of the fixture's top folder around its rows.
std::string whole_folder_page(const std::string& rows) {
    // The top folder page has no back link and no hidden path input; only the rows passed in vary.
    return std::string(PAGE_HEAD) + "Папка</title>" + std::string(PAGE_STYLE) +
           "</head><body><h1>Папка</h1>"
           "<div class=\"hint\"><a href=\"/files?id=Zm9v_-bar&amp;zip=1\">скачать эту папку "
           "одним архивом (.zip)</a></div>"
           "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
           "внизу.</div>"
           "<form method=\"get\" action=\"/files\"><input type=\"hidden\" name=\"id\" "
           "value=\"Zm9v_-bar\">"
           "<ul>" +
           rows +
           "</ul><button class=\"dl-all\" type=\"submit\">Скачать выбранное</button></form>"
           "</body></html>";
}

// Rows list the folder first, then the files in listing order, and .secret is left out. pick ids
// count rows from 0. Names are HTML-escaped in values, labels and text (&#39;, &amp;), while hrefs
// percent-encode the same names: "&" becomes %26, "#" %23 and "%" %25. The folder row shows a
// trailing slash and its walked size, 1536, as "1.5 КБ".
TEST(BrowsePage, WholeFolderPageByteForByte) {
    Fixture f;
    Share share = folder_share(f.root);
    std::string expected = whole_folder_page(
        "<li><input type=\"checkbox\" name=\"sel\" value=\"sub&#39;&amp;&#39;\" id=\"pick0\" "
        "aria-label=\"выбрать sub&#39;&amp;&#39;\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=sub%27%26%27\">sub&#39;&amp;&#39;/</a><span class=\"s\">1.5 КБ</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"a&#39;b.txt\" id=\"pick1\" "
        "aria-label=\"выбрать a&#39;b.txt\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=a%27b.txt\">a&#39;b.txt</a><span class=\"s\">10 Б</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"Яблоко &amp; #1 100%.txt\" "
        "id=\"pick2\" aria-label=\"выбрать Яблоко &amp; #1 100%.txt\"><a class=\"n\" "
        "href=\"/files?id=Zm9v_-bar"
        "&amp;path=%D0%AF%D0%B1%D0%BB%D0%BE%D0%BA%D0%BE%20%26%20%231%20100%25.txt\">Яблоко "
        "&amp; #1 100%.txt</a><span class=\"s\">2.0 КБ</span></li>");
    // An empty relative path means the share's top folder.
    Response r = folder_page(share, "", opened(f.root));
    EXPECT_EQ(body_of(r), expected);

    // The four headers come in a fixed order. Content-Length is the body's byte count, which
    // differs from its character count here because of the Cyrillic text.
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers[0],
              (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    EXPECT_EQ(r.headers[1].first, "Content-Length");
    EXPECT_EQ(r.headers[1].second, std::to_string(expected.size()));
    EXPECT_EQ(r.headers[2],
              (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    // The policy allows only inline styles and forms that submit to the same origin, which the
    // page's style block and GET form need.
    EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{
                                "Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                                "form-action 'self'"}));
}

// Links inside the share are rows like their targets, with the target's size;
// links out of it and a dangling link are left out.
TEST(BrowsePage, LinksInsideAreRowsLinksOutAreLeftOut) {
    // Without symlink support the test is skipped with the reason it reports.
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    Fixture f(/*links=*/true);
    // "inside" sorts before sub'&' as a folder and shows sub's 1536 bytes; link.txt shows the 10
    // bytes of a'b.txt. outdir, outfile and dangling have no rows, and pick ids stay contiguous
    // without them.
    std::string expected = whole_folder_page(
        "<li><input type=\"checkbox\" name=\"sel\" value=\"inside\" id=\"pick0\" "
        "aria-label=\"выбрать "
        "inside\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;path=inside\">inside/</a>"
        "<span class=\"s\">1.5 КБ</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"sub&#39;&amp;&#39;\" id=\"pick1\" "
        "aria-label=\"выбрать sub&#39;&amp;&#39;\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=sub%27%26%27\">sub&#39;&amp;&#39;/</a><span class=\"s\">1.5 КБ</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"a&#39;b.txt\" id=\"pick2\" "
        "aria-label=\"выбрать a&#39;b.txt\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=a%27b.txt\">a&#39;b.txt</a><span class=\"s\">10 Б</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"link.txt\" id=\"pick3\" "
        "aria-label=\"выбрать link.txt\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=link.txt\">link.txt</a><span class=\"s\">10 Б</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"Яблоко &amp; #1 100%.txt\" "
        "id=\"pick4\" aria-label=\"выбрать Яблоко &amp; #1 100%.txt\"><a class=\"n\" "
        "href=\"/files?id=Zm9v_-bar"
        "&amp;path=%D0%AF%D0%B1%D0%BB%D0%BE%D0%BA%D0%BE%20%26%20%231%20100%25.txt\">Яблоко "
        "&amp; #1 100%.txt</a><span class=\"s\">2.0 КБ</span></li>");
    EXPECT_EQ(body_of(folder_page(folder_share(f.root), "", opened(f.root))), expected);
}

// A subfolder page adds a back link to the share root, a zip link that carries the path, and a
// hidden path input so that the checked values stay relative to this folder. Row hrefs join the
// folder and the name with a literal slash.
TEST(BrowsePage, SubFolderPageHasBackZipAndHiddenPath) {
    Fixture f;
    Share share = folder_share(f.root);
    std::string expected =
        std::string(PAGE_HEAD) + "Папка — sub&#39;&amp;&#39;</title>" + std::string(PAGE_STYLE) +
        "</head><body><a class=\"back\" href=\"/files?id=Zm9v_-bar\">&larr; назад</a>"
        "<h1>Папка — sub&#39;&amp;&#39;</h1>"
        "<div class=\"hint\"><a href=\"/files?id=Zm9v_-bar&amp;path=sub%27%26%27&amp;zip=1\">"
        "скачать эту папку одним архивом (.zip)</a></div>"
        "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
        "внизу.</div>"
        "<form method=\"get\" action=\"/files\"><input type=\"hidden\" name=\"id\" "
        "value=\"Zm9v_-bar\">"
        "<input type=\"hidden\" name=\"path\" value=\"sub&#39;&amp;&#39;\"><ul>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"inner.bin\" id=\"pick0\" "
        "aria-label=\"выбрать inner.bin\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=sub%27%26%27/inner.bin\">inner.bin</a><span class=\"s\">1.5 КБ</span></li>"
        "</ul><button class=\"dl-all\" type=\"submit\">Скачать выбранное</button></form>"
        "</body></html>";
    EXPECT_EQ(body_of(folder_page(share, "sub'&'", opened(f.root / "sub'&'"))), expected);
}

// Both ".hidden" and "Thumbs.db" are left out. With no rows the page drops the form and its hint
// but keeps the zip link.
TEST(BrowsePage, EmptyAndHiddenOnlyFoldersShowTheEmptyText) {
    TempDir tmp;
    fs::path dir = tmp.path() / "e";
    fs::create_directories(dir);
    write_file(dir / ".hidden", 5);
    write_file(dir / "Thumbs.db", 5);
    std::string expected =
        std::string(PAGE_HEAD) + "e</title>" + std::string(PAGE_STYLE) +
        "</head><body><h1>e</h1><div class=\"hint\"><a href=\"/files?id=Zm9v_-bar&amp;zip=1\">"
        "скачать эту папку одним архивом (.zip)</a></div>"
        "<div class=\"empty\">Здесь нет файлов, доступных для скачивания.</div></body></html>";
    EXPECT_EQ(body_of(folder_page(folder_share(dir), "", opened(dir))), expected);
}

// The all-shares page has no zip link. Its hidden id field carries the second argument, escaped as
// "B&amp;ID". Checkbox values are share ids and labels are share names, and hrefs carry only the
// component-encoded id ("x&y" gives x%26y). The folder share is walked: 2 × 600 = 1200 bytes, and
// 1200/1024 = 1.17, shown as "1.2 КБ". The file share shows its stored 4096 as "4.0 КБ".
TEST(BrowsePage, AllSharesPage) {
    TempDir tmp;
    fill(tmp.path() / "docs", 2, 600);
    SharesMap shares;
    Share folder = folder_share(tmp.path() / "docs", "F1");
    Share file;
    file.id = "x&y";
    file.name = "отчёт.pdf";
    file.subdomain = "demo";
    file.path = tmp.path() / "gone.pdf"; // its stored size counts, not the disk
    file.size = 4096;
    // The file share is inserted first, yet the folder share is listed first, so the page sorts
    // shares rather than keeping insertion order.
    insert_share(shares, file);
    insert_share(shares, folder);
    std::string expected =
        std::string(PAGE_HEAD) + "Общие файлы</title>" + std::string(PAGE_STYLE) +
        "</head><body><h1>Общие файлы</h1>"
        "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
        "внизу.</div>"
        "<form method=\"get\" action=\"/files\"><input type=\"hidden\" name=\"id\" "
        "value=\"B&amp;ID\"><ul>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"F1\" id=\"pick0\" aria-label=\"выбрать "
        "docs\">"
        "<a class=\"n\" href=\"/files?id=F1\">docs/</a><span class=\"s\">1.2 КБ</span></li>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"x&amp;y\" id=\"pick1\" "
        "aria-label=\"выбрать "
        "отчёт.pdf\"><a class=\"n\" href=\"/files?id=x%26y\">отчёт.pdf</a><span class=\"s\">4.0 КБ"
        "</span></li>"
        "</ul><button class=\"dl-all\" type=\"submit\">Скачать "
        "выбранное</button></form></body></html>";
    EXPECT_EQ(body_of(all_shares_page(shares, "B&ID")), expected);
}

// The name "&amp;" becomes "&amp;amp;", which shows the name is escaped once as plain text and
// never treated as markup.
TEST(BrowsePage, AllSharesPageEscapesShareNames) {
    // A share's name is the name of a file on disk: markup in it stays text.
    SharesMap shares;
    Share file;
    file.id = "F1";
    file.name = "<i onmouseover=x>Tom &amp; Jerry's \"best\"<i>.txt";
    file.subdomain = "demo";
    file.size = 1;
    insert_share(shares, file);
    std::string page = body_of(all_shares_page(shares, "B"));
    std::string escaped =
        "&lt;i onmouseover=x&gt;Tom &amp;amp; Jerry&#39;s &quot;best&quot;&lt;i&gt;.txt";
    EXPECT_NE(page.find("aria-label=\"выбрать " + escaped +
                        "\"><a class=\"n\" "
                        "href=\"/files?id=F1\">" +
                        escaped + "</a>"),
              std::string::npos)
        << page;
    // Neither the opening "<i " tag nor the bare "<i>" tag may appear anywhere on the page.
    EXPECT_EQ(page.find("<i "), std::string::npos) << page;
    EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
}

// The budget counts directory entries read. The same folder is passed as both path arguments with
// an empty relative part.
TEST(FolderSize, LinksOutOfTheShareAreNotCountedLinksInsideAre) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    Fixture f(/*links=*/true);
    std::uint64_t budget = SIZE_WALK_BUDGET;
    // sub (1536) + inside -> sub (1536) + a"b (10) + link.txt (10) + Яблоко (2048); the
    // hidden file, the links out and the dangling link count nothing.
    SizeInfo s = folder_size(f.root, f.root, "", budget);
    EXPECT_EQ(s, (SizeInfo{true, true, 5140}));
    // Entries read: 9 at the top, 1 in sub, 1 through inside.
    EXPECT_EQ(budget, SIZE_WALK_BUDGET - 11);
}

// The root's folder d holds f0 (100 bytes). d/up points back to the root, and l1 and l2 both point
// to d. The expected 200 is d's file counted directly plus once through l1; l2 and the cycle
// through up add nothing, and the walk still ends complete.
TEST(FolderSize, LinkCyclesAndRepeatedTargetsAreWalkedOnce) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    TempDir tmp;
    fs::path root = tmp.path() / "r";
    fill(root / "d", 1, 100);
    fs::create_directory_symlink(root, root / "d" / "up"); // back to the start
    fs::create_directory_symlink(root / "d", root / "l1"); // counted again through the link
    fs::create_directory_symlink(root / "d", root / "l2"); // a second link to the same target
    std::uint64_t budget = SIZE_WALK_BUDGET;
    SizeInfo s = folder_size(root, root, "", budget);
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.bytes, 200u);
}

TEST(FolderSize, BudgetIsSharedAndBoundsTheWalk) {
    // HostTempDir is used here instead of TempDir, which the other tests use.
    test::HostTempDir tmp;
    fill(tmp.path() / "exact", 10000);
    fill(tmp.path() / "over", 10001);
    fill(tmp.path() / "later", 1);
    fs::create_directories(tmp.path() / "empty");

    // One budget is passed to several walks in turn, and each walk leaves it reduced for the next.
    std::uint64_t budget = SIZE_WALK_BUDGET;
    SizeInfo exact = folder_size(tmp.path() / "exact", tmp.path() / "exact", "", budget);
    EXPECT_EQ(exact, (SizeInfo{true, true, 10000}));
    // Reading the 10000 entries uses the budget up exactly, and the walk still counts as complete.
    EXPECT_EQ(budget, 0u);
    // With the budget at zero nothing is read: walked and incomplete with 0 bytes, shown as
    // "много".
    SizeInfo later = folder_size(tmp.path() / "later", tmp.path() / "later", "", budget);
    EXPECT_EQ(size_text(later), "много");
    // An empty folder reads no entries, so even a zero budget leaves it complete at "0 Б".
    SizeInfo empty = folder_size(tmp.path() / "empty", tmp.path() / "empty", "", budget);
    EXPECT_EQ(size_text(empty), "0 Б");

    budget = SIZE_WALK_BUDGET;
    SizeInfo over = folder_size(tmp.path() / "over", tmp.path() / "over", "", budget);
    // The walk stops after 10000 of the 10001 one-byte files, leaving 10000 bytes, incomplete.
    // 10000/1024 = 9.77, shown as "≥ 9.8 КБ".
    EXPECT_EQ(over, (SizeInfo{true, false, 10000}));
    EXPECT_EQ(size_text(over), "≥ 9.8 КБ");
}

// A listing holds at most 2000 rows. Exactly 2000 entries is not truncated, while 2001 is, and
// that adds a note after the form. The same budget serves both calls.
TEST(ListFolder, ListingLimitAndTruncation) {
    TempDir tmp;
    fill(tmp.path() / "full", 2000);
    fill(tmp.path() / "over", 2001);
    std::uint64_t budget = SIZE_WALK_BUDGET;
    auto full =
        list_folder(folder_share(tmp.path() / "full"), "", opened(tmp.path() / "full"), budget);
    EXPECT_EQ(full.entries.size(), 2000u);
    EXPECT_FALSE(full.truncated);
    auto over =
        list_folder(folder_share(tmp.path() / "over"), "", opened(tmp.path() / "over"), budget);
    EXPECT_EQ(over.entries.size(), 2000u);
    EXPECT_TRUE(over.truncated);
    std::string page =
        body_of(folder_page(folder_share(tmp.path() / "over"), "", opened(tmp.path() / "over")));
    EXPECT_TRUE(page.ends_with("</form><div class=\"note\">Показаны первые 2000 элементов — папка "
                               "больше.</div></body></html>"));
    EXPECT_EQ(
        body_of(folder_page(folder_share(tmp.path() / "full"), "", opened(tmp.path() / "full")))
            .find("class=\"note\""),
        std::string::npos);
}

// Hidden entries use up listing slots even though they produce no rows. 2001 hidden files fill all
// 2000 slots, so the listing is truncated yet empty. The page then shows the empty text and not
// the truncation note.
TEST(ListFolder, HiddenEntriesUseSlots) {
    TempDir tmp;
    fs::path dir = tmp.path() / "h";
    fill(dir, 2001, 1, ".h");
    std::uint64_t budget = SIZE_WALK_BUDGET;
    auto listing = list_folder(folder_share(dir), "", opened(dir), budget);
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_TRUE(listing.truncated);
    // Nothing visible among the examined entries: the empty text, and no note.
    std::string page = body_of(folder_page(folder_share(dir), "", opened(dir)));
    EXPECT_NE(page.find("<div class=\"empty\">"), std::string::npos);
    EXPECT_EQ(page.find("class=\"note\""), std::string::npos);

    write_file(dir / "visible", 1);
    fs::path mixed = tmp.path() / "m";
    // With 1990 hidden and 20 visible files the listing is truncated, and at most 20 rows can
    // appear, depending on which entries fall into the 2000 examined slots.
    fill(mixed, 1990, 1, ".h");
    fill(mixed, 20, 1, "v");
    auto some = list_folder(folder_share(mixed), "", opened(mixed), budget);
    EXPECT_TRUE(some.truncated);
    EXPECT_LE(some.entries.size(), 20u);
}

// The rows of a real folder, against listing_order applied to the names in
// the order the folder lists them: long keys that share their first sixteen
// bytes, keys that are prefixes of others, and names equal once lower-cased.
TEST(ListFolder, RowsComeInListingOrderEqualNamesInTheFolderOrder) {
    TempDir tmp;
    fs::path dir = tmp.path() / "order";
    fs::create_directories(dir);
    for (const char* name :
         {"a-very-long-prefix-x2.txt", "a-very-long-prefix-x10.txt", "A-VERY-LONG-PREFIX-X2.txt",
          "0123456789abcdef", "0123456789abcdefg", "0123456789ABCDEF", "0123456789abcde",
          "Длинное имя файла номер 1", "длинное имя файла номер 1", "длинное имя файла номер 2",
          "Report.txt", "report.txt", "ab", "abc", "b"})
        write_file(dir / platform::path_from_utf8(name), 1);
    // "ADIR-but-longer-than-sixteen" matches "adir" in its first bytes once lower-cased and runs
    // past sixteen bytes, which exercises folder keys as well.
    for (const char* name : {"Zdir", "adir", "ADIR-but-longer-than-sixteen"})
        fs::create_directory(dir / name);

    std::vector<ListingEntry> expected;
    // The callback returns true to keep enumerating. The expected rows start in the folder's own
    // enumeration order, so the stable sort leaves equal names in that order.
    platform::for_each_dir_entry(dir, [&](std::string_view name, auto) {
        ListingEntry e;
        e.name = std::string(name);
        e.is_dir = fs::is_directory(dir / platform::path_from_utf8(e.name));
        expected.push_back(std::move(e));
        return true;
    });
    std::stable_sort(expected.begin(), expected.end(), listing_order);

    std::uint64_t budget = SIZE_WALK_BUDGET;
    auto listing = list_folder(folder_share(dir), "", opened(dir), budget);
    ASSERT_EQ(listing.entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listing.entries[i].name, expected[i].name) << "row " << i;
        // In a folder listing the checkbox value is the entry's name itself.
        EXPECT_EQ(listing.entries[i].value, expected[i].name) << "row " << i;
        // The href is built with component encoding of the name; since none of these names holds a
        // slash, that matches the path encoding.
        EXPECT_EQ(listing.entries[i].href,
                  "/files?id=Zm9v_-bar&path=" + encode_url_component(expected[i].name))
            << "row " << i;
    }
}

// The folder is opened first and then removed from disk. Listing through the Resolved it already
// holds yields no rows and no truncation, not an error.
TEST(ListFolder, AFolderRemovedOnceOpenedListsEmpty) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "gone");
    Resolved dir = opened(tmp.path() / "gone");
    fs::remove(tmp.path() / "gone");
    std::uint64_t budget = SIZE_WALK_BUDGET;
    // The share is the parent folder and "gone" is the relative path under it.
    auto listing = list_folder(folder_share(tmp.path()), "gone", dir, budget);
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_FALSE(listing.truncated);
}

} // namespace
} // namespace quillow

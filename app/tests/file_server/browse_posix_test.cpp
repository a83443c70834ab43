// Names that Windows forbids (<, >, ") can only be made here; the page must
// escape them in every place a name appears.
#include "file_server/browse.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "file_server/responses.hpp"

#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;

TEST(BrowsePage, NamesWindowsForbidsAreEscapedEverywhere) {
    test::TempDir tmp;
    fs::path root = tmp.path() / "r";
    fs::create_directories(root / "sub<&>");
    std::ofstream(root / "sub<&>" / "a\"b>.txt", std::ios::binary) << "0123456789";
    Share share;
    share.id = "Zm9v_-bar";
    share.name = "r";
    share.path = root;
    share.is_dir = true;
    auto dir = open_under_root(root / "sub<&>", "");
    ASSERT_TRUE(dir);
    std::string expected =
        std::string(PAGE_HEAD) + "r — sub&lt;&amp;&gt;</title>" + std::string(PAGE_STYLE) +
        "</head><body><a class=\"back\" href=\"/files?id=Zm9v_-bar\">&larr; назад</a>"
        "<h1>r — sub&lt;&amp;&gt;</h1>"
        "<div class=\"hint\"><a href=\"/files?id=Zm9v_-bar&amp;path=sub%3C%26%3E&amp;zip=1\">"
        "скачать эту папку одним архивом (.zip)</a></div>"
        "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
        "внизу.</div>"
        "<form method=\"get\" action=\"/files\"><input type=\"hidden\" name=\"id\" "
        "value=\"Zm9v_-bar\">"
        "<input type=\"hidden\" name=\"path\" value=\"sub&lt;&amp;&gt;\"><ul>"
        "<li><input type=\"checkbox\" name=\"sel\" value=\"a&quot;b&gt;.txt\" id=\"pick0\" "
        "aria-label=\"выбрать a&quot;b&gt;.txt\"><a class=\"n\" href=\"/files?id=Zm9v_-bar&amp;"
        "path=sub%3C%26%3E/a%22b%3E.txt\">a&quot;b&gt;.txt</a><span class=\"s\">10 Б</span></li>"
        "</ul><button class=\"dl-all\" type=\"submit\">Скачать выбранное</button></form>"
        "</body></html>";
    EXPECT_EQ(std::get<std::string>(folder_page(share, "sub<&>", *dir).body), expected);
}

} // namespace
} // namespace quillow

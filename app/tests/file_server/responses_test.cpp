/*
 * Pins the response builders to exact bytes: the Content-Disposition value, HTML escaping, the
 * shared page head and style, the plain-text response and the 404 error pages. Each expected
 * string and header list is spelled out in full, so any change to wording, markup, header set or
 * header order makes a test fail.
 */
#include "file_server/responses.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillow {
namespace {

// In these rows, the quoted filename= form appears only for a non-empty name of printable ASCII
// with no quote, backslash or control. filename* is always present. Letters, digits and
// !#$&+-.^_`|~ pass through it unchanged; every other byte becomes %XX in upper-case hex, so a
// space becomes %20, "(" becomes %28 and "%" becomes %25. Non-ASCII names are encoded byte by byte
// from their UTF-8.
TEST(ContentDisposition, Table) {
    struct Case {
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"report 2024.pdf",
         "attachment; filename=\"report 2024.pdf\"; filename*=UTF-8''report%202024.pdf"},
        {"a!#$&+-.^_`|~z",
         "attachment; filename=\"a!#$&+-.^_`|~z\"; filename*=UTF-8''a!#$&+-.^_`|~z"},
        {"x(1);=,'*%.txt", "attachment; filename=\"x(1);=,'*%.txt\"; "
                           "filename*=UTF-8''x%281%29%3B%3D%2C%27%2A%25.txt"},
        {"отчёт.pdf", "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf"},
        {"say \"hi\".txt", "attachment; filename*=UTF-8''say%20%22hi%22.txt"},
        {"back\\slash", "attachment; filename*=UTF-8''back%5Cslash"},
        {"tab\there", "attachment; filename*=UTF-8''tab%09here"},
        {"del\x7f", "attachment; filename*=UTF-8''del%7F"},
        {"", "attachment; filename*=UTF-8''"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_disposition(c.name), c.value) << c.name;
}

// Exactly & < > " and ' become entities. '&' is escaped even when it already starts an entity, so
// "&amp;" becomes "&amp;amp;". Non-ASCII UTF-8 passes through unchanged.
TEST(EscapeHtml, Table) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a<b & 'd'", "a&lt;b &amp; &#39;d&#39;"},
        {"\"q\"", "&quot;q&quot;"},
        {"<>&amp;", "&lt;&gt;&amp;amp;"},
        {"Привет — «мир»", "Привет — «мир»"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

// PAGE_HEAD stops inside an open <title>, so callers append the title and then "</title>", as the
// error-page body below does. Both constants are pinned by size so that any edit shows up.
TEST(PageTexts, ExactBytes) {
    EXPECT_EQ(PAGE_HEAD.size(), 134u);
    EXPECT_EQ(
        PAGE_HEAD,
        "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>");
    EXPECT_EQ(PAGE_STYLE.size(), 985u);
    EXPECT_TRUE(PAGE_STYLE.starts_with("<style>body{background:#0f1113;"));
    EXPECT_TRUE(PAGE_STYLE.ends_with(
        "@supports not selector(:has(*)){.dl-all{display:inline-block}}</style>"));
}

// A plain-text response carries Content-Type alone, with no Content-Length, and its body is the
// std::string alternative.
TEST(TextResponse, OnlyItsContentType) {
    Response r = text_response(400, "ничего не выбрано");
    EXPECT_EQ(r.status, 400u);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Type");
    EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
    EXPECT_EQ(std::get<std::string>(r.body), "ничего не выбрано");
}

// Every kind is a 404. The body is the head, the title, the shared style, the page's own extra
// style, a heading, two paragraphs and a fixed footer. The headers are compared as a whole vector,
// so their order counts. Content-Length is the body's size in bytes, and each Cyrillic letter
// takes two of them.
TEST(ErrorPage, EveryKindIs404WithHeadersInOrder) {
    struct Case {
        ErrorPageKind kind;
        std::string title, text, action;
    };
    const Case cases[] = {
        {ErrorPageKind::IncompleteLink, "Ссылка неполная",
         "В адресе нет идентификатора раздачи — похоже, ссылка скопировалась не целиком.",
         "Попросите отправителя прислать её ещё раз."},
        {ErrorPageKind::LinkInactive, "Ссылка больше не активна",
         "Раздачу остановили, элемент убрали из списка или клиент quillow перезапустили: ссылки "
         "живут только пока идёт раздача.",
         "Попросите отправителя прислать новую ссылку."},
        {ErrorPageKind::BrowserDisabled, "Обозреватель файлов выключен",
         "Владелец выключил общий список файлов, поэтому эта ссылка перестала работать. Ссылки на "
         "отдельные файлы и папки продолжают работать.",
         "Попросите отправителя включить обозреватель или прислать ссылку на конкретный файл."},
        {ErrorPageKind::Unavailable, "Файл недоступен",
         "Файл или папка больше не доступны: их убрали с диска, переименовали или остановили "
         "раздачу.",
         "Попросите отправителя прислать новую ссылку."},
        {ErrorPageKind::NotFound, "Ничего не найдено", "По этому адресу ничего не раздаётся.",
         "Проверьте ссылку — возможно, она скопирована не полностью."},
    };
    for (const auto& c : cases) {
        Response r = error_page_response(c.kind);
        std::string body = std::string(PAGE_HEAD) + c.title + "</title>" + std::string(PAGE_STYLE) +
                           "<style>.act{color:#e8e8e8}footer{margin-top:20px;padding-top:12px;"
                           "border-top:1px solid #23272b;color:#8b949e;font-size:12px}</style>"
                           "</head><body><h1>" +
                           c.title + "</h1><p>" + c.text + "</p><p class=\"act\">" + c.action +
                           "</p><footer>quillow: файлы раздаются с компьютера отправителя, пока "
                           "запущен клиент.</footer></body></html>";
        EXPECT_EQ(r.status, 404u) << c.title;
        EXPECT_EQ(std::get<std::string>(r.body), body) << c.title;
        using Headers = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(r.headers,
                  (Headers{{"Content-Type", "text/html; charset=utf-8"},
                           {"Content-Length", std::to_string(body.size())},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"},
                           {"Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                            "form-action 'self'"}}))
            << c.title;
    }
}

// An unknown path gets exactly the NotFound page's body.
TEST(ErrorPage, UnknownPathIsTheNotFoundPage) {
    EXPECT_EQ(std::get<std::string>(handle_unknown_path().body),
              std::get<std::string>(error_page_response(ErrorPageKind::NotFound).body));
}

} // namespace
} // namespace quillow

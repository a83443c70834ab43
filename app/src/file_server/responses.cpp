/*
 * Builds the fixed parts of the server's answers: plain-text and HTML 404 responses, the
 * Content-Disposition value of a download, and the HTML escaping that pages use. An error page
 * joins the shared PAGE_HEAD and PAGE_STYLE with the title, text and action that page_text gives
 * for its kind, each passed through escape_html. Every builder returns a fresh Response or string
 * and keeps no state between calls.
 */
#include "file_server/responses.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quillow {

const std::string_view PAGE_HEAD =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>";

const std::string_view PAGE_STYLE =
    "<style>body{background:#0f1113;color:#e8e8e8;font:14px/1.5 system-ui,sans-serif;margin:0;"
    "padding:24px}h1{font-size:18px;margin:0 0 4px;overflow-wrap:anywhere}a{color:#5fd3c4;"
    "text-decoration:none}a:hover{text-decoration:underline}.hint{color:#8b949e;font-size:12px;"
    "margin:6px 0 0}ul{list-style:none;margin:16px 0 0;padding:0}li{display:flex;gap:10px;"
    "align-items:baseline;padding:8px 0;border-top:1px solid #23272b}li input{flex:none;"
    "width:15px;height:15px;accent-color:#5fd3c4;cursor:pointer}.n{flex:1;min-width:0;"
    "overflow-wrap:anywhere}.s{color:#8b949e;font-size:12px;white-space:nowrap}.back{display:"
    "inline-block;margin-bottom:8px;color:#8b949e}.empty,.note{color:#8b949e;margin-top:16px}"
    "form{margin:0}.dl-all{display:none;margin-top:18px;padding:10px 18px;border:0;"
    "border-radius:8px;background:#5fd3c4;color:#08211f;font:inherit;font-weight:600;cursor:"
    "pointer}form:has(input:checked) .dl-all{display:inline-block}@supports not "
    "selector(:has(*)){.dl-all{display:inline-block}}</style>";

namespace {

struct PageText {
    std::string_view title;
    std::string_view text;
    std::string_view action;
};

// Maps each kind to its Russian title, explanation and suggested action. The final empty return is
// reached only for a value outside the enum.
PageText page_text(ErrorPageKind kind) {
    switch (kind) {
    case ErrorPageKind::IncompleteLink:
        return {"Ссылка неполная",
                "В адресе нет идентификатора раздачи — похоже, ссылка скопировалась не целиком.",
                "Попросите отправителя прислать её ещё раз."};
    case ErrorPageKind::LinkInactive:
        return {"Ссылка больше не активна",
                "Раздачу остановили, элемент убрали из списка или клиент quillow перезапустили: "
                "ссылки живут только пока идёт раздача.",
                "Попросите отправителя прислать новую ссылку."};
    case ErrorPageKind::BrowserDisabled:
        return {"Обозреватель файлов выключен",
                "Владелец выключил общий список файлов, поэтому эта ссылка перестала работать. "
                "Ссылки на отдельные файлы и папки продолжают работать.",
                "Попросите отправителя включить обозреватель или прислать ссылку на конкретный "
                "файл."};
    case ErrorPageKind::Unavailable:
        return {"Файл недоступен",
                "Файл или папка больше не доступны: их убрали с диска, переименовали или "
                "остановили раздачу.",
                "Попросите отправителя прислать новую ссылку."};
    case ErrorPageKind::NotFound:
        return {"Ничего не найдено", "По этому адресу ничего не раздаётся.",
                "Проверьте ссылку — возможно, она скопирована не полностью."};
    }
    return {};
}

// Lists the bytes that go into filename* unencoded: ASCII letters, digits and the listed
// punctuation. Every other byte, including a space and each byte of a UTF-8 sequence, is
// percent-encoded.
bool kept_in_disposition(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

} // namespace

Response text_response(unsigned status, std::string message) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(message);
    return r;
}

std::string content_disposition(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The quoted filename is added only for a non-empty name of printable ASCII with no quote or
    // backslash. Any other name gets only the encoded filename* form.
    bool plain = !name.empty();
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            plain = false;
    // One buffer for the whole value: it is built for every download.
    std::string out;
    // In the worst case the name appears once in quotes and every byte again as %XX, which is four
    // bytes per name byte, plus the fixed text.
    out.reserve(64 + name.size() * 4);
    if (plain) {
        out += "attachment; filename=\"";
        out += name;
        out += "\"; filename*=UTF-8''";
    } else {
        out += "attachment; filename*=UTF-8''";
    }
    // For example, "a b.txt" gives attachment; filename="a b.txt"; filename*=UTF-8''a%20b.txt,
    // with the space sent as %20.
    for (unsigned char c : name) {
        if (kept_in_disposition(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

namespace {

// The entity of each byte that needs one; empty for the rest.
constexpr std::array<std::string_view, 256> HTML_ENTITIES = [] {
    // The table is indexed by the byte as unsigned char. The longest entry, &quot;, is six bytes,
    // which is the bound that MAX_ESCAPED_HTML gives.
    std::array<std::string_view, 256> t{};
    t['"'] = "&quot;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}();

// True when a byte of the eight in `w` is one of " & ' < >.
constexpr bool needs_entity(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto has = [&](unsigned char c) {
        // The XOR turns each byte equal to c into zero. Then (v - ones) & ~v & highs sets a high
        // bit when some byte of v is zero, so the result is true exactly when one of the eight
        // bytes is c.
        std::uint64_t v = w ^ (ones * c);
        return ((v - ones) & ~v & highs) != 0;
    };
    return has('"') | has('&') | has('\'') | has('<') | has('>');
}

} // namespace

char* write_escaped_html(char* out, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    auto one = [&](unsigned char c) {
        std::string_view entity = HTML_ENTITIES[c];
        if (entity.empty()) {
            *out++ = static_cast<char>(c);
            return;
        }
        std::memcpy(out, entity.data(), entity.size());
        out += entity.size();
    };
    // Most text needs no entity: eight bytes are tested and copied at once.
    while (end - p >= 8) {
        std::uint64_t w;
        // memcpy reads the eight bytes whatever the alignment of p. Byte order does not matter
        // because every byte is tested alike.
        std::memcpy(&w, p, 8);
        if (!needs_entity(w)) {
            std::memcpy(out, p, 8);
            out += 8;
            p += 8;
            continue;
        }
        // A word with at least one special byte is escaped byte by byte, and the scan then resumes
        // with the next eight bytes.
        for (const char* stop = p + 8; p != stop; ++p)
            one(static_cast<unsigned char>(*p));
    }
    // The last zero to seven bytes go through the same per-byte path.
    for (; p != end; ++p)
        one(static_cast<unsigned char>(*p));
    return out;
}

void append_escaped_html(std::string& out, std::string_view text) {
    std::size_t at = out.size();
    // Grows the string by the worst case of six bytes per input byte, lets write_escaped_html fill
    // it, and keeps only what was written. For example, "a<b" appended to a 10-byte string grows
    // it to 28 bytes, and it ends at 16.
    out.resize_and_overwrite(at + MAX_ESCAPED_HTML * text.size(), [&](char* p, std::size_t) {
        return static_cast<std::size_t>(write_escaped_html(p + at, text) - p);
    });
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_html(out, text);
    return out;
}

Response error_page_response(ErrorPageKind kind) {
    PageText t = page_text(kind);
    // The title is escaped once and used twice, in the title element and in the h1.
    std::string title = escape_html(t.title);
    std::string body;
    body += PAGE_HEAD;
    body += title;
    body += "</title>";
    body += PAGE_STYLE;
    body += "<style>.act{color:#e8e8e8}footer{margin-top:20px;padding-top:12px;border-top:1px "
            "solid #23272b;color:#8b949e;font-size:12px}</style></head><body><h1>";
    body += title;
    body += "</h1><p>";
    body += escape_html(t.text);
    body += "</p><p class=\"act\">";
    body += escape_html(t.action);
    body += "</p><footer>quillow: файлы раздаются с компьютера отправителя, пока запущен "
            "клиент.</footer></body></html>";

    Response r;
    // Every kind gets status 404. Content-Length is set here, so status_line_and_headers adds
    // none.
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Content-Security-Policy", std::string(PAGE_CSP));
    r.body = std::move(body);
    return r;
}

Response handle_unknown_path() {
    return error_page_response(ErrorPageKind::NotFound);
}

} // namespace quillow

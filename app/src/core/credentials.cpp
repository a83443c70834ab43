/*
 * Stores and reads back a saved sign-in, a domain with its token, kept as a two-field JSON object
 * in "auth.json" under the app's data folder. save_authtoken seals the token through the
 * platform's data protection, or keeps it in the clear when no key store exists, then makes the
 * folder private and writes the file. load_authtoken requires a small regular file of valid UTF-8,
 * parses it with SavedAuthReader, unseals the token and returns the pair as JSON. clear_authtoken
 * removes the file. SavedAuthReader is a strict reader whose errors give a line and column.
 */
#include "core/credentials.hpp"

#include <charconv>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/app_paths.hpp"
#include "platform/data_protection.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace quillow {

namespace {

// The reader of "auth.json". Its errors name what went wrong and where
// reading stopped: line from 1, column = bytes read on that line (0 before
// the first). Errors found at a byte that was looked at but not taken count
// that byte too.
class SavedAuthReader {
public:
    // The reader only borrows the text, which must outlive read(); pos_ is never reset, so one
    // reader serves one read.
    explicit SavedAuthReader(std::string_view text) : text_(text) {}

    std::expected<SavedAuth, std::string> read() {
        skip_ws();
        if (at_end())
            return fail_peek("EOF while parsing a value");
        // A top-level value that is no object is still read through, so a syntax error inside it
        // is reported first. Otherwise [1] gives "invalid type: sequence, expected struct
        // SavedAuth", placed just after the value.
        if (peek() != '{') {
            auto kind = skip_value_for_type(1);
            if (!kind)
                return std::unexpected(kind.error());
            return fail("invalid type: " + *kind + ", expected struct SavedAuth");
        }
        ++pos_;
        std::optional<std::string> domain;
        std::optional<std::string> authtoken;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end())
                return fail_peek("EOF while parsing an object");
            if (peek() == '}')
                break;
            // Every member after the first must follow a comma: {"domain":"a" "x":1} fails with
            // "expected `,` or `}`".
            if (!first) {
                if (peek() != ',')
                    return fail_peek("expected `,` or `}`");
                ++pos_;
                skip_ws();
            }
            first = false;
            if (at_end())
                return fail_peek("EOF while parsing a value");
            // E.g. {"domain":"a",} stops here with "trailing comma".
            if (peek() == '}')
                return fail_peek("trailing comma");
            if (peek() != '"')
                return fail_peek("key must be a string");
            auto key = read_string();
            if (!key)
                return std::unexpected(key.error());
            // Only "domain" and "authtoken" have a slot. Any other key is skipped below and may
            // appear any number of times.
            std::optional<std::string>* field = nullptr;
            if (*key == "domain")
                field = &domain;
            if (*key == "authtoken")
                field = &authtoken;
            // A second "domain" or "authtoken" fails even with an equal value; the position is
            // just after the key's closing quote.
            if (field != nullptr && field->has_value())
                return fail("duplicate field `" + *key + "`");
            if (auto colon = read_colon(); !colon)
                return std::unexpected(colon.error());
            // An unknown member's value is still syntax-checked, at depth 2, so nesting inside it
            // counts from the top object.
            if (field == nullptr) {
                if (auto skipped = skip_value(2); !skipped)
                    return std::unexpected(skipped.error());
                continue;
            }
            // Both known fields must be strings: null or a number there is a type error, not a
            // missing field.
            auto value = read_string_value();
            if (!value)
                return std::unexpected(value.error());
            *field = std::move(*value);
        }
        ++pos_; // the closing brace
        // Missing fields are checked only after the closing brace, so a syntax error anywhere in
        // the object is reported instead.
        if (!domain)
            return fail("missing field `domain`");
        if (!authtoken)
            return fail("missing field `authtoken`");
        // Only whitespace may follow the object; anything else is "trailing characters".
        skip_ws();
        if (!at_end())
            return fail_peek("trailing characters");
        return SavedAuth{std::move(*domain), std::move(*authtoken)};
    }

private:
    // The deepest container level skip_value accepts: the top object is level 1 and its members'
    // values level 2, so a container at 128 passes and one at 129 fails.
    static constexpr int max_depth = 128;

    // peek() requires !at_end(); every caller checks that first.
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // JSON's four whitespace bytes only; any other byte ends the run.
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    std::string position_text(std::size_t index) const {
        std::size_t line_start = 0;
        std::size_t line = 1;
        for (std::size_t i = 0; i < index; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
    }

    std::unexpected<std::string> fail(const std::string& what) const {
        return std::unexpected(what + position_text(pos_));
    }
    std::unexpected<std::string> fail_peek(const std::string& what) const {
        return std::unexpected(what + position_text(std::min(text_.size(), pos_ + 1)));
    }

    // Whitespace may come before the colon; the reader of the value skips whitespace after it.
    std::expected<void, std::string> read_colon() {
        skip_ws();
        if (at_end())
            return fail_peek("EOF while parsing an object");
        if (peek() != ':')
            return fail_peek("expected `:`");
        ++pos_;
        return {};
    }

    // A value that is not a string is still read in full for its kind, e.g. 5 gives "invalid type:
    // integer `5`, expected a string".
    std::expected<std::string, std::string> read_string_value() {
        skip_ws();
        if (at_end())
            return fail_peek("EOF while parsing a value");
        if (peek() == '"')
            return read_string();
        auto kind = skip_value_for_type(2);
        if (!kind)
            return std::unexpected(kind.error());
        return fail("invalid type: " + *kind + ", expected a string");
    }

    // One byte below 0x80, two below 0x800, three below 0x10000, else four; e.g. 0xE9 gives 0xC3
    // 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Consumes exactly four bytes, in either case: "00e9" gives 0xE9. An error's position is just
    // after the byte that failed.
    std::expected<std::uint32_t, std::string> read_hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail("EOF while parsing a string");
            char c = text_[pos_++];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                return fail("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // At the opening quote. The text is valid UTF-8 already.
    std::expected<std::string, std::string> read_string() {
        // Steps over the opening quote; the caller has seen it.
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end())
                return fail("EOF while parsing a string");
            char c = text_[pos_++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            // Other bytes, multi-byte UTF-8 included, are copied as they are; load_authtoken has
            // checked the UTF-8 before reading.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end())
                return fail("EOF while parsing a string");
            char e = text_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit)
                    return std::unexpected(unit.error());
                std::uint32_t cp = *unit;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (at_end())
                        return fail("EOF while parsing a string");
                    if (text_[pos_++] != '\\')
                        return fail("unexpected end of hex escape");
                    if (at_end())
                        return fail("EOF while parsing a string");
                    if (text_[pos_++] != 'u')
                        return fail("unexpected end of hex escape");
                    auto low = read_hex4();
                    if (!low)
                        return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return fail("invalid escape");
            }
        }
    }

    // The first letter is already consumed, so only the rest is compared: "nul" at the end fails
    // with EOF, "nulx" with "expected ident".
    std::expected<void, std::string> expect_word(std::string_view word) {
        for (char c : word.substr(1)) {
            if (at_end())
                return fail("EOF while parsing a value");
            if (text_[pos_++] != c)
                return fail("expected ident");
        }
        return {};
    }

    // A number's text; `integral` tells whether it has no fraction or exponent.
    std::expected<std::string_view, std::string> read_number(bool& integral) {
        // Follows JSON's number grammar: an optional minus, then 0 or a digit run not starting
        // with 0, then an optional fraction and exponent, each needing a digit. So "01", "1." and
        // "1e" fail. pos_ stops at the first byte outside the number, and the caller judges what
        // follows.
        std::size_t start = pos_;
        integral = true;
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') {
            ++pos_;
            if (at_end())
                return fail_peek("EOF while parsing a value");
            if (!digit())
                return fail_peek("invalid number");
        }
        if (peek() == '0') {
            ++pos_;
            if (digit())
                return fail_peek("invalid number");
        } else {
            while (digit())
                ++pos_;
        }
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (at_end())
                return fail_peek("EOF while parsing a value");
            if (!digit())
                return fail_peek("invalid number");
            while (digit())
                ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            if (at_end())
                return fail_peek("EOF while parsing a value");
            if (!digit())
                return fail_peek("invalid number");
            while (digit())
                ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // Reads one value whatever it is and names its kind for a type error.
    std::expected<std::string, std::string> skip_value_for_type(int depth) {
        // peek() needs pos_ inside the text; every caller has checked at_end() just before.
        char c = peek();
        switch (c) {
        case '"': {
            auto s = read_string();
            if (!s)
                return std::unexpected(s.error());
            return "string " + nlohmann::json(*s).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
        }
        case 't':
        case 'f':
        case 'n': {
            // Words are chosen by their first letter, so "nope" fails with "expected ident" rather
            // than "expected value".
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            ++pos_;
            if (auto ok = expect_word(word); !ok)
                return std::unexpected(ok.error());
            return c == 'n' ? std::string("null") : "boolean `" + std::string(word) + "`";
        }
        case '[':
        case '{': {
            if (auto ok = skip_value(depth); !ok)
                return std::unexpected(ok.error());
            return std::string(c == '[' ? "sequence" : "map");
        }
        default:
            break;
        }
        // Integers keep their text as written, e.g. "-0" gives "integer `-0`". Numbers with a
        // fraction or exponent are parsed and printed again in shortest form, so "1.50" reads
        // "floating point `1.5`".
        if (c == '-' || (c >= '0' && c <= '9')) {
            bool integral = true;
            auto number = read_number(integral);
            if (!number)
                return std::unexpected(number.error());
            if (integral)
                return "integer `" + std::string(*number) + "`";
            double value = 0;
            std::from_chars(number->data(), number->data() + number->size(), value);
            char buf[64];
            auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
            return "floating point `" + std::string(buf, end) + "`";
        }
        // Any other byte, such as a letter other than t, f or n, starts no value.
        return fail_peek("expected value");
    }

    // Skips one value of any kind, checking its syntax.
    std::expected<void, std::string> skip_value(int depth) {
        // Containers are opened here after the depth check; scalars fall through to
        // skip_value_for_type.
        skip_ws();
        if (at_end())
            return fail_peek("EOF while parsing a value");
        char c = peek();
        if (c == '[' || c == '{') {
            // The inner values of a container at depth d are read at d + 1, so each level of
            // nesting costs one step toward max_depth.
            if (depth > max_depth)
                return fail_peek("recursion limit exceeded");
            ++pos_;
            return c == '[' ? skip_array(depth) : skip_object(depth);
        }
        auto kind = skip_value_for_type(depth);
        if (!kind)
            return std::unexpected(kind.error());
        return {};
    }

    // Called just past '['; "[]" ends at once.
    std::expected<void, std::string> skip_array(int depth) {
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return {};
        }
        for (;;) {
            if (auto ok = skip_value(depth + 1); !ok)
                return ok;
            skip_ws();
            if (at_end())
                return fail_peek("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                return {};
            }
            if (peek() != ',')
                return fail_peek("expected `,` or `]`");
            ++pos_;
            skip_ws();
            // "[1,]" is rejected here, before another value is tried.
            if (!at_end() && peek() == ']')
                return fail_peek("trailing comma");
        }
    }

    // Called just past '{'; keys are syntax-checked and then dropped.
    std::expected<void, std::string> skip_object(int depth) {
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end())
                return fail_peek("EOF while parsing an object");
            // first tells "{}" apart from a '}' straight after a comma.
            if (peek() == '}') {
                if (!first)
                    return fail_peek("trailing comma");
                ++pos_;
                return {};
            }
            if (peek() != '"')
                return fail_peek("key must be a string");
            if (auto key = read_string(); !key)
                return std::unexpected(key.error());
            if (auto colon = read_colon(); !colon)
                return colon;
            if (auto ok = skip_value(depth + 1); !ok)
                return ok;
            skip_ws();
            if (at_end())
                return fail_peek("EOF while parsing an object");
            if (peek() == '}') {
                ++pos_;
                return {};
            }
            if (peek() != ',')
                return fail_peek("expected `,` or `}`");
            ++pos_;
            first = false;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Whether the path names something, links followed. Any failure counts as
// nothing there.
bool exists_following_links(const std::filesystem::path& path) {
    return platform::metadata(path).has_value();
}

// A saved sign-in is a few hundred bytes; anything larger, or anything but a
// regular file (a device, a pipe, a folder), is not ours to read.
constexpr std::uint64_t max_auth_file = 64 * 1024;

// Goes to standard error only; load_authtoken then answers as if nothing were saved.
void note_not_read(const std::filesystem::path& path) {
    std::fprintf(stderr,
                 "quillow: %s is not a regular file of at most 64 KiB; no saved sign-in is read\n",
                 path.string().c_str());
}

// The file's bytes; nullopt when it is not a regular file of at most
// max_auth_file bytes, judged from the open handle too, so that nothing
// swapped in after the first look is read.
std::expected<std::optional<std::string>, std::string>
read_bounded_file(const std::filesystem::path& path) {
    // The first look, by path; a failed look is no error here, and the open below decides.
    auto found = platform::metadata(path);
    if (found && (!found->is_file || found->size > max_auth_file))
        return std::nullopt;
    auto file = platform::File::open(path);
    if (!file)
        return std::unexpected(file.error());
    const platform::Metadata& opened = (*file)->metadata();
    if (!opened.is_file || opened.size > max_auth_file)
        return std::nullopt;
    std::string content;
    char buf[16384];
    for (;;) {
        // Reads at the offset of what was gathered so far, 16 KiB at a time, until a read returns
        // 0. A file of exactly 65536 bytes is accepted; one byte more gives nullopt.
        auto n = (*file)->read_at(content.size(), buf, sizeof buf);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return content;
        content.append(buf, *n);
        if (content.size() > max_auth_file) // grew while we read
            return std::nullopt;
    }
}

} // namespace

// Without a known data folder there is no path: "unknown path".
std::expected<std::filesystem::path, std::string> auth_file_path() {
    auto dir = platform::app_data_dir();
    if (!dir)
        return std::unexpected("unknown path");
    return *dir / "auth.json";
}

// ordered_json keeps the order, so the text reads {"domain":…,"authtoken":…}. Invalid UTF-8 is
// replaced instead of throwing.
std::string serialize_saved_auth(const SavedAuth& auth) {
    nlohmann::ordered_json object;
    object["domain"] = auth.domain;
    object["authtoken"] = auth.authtoken;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SavedAuth, std::string> parse_saved_auth(std::string_view text) {
    return SavedAuthReader(text).read();
}

// Answers JSON null on success. Each failure returns the text of the step that failed, and nothing
// after that step runs.
CommandResult save_authtoken(App&, const std::string& domain, const std::string& authtoken) {
    auto path = auth_file_path();
    if (!path)
        return std::unexpected(path.error());
    // A path with no parent leaves no folder to create or make private.
    if (!path->has_parent_path())
        return std::unexpected("bad config path");
    // Sealed before anything touches the disk: when the key store refuses
    // (a keyring left locked) nothing is written, not even the folder.
    auto sealed = platform::protect_text(authtoken);
    if (!sealed && !sealed.error().no_store)
        return std::unexpected(sealed.error().message);
    // A desktop without any key store still signs in: the token in the clear,
    // in a file that only the user can read, sealed at a later save once a
    // store is there (a token in the clear is read as it is).
    const std::string& stored = sealed ? *sealed : authtoken;
    // Both folder steps must succeed before the file is written.
    if (auto made = platform::create_private_dir(path->parent_path()); !made)
        return std::unexpected(made.error());
    if (auto made = platform::make_dir_private(path->parent_path()); !made)
        return std::unexpected(made.error());
    auto text = serialize_saved_auth(SavedAuth{domain, stored});
    if (auto written = platform::write_private_file(*path, text); !written)
        return std::unexpected(written.error());
    // The note comes after a successful write, and only when sealing was skipped for want of a key
    // store.
    if (!sealed)
        std::fprintf(stderr,
                     "quillow: %s; the token is saved in the clear in %s (readable by this user "
                     "only) and will be sealed at the next sign-in once a Secret Service runs\n",
                     sealed.error().message.c_str(), path->string().c_str());
    return nullptr;
}

// Answers null when no file exists; otherwise the saved pair as an object, with the token
// unsealed.
CommandResult load_authtoken(App&) {
    auto path = auth_file_path();
    if (!path)
        return std::unexpected(path.error());
    if (!exists_following_links(*path))
        return nullptr;
    // A folder found open to others is closed before its token is read; the
    // read goes on when that fails, as it did before.
    (void)platform::make_dir_private(path->parent_path());
    auto read = read_bounded_file(*path);
    if (!read)
        return std::unexpected(read.error());
    // Not a regular file, or over 64 KiB: noted on stderr and answered as no saved sign-in, not as
    // an error.
    if (!*read) {
        note_not_read(*path);
        return nullptr;
    }
    auto& content = *read;
    // Checked before parsing because SavedAuthReader copies string bytes unchecked.
    if (!platform::is_valid_utf8(*content))
        return std::unexpected("stream did not contain valid UTF-8");
    auto saved = parse_saved_auth(*content);
    if (!saved)
        return std::unexpected(saved.error());
    // Unsealing runs only after the whole file has parsed; if it fails, its error is returned and
    // nothing partial is.
    auto token = platform::unprotect_text(saved->authtoken);
    if (!token)
        return std::unexpected(token.error());
    saved->authtoken = std::move(*token);
    // Serialized and parsed back as ordered_json, so the answer has the file's shape, with domain
    // before authtoken.
    return nlohmann::ordered_json::parse(serialize_saved_auth(*saved));
}

// A missing file counts as cleared and answers null; only a failing removal is an error.
CommandResult clear_authtoken(App&) {
    auto path = auth_file_path();
    if (!path)
        return std::unexpected(path.error());
    if (!exists_following_links(*path))
        return nullptr;
    if (auto removed = platform::remove_file(*path); !removed)
        return std::unexpected(removed.error());
    return nullptr;
}

} // namespace quillow

/*
 * Decodes UTF-8 strictly into char32_t code points, which the public functions encode again,
 * lower-case or turn into UTF-16. Every invalid sequence becomes U+FFFD through the one decode, so
 * lossy_utf8, to_lower and is_valid_utf8 agree on what is invalid. Case mapping reads the
 * generated tables: simple and final-sigma mappings by binary search, full one-to-many mappings by
 * linear scan, and the cased and case-ignorable properties as sorted ranges. The WTF-8 pair writes
 * lone surrogates as ordinary three-byte sequences so UTF-16 names round-trip.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quillow::platform {

namespace {

struct CaseMapping {
    char32_t from;
    char32_t to;
};
// One code point that lower-cases to several: only the first `length` entries of `to` are written.
struct FullMapping {
    char32_t from;
    int length;
    char32_t to[3];
};
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "platform/text_tables.inc"

constexpr char32_t replacement = 0xFFFD;

// Binary search, so each table it is given must be sorted by `from` without duplicates; null when
// `c` has no mapping.
template <std::size_t N> const CaseMapping* find(const CaseMapping (&table)[N], char32_t c) {
    auto it = std::lower_bound(std::begin(table), std::end(table), c,
                               [](const CaseMapping& m, char32_t v) { return m.from < v; });
    return it != std::end(table) && it->from == c ? it : nullptr;
}

// Ranges must be sorted and disjoint: upper_bound finds the first range starting after `c`, and
// only the one before it can hold `c`. With {0x41,0x5A},{0x61,0x7A} and c = 0x62 the second range
// is taken, and 0x62 <= 0x7A.
template <std::size_t N> bool in(const CodeRange (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(table) && c <= std::prev(it)->last;
}

// The length of the sequence a lead byte starts (0: never a lead) and the
// range its second byte must lie in, which excludes overlong forms,
// surrogates and values above U+10FFFF.
struct Lead {
    int length;
    unsigned char lo;
    unsigned char hi;
};
Lead lead_of(unsigned char c) {
    if (c < 0x80)
        return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF)
        return {2, 0x80, 0xBF};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};
    if (c == 0xED)
        return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF)
        return {3, 0x80, 0xBF};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};
    if (c == 0xF4)
        return {4, 0x80, 0x8F};
    if (c >= 0xF1 && c <= 0xF3)
        return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// Decodes the code point at `i` and moves past it; a maximal invalid subpart
// (a lead byte and the continuation bytes that fit it) is one U+FFFD and
// clears `valid`.
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    Lead lead = lead_of(c);
    if (lead.length == 1) {
        ++i;
        return c;
    }
    if (lead.length == 0) {
        ++i;
        valid = false;
        return replacement;
    }
    // Keeps the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t cp = c & (0xFF >> (lead.length + 1));
    for (int k = 1; k < lead.length; ++k) {
        unsigned char lo = k == 1 ? lead.lo : 0x80;
        unsigned char hi = k == 1 ? lead.hi : 0xBF;
        // On a bad or missing byte, i moves past the lead and the k-1 continuation bytes that
        // fitted but not past the bad byte, which is decoded again as a start: E2 82 41 gives one
        // U+FFFD, then 'A'; E2 82 at the end gives one U+FFFD.
        if (i + k >= s.size() || byte(i + k) < lo || byte(i + k) > hi) {
            i += k;
            valid = false;
            return replacement;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += lead.length;
    return cp;
}

// Writes the shortest form for `c`, which must not exceed 0x10FFFF; a surrogate value gets the
// three-byte form that strict decoding refuses, which utf16_to_wtf8 relies on.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::vector<char32_t> decode_all(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    bool valid = true;
    for (std::size_t i = 0; i < s.size();)
        out.push_back(decode(s, i, valid));
    return out;
}

// A character that is case-ignorable is skipped even when it is also cased
// (U+0345), as ICU does.
bool cased_before(const std::vector<char32_t>& text, std::size_t at) {
    // Walks back from at-1 to 0; the unsigned count stops before wrapping.
    for (std::size_t k = at; k-- > 0;) {
        if (in(case_ignorable, text[k]))
            continue;
        return in(cased, text[k]);
    }
    return false;
}

bool cased_after(const std::vector<char32_t>& text, std::size_t at) {
    for (std::size_t k = at + 1; k < text.size(); ++k) {
        if (in(case_ignorable, text[k]))
            continue;
        return in(cased, text[k]);
    }
    return false;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size();)
        encode(decode(bytes, i, valid), out);
    return out;
}

std::string to_lower(std::string_view utf8) {
    std::vector<char32_t> text = decode_all(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Final sigma takes its final form only after a cased letter and with none following,
        // case-ignorable characters skipped both ways.
        if (const CaseMapping* m = find(final_sigma_lower, c);
            m != nullptr && cased_before(text, i) && !cased_after(text, i)) {
            encode(m->to, out);
            continue;
        }
        // Searched linearly, so full_lower needs no order; it is checked before simple_lower and
        // wins where both map.
        auto full = std::find_if(std::begin(full_lower), std::end(full_lower),
                                 [c](const FullMapping& f) { return f.from == c; });
        if (full != std::end(full_lower)) {
            for (int k = 0; k < full->length; ++k)
                encode(full->to[k], out);
            continue;
        }
        const CaseMapping* m = find(simple_lower, c);
        encode(m != nullptr ? m->to : c, out);
    }
    return out;
}

std::string utf16_to_wtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate stays alone and is
            // encoded as it is.
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        encode(c, out);
    }
    return out;
}

std::u16string wtf8_to_utf16(std::string_view wtf8) {
    std::u16string out;
    out.reserve(wtf8.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(wtf8[k]); };
    bool valid = true;
    for (std::size_t i = 0; i < wtf8.size();) {
        char32_t c;
        // A lone surrogate's three bytes, which strict decoding refuses.
        if (byte(i) == 0xED && i + 2 < wtf8.size() && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF &&
            byte(i + 2) >= 0x80 && byte(i + 2) <= 0xBF) {
            // ED supplies 0xD as the top bits: ED A0 80 gives 0xD000 | (0x20 << 6) = 0xD800. A
            // pair written as two such sequences comes back as the same two units.
            c = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
            i += 3;
        } else {
            c = decode(wtf8, i, valid);
        }
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    // Stops at the first invalid sequence.
    for (std::size_t i = 0; i < bytes.size() && valid;)
        decode(bytes, i, valid);
    return valid;
}

} // namespace quillow::platform

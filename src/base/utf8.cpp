/*
 * Checks, repairs, re-cases and trims UTF-8 text held in string views. The strict validator is the
 * base of the repairs: at each position, repair asks it which prefix of one to four bytes forms a
 * valid sequence, and hands each byte that starts none to a replacement callback. Trimming uses
 * its own lenient decoder, which never rejects input, together with a fixed white-space table.
 */
#include "base/utf8.h"

#include <glib.h>

namespace kl {

// Walks lead byte by lead byte and rebuilds each code point from its continuation bytes. Example:
// E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is valid; E0 80 80 gives 0, which is overlong
// and rejected.
bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned cp;
        // C0 and C1 are left out because they can only start overlong two-byte forms; leads from
        // F5 up would start code points past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails the whole check.
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Three-byte forms below U+0800 are overlong and D800 to DFFF are surrogates; four-byte
        // forms must land in 10000 to 10FFFF.
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        p += len;
    }
    return true;
}

namespace {

// The length of the valid sequence starting at i, or 0 when the byte there starts none.
size_t valid_sequence_at(std::string_view s, size_t i) {
    // Prefixes grow from one byte, so the first valid one is the whole sequence: a valid
    // three-byte character fails at lengths 1 and 2 and passes at 3.
    for (size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
        if (is_valid_utf8(s.substr(i, n))) return n;
    }
    return 0;
}

template <class Replace>
std::string repair(std::string_view s, Replace replace) {
    // Valid text is copied without the byte-by-byte walk.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // Only a size hint: escaping turns each bad byte into four characters, so the string may still
    // grow.
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        size_t len = valid_sequence_at(s, i);
        if (len == 0) {
            replace(out, static_cast<unsigned char>(s[i]));
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte).
size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length (110 two, 1110 three, 11110 four); a continuation
    // byte or other stray lead counts as one byte, and so does a sequence running past the end.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = c;
        return 1;
    }
    // 0x7F >> len keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four; continuation bytes add their low six bits without being checked.
    cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view s) {
    // Each bad byte becomes the three-byte encoding of the replacement character.
    return repair(s, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::string escape_invalid_utf8(std::string_view s) {
    return repair(s, [](std::string& out, unsigned char c) {
        static const char* hex = "0123456789ABCDEF";
        out += "\\x";
        // High nibble, then low nibble: byte 0x9F is written as the characters \x9F.
        out += hex[c >> 4];
        out += hex[c & 15];
    });
}

std::string utf8_lower_text(std::string_view s) {
    // g_autofree frees the GLib result once it has been copied into the returned string.
    g_autofree gchar* u = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    return std::string(u);
}

std::string utf8_upper_text(std::string_view s) {
    g_autofree gchar* u = g_utf8_strup(s.data(), static_cast<gssize>(s.size()));
    return std::string(u);
}

std::string ascii_lower(std::string s) {
    // Works on bytes: every byte of a UTF-8 multibyte sequence is 0x80 or above, so such sequences
    // pass unchanged.
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string ascii_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string trim_white_space(std::string_view s) {
    size_t begin = 0;
    // Skips whole code points from the front until one is not white space.
    while (begin < s.size()) {
        char32_t cp;
        size_t len = utf8_at(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    size_t end = begin;
    // end marks the byte after the last non-white code point, so trailing white space is dropped
    // without decoding backwards. Example: "  a b " gives begin 2 and end 5, which is "a b";
    // all-white text gives begin = end = size and an empty result.
    for (size_t i = begin; i < s.size();) {
        char32_t cp;
        size_t len = utf8_at(s, i, cp);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace kl

/*
 * Checks UTF-8 strictly and builds two repairing copies on top of that check. repair walks the
 * string and keeps each valid sequence, found by running the validator on 1 to 4 bytes. Each byte
 * that starts no valid sequence goes to a replacer, which writes either U+FFFD or a \xNN escape.
 */
#include "lib/utf8.h"

namespace kl {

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
        // Leads C0 and C1 could only encode values below 0x80, so starting the two-byte range at
        // C2 rejects those overlong forms.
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
        // A lead whose sequence would run past the end fails here, for example E2 as the last
        // byte.
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Three-byte values below 0x800 are overlong and D800 to DFFF are surrogates; four-byte
        // values must lie in 0x10000 to 0x10FFFF.
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        p += len;
    }
    return true;
}

namespace {

// The length of the valid sequence starting at i, or 0 when the byte there starts none.
size_t valid_sequence_at(std::string_view s, size_t i) {
    // The first length that validates is returned, and that is the lead byte's own sequence
    // length, since shorter cuts of it are incomplete.
    for (size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
        if (is_valid_utf8(s.substr(i, n))) return n;
    }
    return 0;
}

template <class Replace>
std::string repair(std::string_view s, Replace replace) {
    // Valid input is copied whole, without the byte-by-byte walk.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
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

}  // namespace

std::string replace_invalid_utf8(std::string_view s) {
    return repair(s, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::string escape_invalid_utf8(std::string_view s) {
    return repair(s, [](std::string& out, unsigned char c) {
        static const char* hex = "0123456789ABCDEF";
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    });
}

}  // namespace kl

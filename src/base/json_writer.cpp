/*
 * Writes JSON into a caller's string. Each value first calls before_value, which adds the comma
 * and, when pretty, a newline indented two spaces per open level. A stack of levels records
 * whether the open array or object has had a member yet, and key sets a flag so that the value
 * after it gets no separator.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

namespace kl {

namespace {

template <class F>
std::string format_float(F v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Without a format, to_chars gives the shortest text that reads back to the same value: 0.1f
    // gives "0.1", and 100.0 gives "100".
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    size_t e = s.find('e');
    if (e == std::string::npos) {
        // Integer-looking text such as "100" gets ".0" so that it reads back as a float.
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // The exponent without a plus sign or leading zeros: "1e300", "3.0517578e-5".
    size_t digits = e + 1;
    if (s[digits] == '+') {
        s.erase(digits, 1);
    } else if (s[digits] == '-') {
        ++digits;
    }
    size_t zeros = 0;
    while (digits + zeros + 1 < s.size() && s[digits + zeros] == '0') ++zeros;
    s.erase(digits, zeros);
    return s;
}

}  // namespace

std::string format_f32(float v) { return format_float(v); }
std::string format_f64(double v) { return format_float(v); }

std::string format_fixed(double v, int decimals) {
    if (!std::isfinite(v)) v = 0.0;
    char buf[400];  // the largest double in fixed notation has 309 digits before the point
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    // If to_chars reports that the text does not fit, "0" is written instead of a truncated
    // number.
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the pending run of bytes that need no escaping
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        char ubuf[7];
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default:
                if (c < 0x20) {
                    ubuf[0] = '\\'; ubuf[1] = 'u'; ubuf[2] = '0'; ubuf[3] = '0';
                    ubuf[4] = hex[c >> 4]; ubuf[5] = hex[c & 15]; ubuf[6] = 0;
                    esc = ubuf;
                }
        }
        if (esc) {
            out.append(s.data() + run, i - run);
            out += esc;
            // The run restarts after the escaped byte, so the bytes between escapes are appended
            // in one call.
            run = i + 1;
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

std::string json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

void JsonWriter::newline_indent() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
    // The value right after a key belongs to it and gets no comma or newline; key already cleared
    // the level's first flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& l = stack_.back();
    if (!l.first) out_ += ',';
    l.first = false;
    if (pretty_) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({});
    return *this;
}

JsonWriter& JsonWriter::end_object() { return end_object_like('}'); }

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({});
    return *this;
}

JsonWriter& JsonWriter::end_array() { return end_object_like(']'); }

JsonWriter& JsonWriter::end_object_like(char close) {
    // An empty object or array closes at once as "{}" even when pretty. The indent follows the
    // pop, so the closer lines up with its opener.
    bool empty = stack_.back().first;
    stack_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += close;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    before_value();
    append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    before_value();
    append_json_string(out_, s);
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(float v) {
    before_value();
    out_ += format_f32(v);
    return *this;
}

JsonWriter& JsonWriter::value(double v) {
    before_value();
    out_ += format_f64(v);
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace kl

// Streaming JSON writer: compact by default (command answers, event payloads),
// or indented by two spaces (the scan log). Floats take the shortest text that
// reads back to the same value, always with a '.' or an exponent (written without
// a plus sign or leading zeros: "1e300", "3.0517578e-5"); non-finite floats are
// written as null. Object keys stay in the order they are written.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

std::string format_f32(float v);   // "0.1", "100.0", "null" for non-finite
std::string format_f64(double v);  // "0.1", "100.0", "null" for non-finite
// Fixed-point text with exactly `decimals` places, rounded from the exact value
// ("0.50"). A value that is not finite is written as 0 ("0.00"): the text stays a number.
std::string format_fixed(double v, int decimals);
void append_json_string(std::string& out, std::string_view s);  // quoted and escaped; s must be UTF-8
std::string json_string(std::string_view s);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view k);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonWriter& value(T v) {
        before_value();
        out_ += std::to_string(v);
        return *this;
    }
    JsonWriter& value(float v);
    JsonWriter& value(double v);
    JsonWriter& null();
    JsonWriter& raw(std::string_view json);  // an already serialised JSON value

    // key + value in one call
    template <class T>
    JsonWriter& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

private:
    void before_value();
    void newline_indent();
    JsonWriter& end_object_like(char close);

    std::string& out_;
    bool pretty_;
    struct Level {
        bool first = true;
    };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace kl
